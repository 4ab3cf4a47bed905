// The main window's channel list: a row a channel beside the tabs, several selectable, and
// the operations on the selected rows. Everything goes through the engine's operations; the
// list itself reads what the engine publishes (ChannelListModel).
#include "ui/mainform.h"

#include "ui_mainform.h"

#include "engine/channelengine.h"
#include "engine/settings/channelcopy.h"
#include "ui/channeldialogs.h"
#include "ui/channellistmodel.h"
#include "ui/errorbox.h"
#include "ui/showonly.h"

#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace
{
// Column widths of the list, pixels, in column order; the state takes what is left.
constexpr int ColumnWidths[] = {64, 52, 134, 0, 58, 58};

// The object name is a stable handle by which the button can be found, apart from its Russian
// caption. The parent owns the button, so callers keep a plain pointer just for the layout and the
// connections.
QPushButton *ListButton(QWidget *parent, const char *name, const QString &text)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAccessibleName(text);
    button->setAutoDefault(false);
    return button;
}
} // namespace

// Needs the form already set up in m_ui, because it takes the tab bar and the pages out of the
// form's layout and puts them back to the right of the new panel. The signals are connected last,
// through handle, so they stay silent while the window writes its own controls.
void TMainForm::buildChannelList()
{
    Ui::TMainForm &ui = *m_ui;
    auto *side = new QWidget(this);
    side->setObjectName(QStringLiteral("ChannelListPanel"));
    side->setFixedWidth(ChannelListWidth);
    auto *column = new QVBoxLayout(side);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    m_listModel = new ChannelListModel(m_engine, this);
    m_list = new QTableView(side);
    m_list->setObjectName(QStringLiteral("ChannelListV"));
    m_list->setAccessibleName(QStringLiteral("Каналы"));
    // Setting the model gives the view its selection model. The connections below are made to that
    // object, so replacing the model later would leave them on the old one.
    m_list->setModel(m_listModel);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setShowGrid(false);
    m_list->setWordWrap(false);
    m_list->setTabKeyNavigation(false); // Tab leaves the list; the arrows move in it
    m_list->verticalHeader()->hide();
    m_list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_list->verticalHeader()->setDefaultSectionSize(m_list->fontMetrics().height() + 4);
    QHeaderView *header = m_list->horizontalHeader();
    header->setHighlightSections(false);
    // A width of 0 marks the column that stretches. The fixed ones add up to 64 + 52 + 134 + 58 +
    // 58 = 366 of the panel's 470 pixels, which leaves at most 104 for the state, less the frame
    // and any scroll bar. ColumnWidths needs an entry for each model column, so a new column means
    // a new width here.
    for (int c = 0; c < ChannelListModel::Columns; ++c) {
        if (ColumnWidths[c] > 0)
            m_list->setColumnWidth(c, ColumnWidths[c]);
        else
            header->setSectionResizeMode(c, QHeaderView::Stretch);
    }
    column->addWidget(m_list);

    auto *buttons = new QGridLayout;
    buttons->setSpacing(4);
    QPushButton *on = ListButton(side, "SwitchOnB", QStringLiteral("Включить"));
    QPushButton *off = ListButton(side, "SwitchOffB", QStringLiteral("Выключить"));
    QPushButton *copy = ListButton(side, "CopyToB", QStringLiteral("Копировать настройки в..."));
    QPushButton *add = ListButton(side, "AddRangeB", QStringLiteral("Добавить каналы..."));
    QPushButton *exportB = ListButton(side, "ExportB", QStringLiteral("Экспорт..."));
    QPushButton *importB = ListButton(side, "ImportB", QStringLiteral("Импорт..."));
    buttons->addWidget(on, 0, 0);
    buttons->addWidget(off, 0, 1);
    buttons->addWidget(copy, 1, 0);
    buttons->addWidget(add, 1, 1);
    buttons->addWidget(exportB, 2, 0);
    buttons->addWidget(importB, 2, 1);
    column->addLayout(buttons);

    // Beside the tabs: the form's own layout keeps the tab bar over the pages.
    auto *tabs = new QVBoxLayout;
    tabs->setSpacing(0);
    // Removing a widget from a layout neither deletes it nor changes its parent, so both can be
    // added to the new column straight away.
    ui.formLayout->removeWidget(ui.TabControl1);
    ui.formLayout->removeWidget(ui.Pages);
    tabs->addWidget(ui.TabControl1);
    tabs->addWidget(ui.Pages);
    auto *beside = new QHBoxLayout;
    beside->setSpacing(4);
    beside->addWidget(side);
    beside->addLayout(tabs);
    ui.formLayout->addLayout(beside);
    // The list first in the Tab order, then its buttons, then the tabs as before.
    setTabOrder(m_list, on);
    setTabOrder(on, off);
    setTabOrder(off, copy);
    setTabOrder(copy, add);
    setTabOrder(add, exportB);
    setTabOrder(exportB, importB);
    setTabOrder(importB, ui.TabControl1);
    m_list->setFocus(); // the window opens on the list: the arrows choose a channel

    handle(m_list->selectionModel(), &QItemSelectionModel::currentRowChanged,
           [this](const QModelIndex &current, const QModelIndex &) {
               listCurrentChanged(current.row());
           });
    // A single row selected without moving the current one (assistive technology selects
    // rows so) shows that row's page too.
    handle(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, [this] {
        const QModelIndexList rows = m_list->selectionModel()->selectedRows();
        if (rows.size() == 1 &&
            (rows.first().row() != m_currentPage || m_ui->TabControl1->currentIndex() != 0)) {
            // showCurrentRow moves the current row under ShowOnly, which silences the
            // currentRowChanged handler, so the page has to be asked for explicitly. With channel
            // 3 shown and row 5 alone selected, row 5 becomes current silently and then its page
            // is filled.
            const int row = rows.first().row();
            showCurrentRow(row);
            listCurrentChanged(row);
        }
    });
    // A click on the current row shows its page too, from the settings tab.
    handle(m_list, &QAbstractItemView::pressed, [this](const QModelIndex &index) {
        if (m_ui->TabControl1->currentIndex() != 0)
            listCurrentChanged(index.row());
    });
    handle(on, &QPushButton::clicked, [this] { SwitchSelectedClick(true); });
    handle(off, &QPushButton::clicked, [this] { SwitchSelectedClick(false); });
    handle(copy, &QPushButton::clicked, [this] { CopyToBClick(); });
    handle(add, &QPushButton::clicked, [this] { AddRangeBClick(); });
    handle(exportB, &QPushButton::clicked, [this] { ExportBClick(); });
    handle(importB, &QPushButton::clicked, [this] { ImportBClick(); });
}

// The result is sorted and has at least one entry. The selection model does not promise row order,
// so rows picked as 4 and then 1 come back as 1, 4. With nothing selected the shown channel stands
// in.
QList<int> TMainForm::selectedChannels() const
{
    QList<int> rows;
    for (const QModelIndex &index : m_list->selectionModel()->selectedRows())
        rows << index.row();
    std::sort(rows.begin(), rows.end());
    if (rows.isEmpty())
        rows << m_currentPage;
    return rows;
}

void TMainForm::showCurrentRow(int row)
{
    // When the row is already current, the selection is left as it is, even if several rows are
    // selected.
    if (m_list->currentIndex().row() == row)
        return;
    const ShowOnly showOnly(m_showOnly);
    m_list->selectionModel()->setCurrentIndex(m_listModel->index(row, 0),
                                              QItemSelectionModel::ClearAndSelect |
                                                  QItemSelectionModel::Rows);
}

void TMainForm::listCurrentChanged(int row)
{
    // The row is -1 when the list has no current index, for example after its rows were reset.
    if (row < 0 || row >= m_listModel->rowCount())
        return;
    // Choosing a channel shows its page, also from the settings tab.
    if (m_ui->TabControl1->currentIndex() != 0) {
        // The page must be set before the tab changes, because the tab change fills the page for
        // m_currentPage. Returning afterwards avoids a second fill.
        m_currentPage = row;
        m_ui->TabControl1->setCurrentIndex(0); // fills the page
        return;
    }
    // One click can arrive here through both the selection and the current-row signal; the second
    // time the row already equals m_currentPage and nothing is refilled.
    if (row != m_currentPage)
        fillPage(row);
}

// Splits the selection in two. With channel 2 shown and rows 1, 2, 5 selected, the engine switches
// 1 and 5 in one call, and channel 2 goes through its check box. Failures of the others are
// collected and shown together at the end.
void TMainForm::SwitchSelectedClick(bool on)
{
    const QList<int> rows = selectedChannels();
    QList<int> others = rows;
    others.removeAll(m_currentPage);
    const QStringList failures =
        m_engine.call([this, &others, on] { return m_engine.switchSeveral(others, on); });
    // The page's own channel as its box switches it: the fields typed on the page go with it,
    // and a failure is told as the box tells it.
    if (rows.contains(m_currentPage))
        m_ui->EnabledCB->setChecked(on);
    if (!failures.isEmpty())
        ShowErrorBox(this, failures.join(u'\n'));
}

// The source is fixed when the dialog opens and captured by value. The other selected rows are
// offered as ticked targets; the source is taken out so that it is not copied onto itself.
void TMainForm::CopyToBClick()
{
    const int from = m_currentPage;
    const QStringList names = m_engine.call([this] { return m_engine.portNames(); });
    QList<int> ticked = selectedChannels();
    ticked.removeAll(from);
    auto *dialog = new CopyToDialog(names, from, ticked, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog, from] {
        // This slot is connected directly and not through handle, so it needs its own error guard.
        // The same holds for the other dialogs here.
        RunShowingErrors(this, [this, dialog, from] {
            const QList<int> targets = dialog->targets();
            const QStringList failures = m_engine.call(
                [this, from, &targets] { return m_engine.copySettings(from, targets); });
            // The controls hold the values of the last fill, so the page is refilled when the
            // shown channel was among the targets.
            if (targets.contains(m_currentPage))
                fillPage(m_currentPage);
            if (!failures.isEmpty())
                ShowErrorBox(this, failures.join(u'\n'));
        });
    });
    dialog->open();
}

void TMainForm::AddRangeBClick()
{
    // The fields start after what is there: the next free number of the last name, the local
    // port after the highest one.
    const auto [names, highestPort] = m_engine.call([this] {
        // Starting from 4999 makes 5000 the lowest port suggested. With local ports 5001 and 5007
        // the dialog offers 5008; with 65535 in use the suggestion is held at 65535.
        int highest = 4999;
        for (int i = 0; i < m_engine.channelCount(); ++i)
            highest = std::max(highest, int(m_engine.channel(i).settings().LocalPort));
        return std::pair{m_engine.portNames(), highest};
    });
    QString first = RangeNames(names.value(names.size() - 1), 2).value(1);
    // Names are compared without regard to case, so "com5" counts as taken when "COM5" exists. The
    // guard ends the search after 1000 steps.
    for (int guard = 0; names.contains(first, Qt::CaseInsensitive) && guard < 1000; ++guard)
        first = RangeNames(first, 2).value(1);
    auto *dialog = new AddRangeDialog(ChannelEngine::MaxChannelCount - int(names.size()), first,
                                      std::min(highestPort + 1, 65535), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        RunShowingErrors(this, [this, dialog] {
            // The dialog's fields are read here, on the window's thread, because the function
            // given to call may run on the engine's thread, where widgets must not be touched.
            const int count = dialog->count();
            const QString name = dialog->firstName();
            const int port = dialog->firstLocalPort();
            const QString refusal = m_engine.call(
                [this, count, &name, port] { return m_engine.addChannels(count, name, port); });
            // Runs before the refusal is shown and whatever the outcome, so the tabs follow the
            // engine's actual count.
            showChannelCount();
            if (!refusal.isEmpty())
                ShowErrorBox(this, refusal);
        });
    });
    dialog->open();
}

// Returns before a file is picked when Qt's dialog is used, so chosen is copied into the lambdas:
// the caller's function object may be gone by then. A cancelled dialog runs nothing.
void TMainForm::chooseSettingsFile(bool save, const QString &title,
                                   const std::function<void(const QString &)> &chosen)
{
    const auto guarded = [this, chosen](const QString &path) {
        RunShowingErrors(this, [&] { chosen(path); });
    };
    if (m_chooseFile) {
        m_chooseFile(save, guarded);
        return;
    }
    auto *dialog = new QFileDialog(this, title, QDir::homePath(),
                                   QStringLiteral("Файлы настроек (*.reg);;Все файлы (*)"));
    dialog->setObjectName(save ? QStringLiteral("ExportDialog") : QStringLiteral("ImportDialog"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    // A name typed without an extension gets one: "lines" becomes "lines.reg".
    dialog->setDefaultSuffix(QStringLiteral("reg"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    connect(dialog, &QFileDialog::fileSelected, this,
            [this, chosen](const QString &path) { RunShowingErrors(this, [&] { chosen(path); }); });
    dialog->open();
}

namespace
{
// Does not wait for the user: the box is shown, the caller goes on, and the box deletes itself
// when closed.
void ShowInformation(QWidget *parent, const QString &text)
{
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("LINVAR"), text,
                                QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->show();
}
} // namespace

void TMainForm::ExportBClick()
{
    // The rows are taken before the file is asked for, so the export covers what was selected at
    // the click.
    const QList<int> rows = selectedChannels();
    chooseSettingsFile(
        true, QStringLiteral("Экспорт настроек каналов"), [this, rows](const QString &path) {
            // The names are read in the same engine call as the export, so the message matches
            // what was written. An error in the export skips the message.
            const QStringList names = m_engine.call([this, &rows, &path] {
                m_engine.exportChannels(rows, path);
                QStringList exported;
                for (const int row : rows)
                    exported << m_engine.channel(row).settings().COMName;
                return exported;
            });
            // Both values go into one arg call, so a "%2" inside a channel name is not taken for
            // the path's place.
            ShowInformation(this, QStringLiteral("Настройки каналов %1 записаны в %2. "
                                                 "Секретные слова в файл не записаны.")
                                      .arg(names.join(QStringLiteral(", ")), path));
        });
}

void TMainForm::ImportBClick()
{
    chooseSettingsFile(
        false, QStringLiteral("Импорт настроек каналов"), [this](const QString &path) {
            const QStringList lines =
                m_engine.call([this, &path] { return m_engine.importChannels(path); });
            // The count comes first: it brings m_currentPage within the channels that exist after
            // the import, and only then can that page be filled.
            showChannelCount();
            fillPage(m_currentPage);
            ShowInformation(this, lines.join(u'\n'));
        });
}
