// A channel's life: a load's values taken, the start (port first, then the listener or the
// client link, with the role and client kind it will run with taken from the record), the
// switch-on from the page's fields, the switch-off, and the save. A start that does not come
// to a running channel says what failed and why in its result; nothing here throws.

#include "engine/atscopeend.h"
#include "engine/channel/channel.h"
#include "engine/channel/clientside.h"
#include "engine/channel/serverside.h"
#include "engine/errors.h"
#include "engine/net/peerlistener.h"
#include "engine/net/tlsconfig.h"
#include "engine/settings/reloadplan.h"
#include "engine/settings/wholenumber.h"
#include "engine/trace/channeltrace.h"
#include "engine/trace/trace.h"
#include "platform/ansicodec.h"
#include "platform/settingserror.h"
#include "platform/virtualport.h"

#include <QFileInfo>

#include <optional>
#include <utility>

void Channel::restore(const VcpChannel &values)
{
    m_settings = values;
    m_notApplied.clear();
    m_refusedReload.reset();
    m_runningMode = values.Mode;
    m_runningKind = values.ClientType;
    m_client->resetSession();
    m_bytesOut = 0;
    m_bytesIn = 0;
    m_server->resetRefusals();
    applyTrace();
}

void Channel::save(const QString &settingsFile)
{
    // The switch itself has happened; a save that fails (read-only home, full disk) is told
    // and changes nothing else.
    try {
        SaveChannelSettings(m_settings, m_index, settingsFile);
    } catch (const SettingsError &error) {
        emit problem(QString::fromUtf8(error.what()));
    }
}

StartResult Channel::StartChannel()
{
    const AtScopeEnd published([this] { publish(); });
    const VcpChannel &c = m_settings;
    if (const auto bad = FindUnusableValue(c)) {
        if (c.Unread.contains(bad->name))
            return {StartFailure::Unread, bad->reason};
        if (bad->name.startsWith(QLatin1String("TLS"))) {
            const QString why = bad->name + QStringLiteral(": ") + bad->reason;
            traceEvent(QStringLiteral("канал не запущен: ") + why);
            return {StartFailure::TcpPort, why};
        }
        if (bad->name != QLatin1StringView(ValueName(&VcpChannel::COMName)))
            return {StartFailure::TcpPort, bad->reason};
        traceEvent(QStringLiteral("порт не создан: ") + bad->reason);
        return {StartFailure::NoPort, bad->reason};
    }
    // The TLS files are read before anything changes: one that cannot be used fails the start
    // as a value no start can use does.
    m_tls.reset();
    if (UsesTls(c)) {
        auto setup = MakeTlsSetup(TlsValuesOf(c), IsServer(c) ? TlsRole::Server : TlsRole::Client,
                                  FromAnsi(c.RemoteIP));
        if (const auto *bad = std::get_if<TlsProblem>(&setup)) {
            const QString why = TlsProblemText(*bad);
            traceEvent(QStringLiteral("канал не запущен: ") + why);
            return {StartFailure::TcpPort, why};
        }
        m_tls = std::get<TlsSetup>(std::move(setup));
    }
    m_runningMode = c.Mode;
    m_runningKind = c.ClientType;

    applyTrace(); // the port's name may have changed, and the file's with it
    if (!holdsPortFor(c.COMName)) {
        if (m_port->PortCreated())
            m_port->Delete();
        if (!m_port->CreatePort(c.COMName)) {
            const QString createError = m_port->errorString();
            if (!m_port->Attach(c.COMName)) {
                // Attach speaks only of a path that is there; without one, CreatePort said why.
                const QFileInfo path(m_port->pathForName(c.COMName));
                const QString why =
                    path.exists() || path.isSymLink() ? m_port->errorString() : createError;
                traceEvent(QStringLiteral("порт не создан: ") + why);
                return {StartFailure::NoPort, why};
            }
        }
    }
    if (tracing())
        traceEvent(QStringLiteral("запущен, порт %1").arg(m_port->portPath()));

    if (IsServer(m_runningMode))
        return m_server->start(c);
    return m_client->start(c);
}

StartResult Channel::switchOn(const PageFields &fields, const QString &settingsFile)
{
    const AtScopeEnd published([this] { publish(); });
    // In order: a text that is not a whole number stops there, nothing saved.
    VcpChannel &c = m_settings;
    try {
        c.Enabled = true;
        for (const auto &[control, text] : fields)
            setPageText(control, text);
    } catch (const LinvarError &error) {
        return {StartFailure::Field, QString::fromUtf8(error.what())};
    }
    const StartResult result = StartChannel();
    // Saved when the channel runs or only its port is missing; a port out of range or a
    // listener that cannot listen leaves the file as it was.
    if (result.ok() || result.failure == StartFailure::NoPort)
        save(settingsFile);
    return result;
}

void Channel::closeNetworkSide()
{
    m_client->close();
    m_server->close();
}

void Channel::switchOff(const QString &settingsFile)
{
    m_settings.Enabled = false;
    traceEvent(QStringLiteral("выключен: порт удалён, соединения закрыты"));
    m_port->Delete();
    closeNetworkSide();
    publish();
    save(settingsFile);
}

void Channel::takeValues(const VcpChannel &values, const QStringList &takenRunning)
{
    const bool traceWas = m_settings.Trace;
    m_settings = values;
    const auto taken = [&takenRunning](auto VcpChannel::*member) {
        return takenRunning.contains(QLatin1StringView(ValueName(member)));
    };
    if (taken(&VcpChannel::DataBits) || taken(&VcpChannel::Parity))
        m_client->tellStoredLine();
    if (taken(&VcpChannel::AllowedPeers) && listener()->isListening())
        m_server->applyAllowedPeers();
    if (!m_notApplied.isEmpty()) {
        // The file says again what runs.
        m_notApplied.clear();
        m_refusedReload.reset();
        publish();
    }
    if (m_settings.Trace == traceWas)
        return;
    applyTrace();
    emit traceChanged(m_settings.Trace);
}

bool Channel::holdsPortFor(const QString &name) const
{
    return m_port->PortCreated() && m_port->portPath() == m_port->pathForName(name);
}

StartResult Channel::refuseReload(const QString &name, const QString &why, const VcpChannel &values)
{
    const QString text =
        QStringLiteral("значение %1 не применено, канал работает как прежде: %2").arg(name, why);
    const GlobalSettings &globals = m_shared.globals;
    const bool repeated = m_refusedReload && m_refusedReload->values == values &&
                          m_refusedReload->portDirectory == globals.PortDirectory &&
                          m_refusedReload->relayHostName == globals.RelayHostName;
    if (!repeated)
        traceEvent(QStringLiteral("настройки перечитаны, ") + text);
    m_refusedReload = Refusal{values, globals.PortDirectory, globals.RelayHostName};
    m_notApplied = name + QStringLiteral(": ") + why;
    publish();
    return {StartFailure::NotApplied, text, repeated};
}

StartResult Channel::restart(const VcpChannel &values)
{
    // While a value the channel cannot run with is found, the channel runs on as it was (its
    // record too, so the next reload compares the file with what runs). Each part that can fail
    // is made before the old one goes: a value no start can use first, then the port at a new
    // path, then the listener on a new TCP port.
    if (const auto bad = FindUnusableValue(values))
        return refuseReload(bad->name, bad->reason, values);
    if (UsesTls(values)) {
        const auto setup =
            MakeTlsSetup(TlsValuesOf(values), IsServer(values) ? TlsRole::Server : TlsRole::Client,
                         FromAnsi(values.RemoteIP));
        if (const auto *bad = std::get_if<TlsProblem>(&setup))
            return refuseReload(bad->setting, bad->reason, values);
    }
    VirtualPort *newPort = nullptr;
    if (m_port->PortCreated() && !holdsPortFor(values.COMName)) {
        newPort = new VirtualPort(this);
        newPort->setPortDirectory(m_port->portDirectory());
        const bool made = newPort->CreatePort(values.COMName);
        const QString createError = newPort->errorString();
        if (!made && !newPort->Attach(values.COMName)) {
            // As at a start: Attach speaks only of a path that is there.
            const QFileInfo path(newPort->pathForName(values.COMName));
            const QString why =
                path.exists() || path.isSymLink() ? newPort->errorString() : createError;
            delete newPort;
            // The path moved with the name or with the port directory.
            const QString name = values.COMName != m_settings.COMName
                                     ? ValueNameText(&VcpChannel::COMName)
                                     : QStringLiteral("PortDirectory");
            return refuseReload(name, why, values);
        }
    }
    if (IsServer(values) && m_port->PortCreated()) {
        // An open listener on the same TCP port stays; a new one is bound before the old closes.
        listener()->setPort(quint16(values.LocalPort));
        try {
            listener()->listen();
        } catch (const LinvarError &error) {
            delete newPort;
            listener()->setPort(quint16(m_settings.LocalPort));
            return refuseReload(ValueNameText(&VcpChannel::LocalPort),
                                QString::fromUtf8(error.what()), values);
        }
    }
    traceEvent(QStringLiteral("настройки перечитаны: соединения закрыты и открываются заново"));
    if (IsServer(values) && m_port->PortCreated())
        m_server->closePeers();
    else
        m_server->close();
    m_client->close();
    if (newPort)
        replacePort(newPort);
    takeReloaded(values);
    return StartChannel();
}

void Channel::stop(const VcpChannel &values)
{
    traceEvent(QStringLiteral("настройки перечитаны: порт удалён, соединения закрыты"));
    m_port->Delete();
    closeNetworkSide();
    takeReloaded(values);
    publish();
}

StartResult Channel::start(const VcpChannel &values)
{
    takeReloaded(values);
    return StartChannel();
}

void Channel::takeReloaded(const VcpChannel &values)
{
    const bool traceWas = m_settings.Trace;
    restore(values);
    if (m_settings.Trace != traceWas)
        emit traceChanged(m_settings.Trace);
}

void Channel::noteBusReset()
{
    traceEvent(QStringLiteral("сброс шины: локальные программы отключены от портов"));
}
