#pragma once

#include <QApplication>

// The application object of the windowed program. An error that leaves an event handler
// without being caught on its way is shown in an error box here, and the program goes on;
// one that leaves a handler on another thread (the engine's) is shown from the main thread.
class LinvarApplication : public QApplication
{
    Q_OBJECT
public:
    LinvarApplication(int &argc, char **argv);

    bool notify(QObject *receiver, QEvent *event) override;

private:
    void showError(const QString &message);
};
