#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>

// A helper script from tests/tools/ run as a child process with /usr/bin/python3, the
// interpreter that has Debian's python3-serial (a python3 earlier on PATH may lack it).
// Every wait runs the Qt event loop, so objects under test keep serving their sockets and
// ports while the script talks to them, and every wait is bounded by its timeout.
//
//     if (const QString why = PythonPeer::missingModules({"serial"}); !why.isEmpty())
//         QSKIP(qPrintable(why));
//     PythonPeer peer;
//     QVERIFY2(peer.start("serial_peer.py", {path, "write:6869"}), qPrintable(peer.errorString()));
//     QVERIFY(!peer.waitForLine("OPEN", 5s).isNull());
class PythonPeer
{
public:
    PythonPeer();
    // Kills a script that still runs and reaps it.
    ~PythonPeer();
    PythonPeer(const PythonPeer &) = delete;
    PythonPeer &operator=(const PythonPeer &) = delete;

    // The interpreter every script runs with.
    static QString interpreter();
    // Empty when the interpreter exists and imports every module listed; otherwise a reason
    // to skip with. The answer is cached per module list.
    static QString missingModules(const QStringList &modules);
    // Absolute path of a script in tests/tools/.
    static QString scriptPath(const QString &script);

    // Starts tests/tools/<script> with args. False when it could not start (errorString()).
    bool start(const QString &script, const QStringList &args);
    // Runs the event loop until the script ends; true when it ended within timeout.
    bool waitForFinished(std::chrono::milliseconds timeout);
    // Runs the event loop until the script prints a line that starts with prefix and returns
    // that line without its end; a null QString when the script ended or timeout passed first.
    // Lines already returned are not returned again.
    QString waitForLine(const QString &prefix, std::chrono::milliseconds timeout);
    // Kills the script (if it runs) and waits at most timeout for it to end.
    void kill(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // True when the script ran to its end with exit code 0.
    bool succeeded() const;
    bool isRunning() const;
    // Everything the script has printed so far on stdout and on stderr.
    QByteArray standardOutput();
    QByteArray standardError();
    // Failure to start, or the script's stderr when it failed: for QVERIFY2 messages.
    QString errorString();
    QProcess &process() { return m_process; }

private:
    void collect();

    QProcess m_process;
    QByteArray m_stdout;     // everything the script printed
    qsizetype m_scanned = 0; // m_stdout up to here was matched by waitForLine
    QByteArray m_stderr;
    QString m_startError;
};
