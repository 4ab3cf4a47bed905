/*
 * Runs a Python script as a child process and lets a test wait for its output or its end. Output
 * gathers in two byte arrays that collect() fills from the process; waitForLine() walks through
 * the stdout one with an offset, while standardOutput() still returns all of it. The two timed
 * waits spin a local event loop that the process's signals or a timer end. start() resets all of
 * this, so one object can run scripts one after another.
 */
#include "pythonpeer.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QTimer>

PythonPeer::PythonPeer()
{
    m_process.setProgram(interpreter());
}

PythonPeer::~PythonPeer()
{
    kill();
}

QString PythonPeer::interpreter()
{
    return QStringLiteral("/usr/bin/python3");
}

QString PythonPeer::scriptPath(const QString &script)
{
    return QStringLiteral(LINVAR_TESTS_DIR "/tools/") + script;
}

QString PythonPeer::missingModules(const QStringList &modules)
{
    // Failures are kept too, so a missing module costs one probe per test program. The key follows
    // the order given: "a,b" and "b,a" are probed separately.
    static QHash<QString, QString> answers;
    const QString key = modules.join(QLatin1Char(','));
    if (const auto it = answers.constFind(key); it != answers.cend())
        return *it;
    QString why;
    if (!QFileInfo(interpreter()).isExecutable()) {
        why = interpreter() + QStringLiteral(" not found");
    } else {
        // Imports all modules in one statement, such as "import serial,select"; a failed import
        // ends Python with a nonzero exit code.
        QProcess probe;
        probe.start(interpreter(), {QStringLiteral("-c"),
                                    QStringLiteral("import ") + modules.join(QLatin1Char(','))});
        // Blocking is fine here: nothing under test runs yet.
        if (!probe.waitForFinished(20000)) {
            probe.kill();
            probe.waitForFinished(5000);
            why = interpreter() + QStringLiteral(" did not answer");
        } else if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0) {
            why = QStringLiteral("%1 cannot import %2").arg(interpreter(), key);
        }
    }
    answers.insert(key, why);
    return why;
}

bool PythonPeer::start(const QString &script, const QStringList &args)
{
    m_stdout.clear();
    m_stderr.clear();
    // Has to go back to zero together with m_stdout, or the first lines of the new run would be
    // skipped.
    m_scanned = 0;
    m_startError.clear();
    const QString path = scriptPath(script);
    if (!QFileInfo::exists(path)) {
        m_startError = path + QStringLiteral(" is missing");
        return false;
    }
    // The -u switch turns off Python's output buffering; into a pipe, short lines would otherwise
    // be held back and waitForLine() would time out.
    m_process.setArguments(QStringList{QStringLiteral("-u"), path} + args);
    m_process.start();
    if (!m_process.waitForStarted(10000)) {
        m_startError = m_process.errorString();
        return false;
    }
    return true;
}

void PythonPeer::collect()
{
    m_stdout += m_process.readAllStandardOutput();
    m_stderr += m_process.readAllStandardError();
}

bool PythonPeer::waitForFinished(std::chrono::milliseconds timeout)
{
    // A process that has already ended emits no further finished signal, so the loop would run
    // until the timeout.
    if (m_process.state() != QProcess::NotRunning) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        QObject::connect(&m_process, &QProcess::finished, &loop, &QEventLoop::quit);
        timer.start(timeout);
        if (m_process.state() != QProcess::NotRunning)
            loop.exec();
    }
    collect();
    return m_process.state() == QProcess::NotRunning;
}

QString PythonPeer::waitForLine(const QString &prefix, std::chrono::milliseconds timeout)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&m_process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
    timer.start(timeout);
    const QByteArray wanted = prefix.toUtf8();
    // Output is collected and scanned before the end is checked, so a line printed just before the
    // script exits or time runs out is still found.
    for (;;) {
        collect();
        qsizetype end;
        // Looks at complete lines only: with "OPEN\nDA" the offset moves to 5, and "DA" waits for
        // its line end.
        while ((end = m_stdout.indexOf('\n', m_scanned)) >= 0) {
            const QByteArray line = m_stdout.mid(m_scanned, end - m_scanned);
            // Moves past lines that do not match as well, so a later call cannot find them; wait
            // for lines in the order the script prints them.
            m_scanned = end + 1;
            if (line.startsWith(wanted))
                return QString::fromUtf8(line);
        }
        if (!timer.isActive() || m_process.state() == QProcess::NotRunning)
            return {};
        loop.exec();
    }
}

void PythonPeer::kill(std::chrono::milliseconds timeout)
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    // Blocks without running the event loop, unlike the waits above; the output left in the pipes
    // is then collected for later messages.
    m_process.waitForFinished(int(timeout.count()));
    collect();
}

bool PythonPeer::succeeded() const
{
    // The exit code means something only after a normal exit, so a crashed or killed script is
    // ruled out first.
    return m_process.state() == QProcess::NotRunning &&
           m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
}

bool PythonPeer::isRunning() const
{
    return m_process.state() != QProcess::NotRunning;
}

QByteArray PythonPeer::standardOutput()
{
    collect();
    return m_stdout;
}

QByteArray PythonPeer::standardError()
{
    collect();
    return m_stderr;
}

QString PythonPeer::errorString()
{
    // A script that never started has no exit code or stderr of its own, so the start error comes
    // first.
    if (!m_startError.isEmpty())
        return m_startError;
    collect();
    return QStringLiteral("exit %1: %2")
        .arg(m_process.exitCode())
        .arg(QString::fromUtf8(m_stderr.trimmed()));
}
