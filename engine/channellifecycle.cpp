// A channel's life: a load's values taken, the start (port first, then the listener or the
// client link, with the role and client kind it will run with taken from the record), the
// switch-on from the page's fields, the switch-off, and the save. A start that does not come
// to a running channel says what failed and why in its result; nothing here throws.

#include "engine/atscopeend.h"
#include "engine/channel.h"
#include "engine/channeltrace.h"
#include "engine/clientlink.h"
#include "engine/errors.h"
#include "engine/peerlistener.h"
#include "engine/trace.h"
#include "engine/wholenumber.h"
#include "platform/ansicodec.h"
#include "platform/settingserror.h"
#include "platform/virtualport.h"

#include <QFileInfo>

#include <optional>
#include <utility>

namespace
{

std::optional<StartResult> TcpPortOutOfRange(int32_t port, const QString &what)
{
    if (port >= 1 && port <= 65535)
        return std::nullopt;
    return StartResult{
        StartFailure::TcpPort,
        QStringLiteral("%1 %2 вне допустимого диапазона 1..65535").arg(what).arg(port)};
}

} // namespace

void Channel::restore(const VcpChannel &values)
{
    m_settings = values;
    m_runningMode = values.Mode;
    m_runningKind = values.ClientType;
    m_session = LinkSession{};
    m_bytesOut = 0;
    m_bytesIn = 0;
    m_refused = 0;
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
    if (const auto failed =
            IsServer(c) ? TcpPortOutOfRange(c.LocalPort, QStringLiteral("Локальный порт"))
            : !UsesRelay(c) ? TcpPortOutOfRange(c.RemotePort, QStringLiteral("Порт конвертера"))
                            : std::nullopt)
        return *failed;
    m_runningMode = c.Mode;
    m_runningKind = c.ClientType;

    applyTrace(); // the port's name may have changed, and the file's with it
    const bool held = m_port->PortCreated() && m_port->portPath() == m_port->pathForName(c.COMName);
    if (!held) {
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

    if (IsServer(m_runningMode)) {
        m_listener->setPort(quint16(c.LocalPort));
        m_listener->setAddress(c.LocalAddress);
        m_refused = 0; // counted from each start
        const PeerAllowList allowed = ParseAllowedPeers(c.AllowedPeers);
        // A start finds no peer listed, so the list excludes none here.
        m_listener->setAllowed(allowed);
        try {
            m_listener->listen();
        } catch (const LinvarError &error) {
            const QString why = QString::fromUtf8(error.what());
            traceEvent(QStringLiteral("приём подключений не открыт: ") + why);
            return {StartFailure::Listener, why};
        }
        if (tracing()) {
            QString text = QStringLiteral("приём подключений на порту %1").arg(c.LocalPort);
            if (!c.LocalAddress.trimmed().isEmpty())
                text += QStringLiteral(" (адрес %1)").arg(m_listener->listenAddress().toString());
            text += QStringLiteral(", подключений не более %1").arg(c.MaxConnection);
            if (allowed.unreadable())
                text +=
                    QStringLiteral(", не принимается никто: список разрешённых не читается (%1)")
                        .arg(allowed.errors.join(QStringLiteral("; ")));
            else if (!allowed.everyone())
                text += QStringLiteral(", принимаются только %1").arg(c.AllowedPeers.simplified());
            traceEvent(text);
        }
        return {};
    }
    closeLink();
    if (UsesRelay(m_runningKind)) {
        m_link->setHost(m_shared.globals.RelayHostName);
        m_link->setPort(m_shared.relayPort);
    } else {
        m_link->setHost(FromAnsi(c.RemoteIP));
        m_link->setPort(quint16(c.RemotePort));
    }
    if (tracing())
        traceEvent(
            QStringLiteral("установка соединения с %1%2")
                .arg(TraceEndpoint(m_link->host(), m_link->port()),
                     UsesRelay(m_runningKind) ? QStringLiteral(" (сервер Mirvo)") : QString()));
    step(linkInput(LinkEvent::Open));
    return {};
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
    closeLink();
    m_listener->close();
    step(linkInput(LinkEvent::Off));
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

void Channel::takeValues(const VcpChannel &values)
{
    const bool traceWas = m_settings.Trace;
    const bool allowedChanged = m_settings.AllowedPeers != values.AllowedPeers;
    const VcpChannel before = std::exchange(m_settings, values);
    tellStoredLine(before);
    if (allowedChanged && m_listener->isListening())
        applyAllowedPeers();
    if (m_settings.Trace == traceWas)
        return;
    applyTrace();
    emit traceChanged(m_settings.Trace);
}

StartResult Channel::restart(const VcpChannel &values)
{
    traceEvent(QStringLiteral("настройки перечитаны: соединения закрыты и открываются заново"));
    closeNetworkSide();
    takeReloaded(values);
    const StartResult result = StartChannel();
    // Out of range, nothing was started: the port of the old values goes too.
    if (result.failure == StartFailure::TcpPort) {
        m_port->Delete();
        publish();
    }
    return result;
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
