/*
 * Lays out a directory as a user's home and builds the environment that points a child process at
 * it. Both constructors create the settings directory but write no settings file.
 */
#include "programhome.h"

#include <QDir>

// m_dir is declared before m_root, so the temporary directory exists when its path is read.
ProgramHome::ProgramHome() : m_dir(std::make_unique<QTemporaryDir>()), m_root(m_dir->path())
{
    QDir(m_root).mkpath(QStringLiteral("config/linvar"));
}

ProgramHome::ProgramHome(const QString &root) : m_root(root)
{
    QDir(m_root).mkpath(QStringLiteral("config/linvar"));
}

QString ProgramHome::path(const QString &name) const
{
    return m_root + u'/' + name;
}

QProcessEnvironment ProgramHome::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removed so that the child does not inherit the display or service manager of the session
    // running the tests.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), stateHome());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root);
    return env;
}
