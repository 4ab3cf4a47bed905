/*
 * Builds the window that both finders share and routes its events to the subclass. Being shown
 * runs formActivate(), "Update" runs updateClicked(), and "Select" hands the selected text to
 * copySelection() before hiding. The main window is enabled again in hideEvent() alone, so every
 * way out has to end in a hide.
 */
#include "finders/finderdialog.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

FinderDialog::FinderDialog(const QString &name, const QString &heading, QWidget *mainWindow,
                           int width)
    : m_mainWindow(mainWindow)
{
    setObjectName(name);
    setWindowTitle(name);

    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("Label1"));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("ListBox1"));
    m_label->setBuddy(m_list);
    setHeading(heading);
    m_update = new QPushButton(QStringLiteral("Update"), this);
    m_update->setObjectName(QStringLiteral("Button1"));
    m_select = new QPushButton(QStringLiteral("Select"), this);
    m_select->setObjectName(QStringLiteral("Button2"));
    for (QPushButton *button : {m_update, m_select}) {
        button->setAccessibleName(button->text());
        // A push button in a QDialog is auto-default unless told otherwise, so Enter in the list
        // would press one of the two.
        button->setAutoDefault(false);
    }

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_update);
    buttons->addStretch();
    buttons->addWidget(m_select);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
    layout->addWidget(m_list);
    layout->addLayout(buttons);
    resize(width, 280);

    connect(m_update, &QPushButton::clicked, this, [this] { updateClicked(); });
    connect(m_select, &QPushButton::clicked, this, &FinderDialog::selectClicked);
}

FinderDialog::~FinderDialog() = default;

void FinderDialog::setHeading(const QString &heading)
{
    m_label->setText(heading);
    m_list->setAccessibleName(heading);
}

void FinderDialog::resetToPlaceholder()
{
    m_list->clear();
    m_list->addItem(placeholder());
}

void FinderDialog::showMessage(const QString &text)
{
    auto *box = new QMessageBox(QMessageBox::Warning, QCoreApplication::applicationName(), text,
                                QMessageBox::Ok, this);
    // open() returns while the box is still on screen, so the box has to delete itself once
    // closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void FinderDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous events come from the window system, such as restoring a minimized dialog, and
    // must not count as a new activation.
    if (!event->spontaneous())
        formActivate();
}

void FinderDialog::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    // Minimizing sends a spontaneous hide; the dialog is still in use then, so the main window
    // stays disabled.
    if (!event->spontaneous() && m_mainWindow)
        m_mainWindow->setEnabled(true);
}

void FinderDialog::selectClicked()
{
    // The selected line, not the current one: a line can be current without being selected.
    const QList<QListWidgetItem *> selected = m_list->selectedItems();
    if (!selected.isEmpty())
        copySelection(selected.first()->text());
    hide(); // enables the main window
}
