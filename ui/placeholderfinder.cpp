/*
 * Shows one line of text and a Close button, and hands input back to the main window through done
 * when it closes.
 */
#include "ui/placeholderfinder.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

PlaceholderFinder::PlaceholderFinder(const QString &title, QWidget *mainWindow)
    : QDialog(nullptr), m_mainWindow(mainWindow)
{
    setWindowTitle(title);
    auto *layout = new QVBoxLayout(this);
    auto *text = new QLabel(QStringLiteral("Поиск пока недоступен."), this);
    layout->addWidget(text);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setAccessibleName(QStringLiteral("Закрыть"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// The Close button, Escape and the title bar all end in reject, which calls done, so this covers
// each way out.
void PlaceholderFinder::done(int result)
{
    QDialog::done(result);
    if (m_mainWindow)
        m_mainWindow->setEnabled(true);
}
