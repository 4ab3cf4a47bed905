#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;
class QLocalSocket;

// One running program per user. The first start holds an exclusive lock on
// "<dir>/linvar.instance.lock" for as long as it runs and listens on the local socket
// "<dir>/linvar.instance"; a later start finds the lock taken, asks the first over the socket
// to show its window, and is told so (or that it has none) before it ends. The kernel drops the
// lock of a process that dies, so the socket a crashed program left behind is simply replaced.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Role {
        Primary,     // this process is the one that runs; showRequested() tells of later starts
        HandedOver,  // another process runs and has been asked to show its window
        NoAnswer,    // another process holds the lock but did not answer in time
        Unavailable, // the lock or the socket could not be set up (errorString()); run alone
        RunsWithoutWindow, // another process runs without a window: there is none to show
    };

    // dir: where the lock and the socket live; empty: defaultDirectory().
    explicit SingleInstance(const QString &dir = QString(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR, or RuntimeFallbackDirectory() (the ports' own) when it is unset or
    // not an absolute path.
    static QString defaultDirectory();

    // Takes the role of this process; waits for the running one's answer at most answerWait
    // (a running one that has only just started gets that long to begin listening).
    // Call once.
    Role claim(std::chrono::milliseconds answerWait = std::chrono::seconds(5));

    // A primary that runs without a window answers later starts so (they get
    // RunsWithoutWindow) instead of telling them its window is shown. Before claim().
    void setWithoutWindow(bool withoutWindow) { m_withoutWindow = withoutWindow; }

    QString socketPath() const;
    QString errorString() const { return m_error; }

signals:
    // A later start asked this (primary) process to show its window.
    void showRequested();

private:
    void onNewConnection();
    void onRequest(QLocalSocket *peer);
    Role handOver(std::chrono::milliseconds answerWait);

    QString m_dir;
    QString m_error;
    int m_lockFd = -1;
    bool m_withoutWindow = false;
    QLocalServer *m_server = nullptr;
};
