/*
 * Errors become message boxes on the heap, which outlive the call that shows them.
 */
#include "ui/errorbox.h"

#include <QMessageBox>

#include <exception>

void ShowErrorBox(QWidget *parent, const QString &message)
{
    auto *box = new QMessageBox(QMessageBox::Critical, QStringLiteral("LINVAR"), message,
                                QMessageBox::Ok, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Window modality needs a parent to block; without one the whole application is blocked.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->show();
}

void RunShowingErrors(QWidget *parent, const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const std::exception &error) {
        ShowErrorBox(parent, QString::fromUtf8(error.what()));
    } catch (...) {
        // Other thrown types offer no what() text, so the message is empty.
        ShowErrorBox(parent, QString());
    }
}
