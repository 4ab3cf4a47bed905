#include "ui/application.h"

#include "ui/errorbox.h"

#include <QThread>

#include <exception>

LinvarApplication::LinvarApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    // No display name: the platform would append it to every window's caption, and each
    // caption must read exactly as given.
    setApplicationName(QStringLiteral("linvar"));
}

bool LinvarApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &error) {
        showError(QString::fromUtf8(error.what()));
    } catch (...) {
        showError(QString());
    }
    return false;
}

void LinvarApplication::showError(const QString &message)
{
    // Events of the engine's thread come through here too; a box belongs to this thread.
    if (QThread::currentThread() == thread()) {
        ShowErrorBox(activeWindow(), message);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, message] { ShowErrorBox(activeWindow(), message); }, Qt::QueuedConnection);
}
