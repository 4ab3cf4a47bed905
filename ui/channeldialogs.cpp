/*
 * Builds two window-modal forms: one picks the channels that receive another's settings, the other
 * describes a run of channels to add. Neither applies anything itself: each constructor fills its
 * fields from the arguments, and the getters read the user's choices back from the widgets. Both
 * forms take their button row from OkCancel.
 */
#include "ui/channeldialogs.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace
{
QDialogButtonBox *OkCancel(QDialog *dialog, const QString &okText)
{
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(okText);
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
    // Runs after setText, so the accessible names are the final captions and not the platform's.
    for (QAbstractButton *button : buttons->buttons())
        button->setAccessibleName(button->text());
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

// A field and its caption, the caption being the field's accessible name too.
void AddRow(QFormLayout *form, const QString &caption, QWidget *field)
{
    auto *label = new QLabel(caption);
    // The buddy lets the letter after & in the caption move the focus to the field.
    label->setBuddy(field);
    // remove() edits in place, hence the copy: "&Число каналов:" is announced as "Число каналов".
    field->setAccessibleName(QString(caption).remove(u'&').remove(u':'));
    form->addRow(label, field);
}
} // namespace

CopyToDialog::CopyToDialog(const QStringList &names, int from, const QList<int> &ticked,
                           QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("CopyToDialog"));
    setWindowTitle(QStringLiteral("Копировать настройки в..."));
    setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(this);
    // value() gives an empty name for an index outside the list, where operator[] would assert.
    auto *caption = new QLabel(
        QStringLiteral("Настройки канала %1 получат отмеченные каналы; имя порта и локальный "
                       "порт у каждого останутся своими.")
            .arg(names.value(from)));
    caption->setWordWrap(true);
    layout->addWidget(caption);
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("CopyTargetsL"));
    m_list->setAccessibleName(QStringLiteral("Каналы, в которые копировать"));
    caption->setBuddy(m_list);
    for (int i = 0; i < names.size(); ++i) {
        auto *item = new QListWidgetItem(names[i], m_list);
        // The channel's index travels with its row; targets() returns this number.
        item->setData(Qt::UserRole, i);
        if (i == from) {
            // The source stays in the list, greyed and without a check box. Items are checkable by
            // default, so the flag has to be cleared; targets() tests it.
            item->setFlags(item->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable));
            continue;
        }
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // An item shows a check box only once it has a check state, so unticked rows need theirs
        // set too.
        item->setCheckState(ticked.contains(i) ? Qt::Checked : Qt::Unchecked);
    }
    layout->addWidget(m_list);
    layout->addWidget(OkCancel(this, QStringLiteral("Копировать")));
    resize(320, 360);
}

QList<int> CopyToDialog::targets() const
{
    QList<int> chosen;
    for (int row = 0; row < m_list->count(); ++row) {
        const QListWidgetItem *item = m_list->item(row);
        if ((item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked)
            chosen << item->data(Qt::UserRole).toInt();
    }
    return chosen;
}

AddRangeDialog::AddRangeDialog(int maxCount, const QString &firstName, int firstPort,
                               QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("AddRangeDialog"));
    setWindowTitle(QStringLiteral("Добавить каналы"));
    setWindowModality(Qt::WindowModal);
    auto *form = new QFormLayout(this);
    m_count = new QSpinBox(this);
    m_count->setObjectName(QStringLiteral("RangeCountSE"));
    // The upper bound never drops below the lower one: a maxCount of 0 gives the range 1 to 1.
    m_count->setRange(1, std::max(1, maxCount));
    m_count->setValue(1);
    AddRow(form, QStringLiteral("&Число каналов:"), m_count);
    m_name = new QLineEdit(firstName, this);
    m_name->setObjectName(QStringLiteral("RangeNameE"));
    AddRow(form, QStringLiteral("&Имя первого порта:"), m_name);
    m_port = new QSpinBox(this);
    m_port->setObjectName(QStringLiteral("RangePortSE"));
    // Set before the value: a new spin box ends at 99 and would cut a port such as 5000 down to
    // that.
    m_port->setRange(1, 65535);
    m_port->setValue(firstPort);
    AddRow(form, QStringLiteral("&Первый локальный порт:"), m_port);
    form->addRow(OkCancel(this, QStringLiteral("Добавить")));
}

int AddRangeDialog::count() const
{
    return m_count->value();
}

QString AddRangeDialog::firstName() const
{
    // May be empty: the dialog accepts any text, blanks included.
    return m_name->text().trimmed();
}

int AddRangeDialog::firstLocalPort() const
{
    return m_port->value();
}
