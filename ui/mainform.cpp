#include "ui/mainform.h"

#include "ui_mainform.h"
#include "ui_tlsdialog.h"

#include "engine/channelengine.h"
#include "engine/errors.h"
#include "engine/protocol/linkstatus.h"
#include "ui/channellistmodel.h"
#include "ui/errorbox.h"
#include "ui/indication.h"
#include "ui/showonly.h"
#include "ui/spinedit.h"
#include "ui/tracesource.h"
#include "ui/trafficmonitor.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QIcon>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QTableWidgetItem>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

namespace
{

const QString TabPrefix = QStringLiteral("Виртуальный ");
constexpr int GridDataRows = 8;
constexpr int GridRowHeight = 20;    // pixels
constexpr int GridColumnWidth = 133; // pixels

// Client-area size of the channel page and the settings, pixels; the channel list and its
// buttons stand beside them.
constexpr QSize PageSize(478, 328);

// A label's text doubles as the accessible name of the control it stands for.
void setCaption(QLabel *label, QWidget *control, const QString &text)
{
    label->setText(text);
    control->setAccessibleName(text);
}

// The controls that show a stored value (ChannelValues), by their kind: a check box shows the
// field's state, an edit, a drop-down list's edit or a spin box its text; a drop-down list
// that cannot be typed in offers the row's choices, each item holding its stored number. Each
// kind can follow every change (connectControls), so any row may be taken live.
bool isFieldControl(QWidget *control)
{
    return qobject_cast<QCheckBox *>(control) || qobject_cast<QComboBox *>(control) ||
           qobject_cast<QSpinBox *>(control) || qobject_cast<SpinEdit *>(control) ||
           qobject_cast<QLineEdit *>(control);
}

void showField(QWidget *control, const ChannelPage::Field &field)
{
    if (auto *box = qobject_cast<QCheckBox *>(control))
        box->setChecked(field.checked);
    else if (auto *list = qobject_cast<QComboBox *>(control)) {
        if (list->isEditable())
            list->setEditText(field.text);
        else
            list->setCurrentIndex(list->findData(field.text.toInt())); // none for a stray number
    } else if (auto *spin = qobject_cast<QSpinBox *>(control))
        spin->setValue(field.text.toInt());
    else if (auto *spinEdit = qobject_cast<SpinEdit *>(control))
        spinEdit->setText(field.text); // shown as stored, its range not applied
    else if (auto *edit = qobject_cast<QLineEdit *>(control))
        edit->setText(field.text);
}

// The far end's confirmed line as the page shows it.
QString FarEndText(const QString &line)
{
    return line.isEmpty() ? QStringLiteral("нет ответа") : line;
}

QString fieldText(QWidget *control)
{
    if (auto *list = qobject_cast<QComboBox *>(control)) {
        if (list->isEditable())
            return list->currentText();
        return list->currentIndex() < 0 ? QString() : list->currentData().toString();
    }
    if (auto *spin = qobject_cast<QSpinBox *>(control))
        return spin->cleanText();
    if (auto *spinEdit = qobject_cast<SpinEdit *>(control))
        return spinEdit->text();
    if (auto *edit = qobject_cast<QLineEdit *>(control))
        return edit->text();
    return QString();
}

} // namespace

// The pictures live in a static library, whose resources are not registered by themselves;
// Q_INIT_RESOURCE must stand outside any namespace.
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

TMainForm::TMainForm(ChannelEngine &engine, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      m_ui(std::make_unique<Ui::TMainForm>()), m_engine(engine)
{
    initResources();
    m_ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/images/linvar.svg")));
    setFixedSize(PageSize + QSize(ChannelListWidth + 4, 0));
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    m_ui->TabControl1->addTab(QStringLiteral("Виртуальный COM6"));
    m_ui->TabControl1->addTab(QStringLiteral("Настройки"));
    m_ui->TabControl1->setExpanding(false);
    // A long port name (a path) is elided in its middle, so the settings tab stays in sight.
    m_ui->TabControl1->setElideMode(Qt::ElideMiddle);
    buildChannelList();
    m_ui->ChannelCountSE->setRange(ChannelEngine::MinChannelCount, ChannelEngine::MaxChannelCount);

    m_tlsDialog = new QDialog(this);
    m_tlsUi = std::make_unique<Ui::TlsDialog>();
    m_tlsUi->setupUi(m_tlsDialog);
    bindFieldControls();
    m_ui->ComE->setInsertPolicy(QComboBox::NoInsert);
    m_ui->ComE->setEditText(QStringLiteral("COM1"));
    m_ui->DirectI->load(QStringLiteral(":/images/direct.svg"));
    m_ui->MirvoI->load(QStringLiteral(":/images/mirvo.svg"));
    m_ui->Image1->load(QStringLiteral(":/images/server.svg"));

    QTableWidget *grid = m_ui->ConnectionsG;
    grid->setColumnCount(1);
    grid->setRowCount(GridDataRows);
    grid->verticalHeader()->hide();
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setDefaultSectionSize(GridRowHeight);
    grid->horizontalHeader()->setFixedHeight(GridRowHeight);
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->setColumnWidth(0, GridColumnWidth);
    grid->setSelectionMode(QAbstractItemView::NoSelection);
    // Reached by Tab, so a screen-reader user can step through the peers with the arrow keys.
    grid->setFocusPolicy(Qt::TabFocus);
    for (int row = 0; row < GridDataRows; ++row)
        grid->setItem(row, 0, new QTableWidgetItem);

    // Runs while the window is seen and its page changes (see IndicationTimer).
    m_indicationT = new QTimer(this);
    m_indicationT->setObjectName(QStringLiteral("IndicationT"));
    m_indicationT->setInterval(IndicationPeriod);
    handle(m_indicationT, &QTimer::timeout, [this] { IndicationTimer(); });

    // Also a change the window did not ask for. The echo of the window's own change finds the
    // tabs in place and leaves alone the field, which the user may be editing again by now.
    connect(
        &engine, &ChannelEngine::channelCountChanged, this,
        [this](int count) {
            if (count != m_listModel->rowCount())
                RunShowingErrors(this, [this] { showChannelCount(); });
        },
        Qt::QueuedConnection);
    // A page where nothing happens has no tick; the engine tells the next change.
    connect(
        &engine, &ChannelEngine::viewChanged, this,
        [this](int index) {
            m_listModel->viewChanged(index);
            indicationChanged();
        },
        Qt::QueuedConnection);
    connect(
        &engine, &ChannelEngine::countsChanged, this, [this] { indicationChanged(); },
        Qt::QueuedConnection);

    connectControls();
    // A page fill puts plain values on the page: the next tick gives them their forms.
    connect(m_ui->TabControl1, &QTabBar::currentChanged, this, [this] {
        if (m_looking && !tickingAtFullRate())
            m_indicationT->start(IndicationPeriod);
    });
    FormCreate();
}

TMainForm::~TMainForm() = default;

QLineEdit *TMainForm::addressEdit() const
{
    return m_ui->RAddrE;
}
QLineEdit *TMainForm::portEdit() const
{
    return m_ui->RPortE;
}
QCheckBox *TMainForm::createBox() const
{
    return m_ui->CreateCB;
}
QCheckBox *TMainForm::autoRunBox() const
{
    return m_ui->AutoRunCB;
}
QCheckBox *TMainForm::minimizeBox() const
{
    return m_ui->MinimizeCB;
}

void TMainForm::setFinderDialogs(QWidget *udpSearch, QWidget *relayList)
{
    m_udpSearch = udpSearch;
    m_relayList = relayList;
}

void TMainForm::setTraceSource(TraceSource *source)
{
    m_traceSource = source;
    m_ui->MonitorB->setEnabled(true);
}

TrafficMonitor *TMainForm::monitor(int index) const
{
    return size_t(index) < m_monitors.size() ? m_monitors[size_t(index)].get() : nullptr;
}

int TMainForm::settingsTab() const
{
    return m_ui->TabControl1->count() - 1;
}

void TMainForm::openMonitor(int index)
{
    if (!m_traceSource)
        return;
    if (size_t(index) >= m_monitors.size())
        m_monitors.resize(size_t(index) + 1);
    auto &monitor = m_monitors[size_t(index)];
    if (!monitor)
        monitor = std::make_unique<TrafficMonitor>(*m_traceSource, index);
    monitor->show();
    monitor->setWindowState(monitor->windowState() & ~Qt::WindowMinimized);
    monitor->raise();
    monitor->activateWindow();
}

void TMainForm::bindFieldControls()
{
    // Each control named in the table once, in table order; the rows that share it (the two
    // client kinds') share its binding.
    for (const ChannelValue &v : ChannelValues) {
        if (!v.control)
            continue;
        const QString name = QLatin1StringView(v.control);
        const auto bound = std::find_if(m_fields.begin(), m_fields.end(),
                                        [&name](const FieldControl &f) { return f.name == name; });
        FieldControl &f = bound != m_fields.end() ? *bound : m_fields.emplace_back();
        if (!f.control) {
            f.name = name;
            f.control = findChild<QWidget *>(name);
            if (!f.control || !isFieldControl(f.control))
                qFatal("the channel page has no control %s for a stored value", v.control);
        }
        f.live = f.live || v.take == PageTake::Live || v.take == PageTake::LiveAndAtSwitchOn;
        f.atSwitchOn =
            f.atSwitchOn || v.take == PageTake::AtSwitchOn || v.take == PageTake::LiveAndAtSwitchOn;
        if (!v.choices.empty()) {
            auto *list = qobject_cast<QComboBox *>(f.control);
            if (!list || list->isEditable())
                qFatal("the page's control %s for choices is no fixed drop-down list", v.control);
            list->clear();
            for (const ValueChoice &choice : v.choices)
                list->addItem(QString::fromUtf8(choice.text), choice.value);
        }
        // A spin box steps within the row's bound (the whole range of a number without one).
        if (auto *spin = qobject_cast<QSpinBox *>(f.control))
            spin->setRange(v.low, v.high);
        else if (auto *spinEdit = qobject_cast<SpinEdit *>(f.control))
            spinEdit->setRange(v.low, v.high);
        // A text with a bound cannot be typed longer.
        if (v.maxChars > 0) {
            QLineEdit *edit = qobject_cast<QLineEdit *>(f.control);
            if (auto *list = qobject_cast<QComboBox *>(f.control))
                edit = list->lineEdit();
            if (edit)
                edit->setMaxLength(v.maxChars);
        }
    }
}

QWidget *TMainForm::fieldControl(const QString &name) const
{
    for (const FieldControl &f : m_fields)
        if (f.name == name)
            return f.control;
    return nullptr;
}

void TMainForm::showFields(const ChannelPage &page, bool byKind)
{
    for (const ChannelPage::Field &field : page.fields)
        if (field.byKind == byKind)
            if (QWidget *control = fieldControl(field.control))
                showField(control, field);
}

void TMainForm::connectControls()
{
    Ui::TMainForm &ui = *m_ui;
    handle(ui.TabControl1, &QTabBar::currentChanged,
           [this](int index) { TabControl1Change(index); });
    handle(ui.ClientRB, &QRadioButton::toggled, [this](bool on) {
        if (on)
            ClientRBClick();
    });
    handle(ui.ServerRB, &QRadioButton::toggled, [this](bool on) {
        if (on)
            ServerRBClick();
    });
    handle(ui.DirectRB, &QRadioButton::toggled, [this](bool on) {
        if (on)
            DirectRBClick();
    });
    handle(ui.MirvoRB, &QRadioButton::toggled, [this](bool on) {
        if (on)
            MirvoRBClick();
    });
    // The stored values edited at every change (ChannelValues' Live rows): the record takes
    // each change (the two connection boxes also take a finder dialog's pick this way).
    // toggled, not clicked: assistive technology ticks a box through its "Toggle" action,
    // which raises toggled only.
    for (const auto &[name, control, live, atSwitchOn] : m_fields) {
        if (!live)
            continue;
        const QString field = name;
        if (auto *box = qobject_cast<QCheckBox *>(control))
            handle(box, &QCheckBox::toggled, [this, field](bool on) { fieldChanged(field, on); });
        else if (auto *spin = qobject_cast<QSpinBox *>(control))
            handle(spin, &QSpinBox::textChanged,
                   [this, field, spin] { fieldChanged(field, spin->cleanText()); });
        else if (auto *spinEdit = qobject_cast<SpinEdit *>(control))
            handle(spinEdit, &SpinEdit::textChanged,
                   [this, field](const QString &t) { fieldChanged(field, t); });
        else if (auto *list = qobject_cast<QComboBox *>(control); list && list->isEditable())
            handle(list, &QComboBox::editTextChanged,
                   [this, field](const QString &t) { fieldChanged(field, t); });
        else if (list)
            handle(list, &QComboBox::currentIndexChanged,
                   [this, field, list] { fieldChanged(field, fieldText(list)); });
        else if (auto *edit = qobject_cast<QLineEdit *>(control))
            handle(edit, &QLineEdit::textChanged,
                   [this, field](const QString &t) { fieldChanged(field, t); });
    }
    handle(ui.ComE, &QComboBox::editTextChanged, [this](const QString &t) { ComEChange(t); });
    handle(ui.EnabledCB, &QCheckBox::toggled, [this](bool on) { EnabledCBClick(on); });
    // Only shows or hides a line: the record took the change through the field's own handler.
    connect(ui.NvtCB, &QCheckBox::toggled, this,
            [this] { showFarEnd(m_engine.view(m_currentPage).portCreated); });
    handle(ui.Button1, &QPushButton::clicked, [this] { Button1Click(); });
    handle(ui.Button2, &QPushButton::clicked, [this] { Button2Click(); });
    handle(ui.RelayHostE, &QLineEdit::editingFinished, [this] { RelayHostEChange(); });
    handle(ui.MonitorB, &QToolButton::clicked, [this] { MonitorBClick(); });
    handle(ui.TlsB, &QToolButton::clicked, [this] { TlsBClick(); });
    handle(m_tlsUi->TlsButtons, &QDialogButtonBox::rejected, [this] { m_tlsDialog->hide(); });
    // Set by FormCreate too: a box that becomes ticked then runs its handler as a click does
    // (toggled also comes from the accessible "Toggle" action). An option that cannot be
    // written is reported; the box keeps its new state.
    handle(ui.CreateCB, &QCheckBox::toggled, [this](bool on) { CreateCBClick(on); });
    handle(ui.AutoRunCB, &QCheckBox::toggled, [this](bool on) { AutoRunCBClick(on); });
    handle(ui.MinimizeCB, &QCheckBox::toggled, [this](bool on) { MinimizeCBClick(on); });
    handle(ui.ChannelCountB, &QPushButton::clicked, [this] { ChannelCountBClick(); });
}

// ---- FormCreate ----

void TMainForm::FormCreate()
{
    // Errors that stop nothing else (a settings value that could not be read) come this way.
    connect(&m_engine, &ChannelEngine::problem, this,
            [this](const QString &message) { ShowErrorBox(this, message); });
    try {
        formCreateGridHeader();
        formCreateLoadChannels();
        formCreateReadOptions();
        formCreateLabelTabs();
        formCreateFirstPage();
        formCreateMinimize();
        formCreateStartChannels();
    } catch (const std::exception &error) {
        ShowErrorBox(this, QString::fromUtf8(error.what()));
    } catch (...) {
        ShowErrorBox(this, QString());
    }
}

void TMainForm::formCreateGridHeader()
{
    // Only the first column exists, so of the header texts "IP", "Вх.", "Вых." only "IP" shows.
    m_ui->ConnectionsG->setHorizontalHeaderItem(0, new QTableWidgetItem(QStringLiteral("IP")));
}

void TMainForm::formCreateLoadChannels()
{
    m_engine.call([this] { m_engine.loadSettings(); });
}

void TMainForm::formCreateReadOptions()
{
    const GlobalSettings g = m_engine.call([this] { return m_engine.globals(); });
    m_ui->MinimizeCB->setChecked(g.Minimize);
    m_ui->AutoRunCB->setChecked(g.AutoRun);
    m_ui->CreateCB->setChecked(g.CreateOnStartUp);
    m_ui->RelayHostE->setText(g.RelayHostName);
}

void TMainForm::formCreateLabelTabs()
{
    showChannelCount();
}

void TMainForm::showChannels(const QStringList &names)
{
    Ui::TMainForm &ui = *m_ui;
    const int count = int(names.size());
    // Gone with their channels (the engine keeps a dropped channel's object, so a monitor's
    // last word, to stop watching, still reaches it).
    if (m_monitors.size() > size_t(count))
        m_monitors.resize(size_t(count));
    {
        const ShowOnly showOnly(m_showOnly); // the rows move; a page is filled below if need be
        m_listModel->setRows(count);
        ui.ChannelCountSE->setValue(count);
    }
    // The page shown went away: the last one left.
    if (m_currentPage >= count)
        fillPage(count - 1);
    else
        showCurrentRow(m_currentPage);
}

void TMainForm::showChannelCount()
{
    showChannels(m_engine.call([this] { return m_engine.portNames(); }));
}

void TMainForm::ChannelCountBClick()
{
    const int wanted = m_ui->ChannelCountSE->value();
    const auto [refusal, names] = m_engine.call([this, wanted] {
        const QString message = m_engine.setChannelCount(wanted);
        return std::pair{message, m_engine.portNames()};
    });
    // Refused: the field goes back to the count that runs.
    showChannels(names);
    if (!refusal.isEmpty())
        ShowErrorBox(this, refusal);
}

void TMainForm::formCreateFirstPage()
{
    {
        const ShowOnly showOnly(m_showOnly); // the fill below runs once
        m_ui->TabControl1->setCurrentIndex(0);
    }
    TabControl1Change(0);
}

void TMainForm::formCreateMinimize()
{
    // Whether it stays hidden is for the program, which knows whether a tray can bring it back.
    m_minimizeAtStart = m_ui->MinimizeCB->isChecked();
}

void TMainForm::formCreateStartChannels()
{
    const QString path = m_engine.call([this, page = m_currentPage] {
        m_engine.startEnabledChannels();
        return m_engine.portPath(page);
    });
    showPortPath(path); // the page was filled before the ports existed
}

// ---- page fill and handlers ----

void TMainForm::TabControl1Change(int index)
{
    Ui::TMainForm &ui = *m_ui;
    if (index == settingsTab()) {
        ui.Pages->setCurrentWidget(ui.SettingsPage);
        return;
    }
    ui.Pages->setCurrentWidget(ui.Panel1);
    fillPage(m_currentPage);
}

void TMainForm::fillPage(int index)
{
    Ui::TMainForm &ui = *m_ui;
    m_currentPage = index;
    // One look at the engine for the whole fill.
    const ChannelPage page = m_engine.call([this, index] { return m_engine.page(index); });
    // Only shown: no handler runs, so the fill neither writes the record nor starts or stops
    // the channel.
    const ShowOnly showOnly(m_showOnly);

    (page.server ? ui.ServerRB : ui.ClientRB)->setChecked(true);
    showRole(page.server);

    (page.relay ? ui.MirvoRB : ui.DirectRB)->setChecked(true);
    showConnectionFields(page, QStringLiteral("Секретное слово:"));

    showFields(page, false);
    // Without the start-up option the stored flag does not say whether the channel runs; the
    // box then shows whether its port is held, so a click does what it shows.
    if (ui.CreateCB->isChecked())
        ui.EnabledCB->setChecked(page.enabled);
    else
        ui.EnabledCB->setChecked(page.portCreated);

    ui.StatusL->setText(page.status);
    ui.FarEndL->setText(FarEndText(page.farEndLine));
    showFarEnd(page.portCreated);
    ui.OutL->setText(QString::number(page.bytesOut));
    ui.InL->setText(QString::number(page.bytesIn));

    ui.RefusedL->setText(RefusedText(page.refused));
    refreshPeers(page.peers);
    showPortPath(page.portPath);
    ui.TabControl1->setTabText(0, TabPrefix + ui.ComE->currentText());
    showCurrentRow(index);
}

void TMainForm::showRole(bool server)
{
    m_ui->ClientGB->setVisible(!server);
    m_ui->ServerGB->setVisible(server);
    // The name and the pin judge a converter's certificate: a client's alone.
    for (QWidget *w :
         {static_cast<QWidget *>(m_tlsUi->TlsNameL), static_cast<QWidget *>(m_tlsUi->TlsNameE),
          static_cast<QWidget *>(m_tlsUi->TlsPinL), static_cast<QWidget *>(m_tlsUi->TlsPinE)})
        w->setVisible(!server);
}

void TMainForm::showConnectionFields(const ChannelPage &page, const QString &secretCaption)
{
    Ui::TMainForm &ui = *m_ui;
    const ShowOnly showOnly(m_showOnly); // the edits' handlers store nothing back
    const bool relay = page.relay;
    setCaption(ui.RAddrL, ui.RAddrE,
               relay ? QStringLiteral("Серийный номер:") : QStringLiteral("IP Адрес:"));
    setCaption(ui.RPortL, ui.RPortE, relay ? secretCaption : QStringLiteral("TCP Порт:"));
    showFields(page, true);
    ui.RPortE->setEchoMode(relay ? QLineEdit::Password : QLineEdit::Normal);
    ui.MirvoI->setVisible(relay);
    ui.DirectI->setVisible(!relay);
}

void TMainForm::ClientRBClick()
{
    setRole(ModeClient);
}

void TMainForm::ServerRBClick()
{
    setRole(ModeServer);
}

void TMainForm::setRole(ChannelMode mode)
{
    const bool server = IsServer(mode);
    keepChoiceIfRefused(server ? m_ui->ClientRB : m_ui->ServerRB, [&] {
        m_engine.call([this, page = m_currentPage, mode] { m_engine.channel(page).setMode(mode); });
    });
    showRole(server);
}

template <typename Change>
void TMainForm::keepChoiceIfRefused(QRadioButton *previous, const Change &change)
{
    try {
        change();
    } catch (const LinvarError &) {
        // The channel runs with the choice that was made: the buttons show it again (the
        // fields still do), and the error box says why.
        const ShowOnly showOnly(m_showOnly);
        previous->setChecked(true);
        throw;
    }
}

void TMainForm::DirectRBClick()
{
    showConnectionFields(setClientType(ClientDirect), QString());
}

void TMainForm::MirvoRBClick()
{
    showConnectionFields(setClientType(ClientRelay), QStringLiteral("Секретное Слово:"));
}

ChannelPage TMainForm::setClientType(ClientKind kind)
{
    ChannelPage shown;
    keepChoiceIfRefused(UsesRelay(kind) ? m_ui->DirectRB : m_ui->MirvoRB, [&] {
        shown = m_engine.call([this, page = m_currentPage, kind] {
            m_engine.channel(page).setClientKind(kind);
            return m_engine.page(page);
        });
    });
    return shown;
}

void TMainForm::fieldChanged(const QString &control, const QString &text)
{
    m_engine.call([this, page = m_currentPage, &control, &text] {
        m_engine.channel(page).setPageText(control, text);
    });
}

void TMainForm::fieldChanged(const QString &control, bool checked)
{
    m_engine.call([this, page = m_currentPage, &control, checked] {
        m_engine.channel(page).setPageChecked(control, checked);
    });
}

void TMainForm::ComEChange(const QString &text)
{
    m_ui->TabControl1->setTabText(0, TabPrefix + text);
}

void TMainForm::EnabledCBClick(bool checked)
{
    Ui::TMainForm &ui = *m_ui;
    const int index = m_currentPage;
    if (checked) {
        ChannelEngine::PageFields fields;
        for (const FieldControl &f : m_fields)
            if (f.atSwitchOn)
                fields.append({f.name, fieldText(f.control)});
        const auto [result, path] = m_engine.call([this, index, &fields] {
            const StartResult started = m_engine.switchOn(index, fields);
            return std::pair{started, m_engine.portPath(index)};
        });
        showPortPath(path);
        if (result.failure == StartFailure::NoPort) {
            {
                const ShowOnly showOnly(m_showOnly); // shows the failure; switches nothing off
                ui.EnabledCB->setChecked(false);
            }
            auto *box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("LINVAR"),
                                        QStringLiteral("Ошибка создания COM Порта!"),
                                        QMessageBox::Ok, this);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            box->show();
        } else if (!result.ok()) {
            // A field that is not a number, a TCP port out of range, a listener that cannot
            // listen: told in the error box; the box stays as the user set it.
            ShowErrorBox(this, result.reason);
        }
    } else {
        showPortPath(m_engine.call([this, index] {
            m_engine.switchOff(index);
            return m_engine.portPath(index);
        }));
    }
}

void TMainForm::Button1Click()
{
    m_engine.call([this] { m_engine.ResetBus(); });
}

void TMainForm::Button2Click()
{
    const bool direct =
        m_engine.call([this, page = m_currentPage] { return !m_engine.page(page).relay; });
    QWidget *dialog = direct ? m_udpSearch : m_relayList;
    if (!dialog)
        return;
    setEnabled(false);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void TMainForm::RelayHostEChange()
{
    const QString host = m_ui->RelayHostE->text().trimmed();
    m_engine.call([this, &host] {
        if (host != m_engine.globals().RelayHostName)
            m_engine.setRelayHostName(host);
    });
}

void TMainForm::CreateCBClick(bool checked)
{
    m_engine.call(
        [this, checked] { m_engine.setOption(QStringLiteral("CreateOnStartUp"), checked); });
}

void TMainForm::AutoRunCBClick(bool checked)
{
    m_engine.call([this, checked] { m_engine.setOption(QStringLiteral("AutoRun"), checked); });
}

void TMainForm::MinimizeCBClick(bool checked)
{
    m_engine.call([this, checked] { m_engine.setOption(QStringLiteral("Minimize"), checked); });
}

void TMainForm::MonitorBClick()
{
    openMonitor(m_currentPage);
}

void TMainForm::TlsBClick()
{
    m_tlsDialog->setWindowTitle(QStringLiteral("TLS: %1").arg(m_ui->ComE->currentText()));
    m_tlsDialog->show();
    m_tlsDialog->raise();
    m_tlsDialog->activateWindow();
}

// ---- indication ----

// Nothing here calls into the engine: a look reads the counters and the view that the engine
// publishes for any thread (ChannelEngine::counts and view), so the engine's thread is never
// woken for it, and a label is set only when its text changes. The tick runs every 100 ms
// while the page changes. A tick that finds nothing new asks the engine to tell the next
// change (watchCounts; a changed view is told by viewChanged anyway) and looks once more a
// second later, for a block that crossed that request, then stops: a page where nothing
// happens wakes nobody. While nobody can see the window no tick runs at all; the tray
// follows the engine's viewChanged instead.
bool TMainForm::refreshIndication()
{
    Ui::TMainForm &ui = *m_ui;
    const int page = m_currentPage;
    const ChannelEngine::Counts counts = m_engine.counts(page);
    const ChannelView view = m_engine.view(page);
    bool changed = false;
    const auto show = [&changed](QLabel *label, const QString &text) {
        if (label->text() != text) {
            label->setText(text);
            changed = true;
        }
    };
    show(ui.OutL, TrafficText(counts.bytesOut));
    show(ui.InL, TrafficText(counts.bytesIn));
    show(ui.ComL,
         view.portCreated ? QStringLiteral("COM: Создан") : QStringLiteral("COM: Не создан"));
    show(ui.StatusL,
         QStringLiteral("TCP: ") + LinkStatusText(view.status) + NotAppliedText(view.notApplied));
    show(ui.FarEndL, FarEndText(view.farEndLine));
    showFarEnd(view.portCreated);
    show(ui.RefusedL, RefusedText(view.refused));
    changed = m_listModel->refreshCounts() || changed;
    return refreshPeers(view.peers) || changed;
}

void TMainForm::IndicationTimer()
{
    if (refreshIndication()) {
        if (m_indicationT->interval() != IndicationPeriod.count())
            m_indicationT->setInterval(IndicationPeriod);
        return;
    }
    if (m_indicationT->interval() == IndicationPeriod.count()) {
        m_engine.watchCounts();
        m_indicationT->setInterval(m_quietCheckPeriod);
        return;
    }
    m_indicationT->stop();
}

bool TMainForm::tickingAtFullRate() const
{
    return m_indicationT->isActive() && m_indicationT->interval() == IndicationPeriod.count();
}

void TMainForm::indicationChanged()
{
    // Hidden, or ticking at its full rate already: nothing to do.
    if (!m_looking || tickingAtFullRate())
        return;
    refreshIndication();
    m_indicationT->start(IndicationPeriod);
}

void TMainForm::setIndicationRunning(bool run)
{
    if (run == m_looking)
        return;
    m_looking = run;
    if (!run) {
        m_indicationT->stop();
        return;
    }
    // What changed while nobody looked is on the page before the window is seen.
    RunShowingErrors(this, [this] { refreshIndication(); });
    m_indicationT->start(IndicationPeriod);
}

int TMainForm::pageInView() const
{
    if (!isVisible() || isMinimized() || m_ui->TabControl1->currentIndex() == settingsTab())
        return -1;
    return m_currentPage;
}

void TMainForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    setIndicationRunning(!isMinimized());
}

void TMainForm::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Also a hide by the window manager (iconified, or on another desktop): nobody looks.
    setIndicationRunning(false);
}

void TMainForm::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        setIndicationRunning(isVisible() && !isMinimized());
}

bool TMainForm::refreshPeers(const QStringList &rows)
{
    QTableWidget *grid = m_ui->ConnectionsG;
    bool changed = false;
    for (int row = 0; row < GridDataRows; ++row) {
        const QString text = row < rows.size() ? rows[row] : QString();
        QTableWidgetItem *cell = grid->item(row, 0);
        if (cell->text() != text) {
            cell->setText(text);
            changed = true;
        }
    }
    return changed;
}

// The far end's line is told only over NVT, and only a running channel has a far end.
void TMainForm::showFarEnd(bool portCreated)
{
    const bool shown = m_ui->NvtCB->isChecked() && portCreated;
    m_ui->FarEndCaptionL->setVisible(shown);
    m_ui->FarEndL->setVisible(shown);
}

// The port is a file here: the page tells where the channel's port is (or will be) so the user
// can open it with a terminal program.
void TMainForm::showPortPath(const QString &path)
{
    m_ui->PathE->setPath(path);
    if (m_ui->ComL->toolTip() != path)
        m_ui->ComL->setToolTip(path);
}
