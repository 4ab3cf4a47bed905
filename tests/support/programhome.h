#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A user's home of its own for running the real program (LINVAR_BINARY) as a child process:
// settings under config/ (config/linvar/settings.reg), state under state/, the runtime
// directory at its root, ports under ports/ when the settings say so. Nothing the program
// does there reaches the user's own settings, ports, lock or service manager.
class ProgramHome
{
public:
    // A new home in a temporary directory, removed with this object.
    ProgramHome();
    // The home at root, which the caller keeps (an EngineRig's directory, another run's home).
    explicit ProgramHome(const QString &root);

    QString root() const { return m_root; }
    // root/name
    QString path(const QString &name) const;
    QString settings() const { return path(QStringLiteral("config/linvar/settings.reg")); }
    QString ports() const { return path(QStringLiteral("ports")); }
    QString stateHome() const { return path(QStringLiteral("state")); }

    // The environment of a program run here: this process's own with XDG_CONFIG_HOME,
    // XDG_STATE_HOME and XDG_RUNTIME_DIR in this home, and without a display (DISPLAY,
    // WAYLAND_DISPLAY, QT_QPA_PLATFORM) or a service manager (NOTIFY_SOCKET); a test adds
    // what its run wants.
    QProcessEnvironment environment() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir; // null when the caller keeps the directory
    QString m_root;
};
