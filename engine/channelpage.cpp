// The window's channel page as the channel sees it: what the page shows, made ready here, and
// the page's edits, taken as typed and parsed once (the whole numbers, the Windows-1251 texts,
// and which record field each of the two connection boxes means for the client kind).

#include "engine/channel.h"
#include "engine/errors.h"
#include "engine/linkstatus.h"
#include "engine/peerlistener.h"
#include "engine/wholenumber.h"
#include "platform/ansicodec.h"
#include "platform/virtualport.h"

QString Channel::portPath() const
{
    return m_port->PortCreated() ? m_port->portPath() : m_port->pathForName(m_settings.COMName);
}

ChannelPage Channel::page() const
{
    const VcpChannel &c = m_settings;
    ChannelPage p;
    p.server = IsServer(c);
    p.relay = UsesRelay(c);
    p.comName = c.COMName;
    p.enabled = c.Enabled;
    p.portCreated = m_port->PortCreated();
    p.useNvt = c.UseNVT;
    p.reconnectTimeout = c.ReconnectTimeout;
    p.address = p.relay ? QString::number(uint32_t(c.ConverterSN)) : FromAnsi(c.RemoteIP);
    p.port = p.relay ? FromAnsi(c.MirvoID) : QString::number(c.RemotePort);
    p.status = LinkStatusText(m_session.status);
    p.bytesOut = m_bytesOut;
    p.bytesIn = m_bytesIn;
    p.localPort = QString::number(c.LocalPort);
    p.maxConnection = QString::number(c.MaxConnection);
    p.portPath = portPath();
    p.peers = m_listener->peerRows();
    return p;
}

// A running channel keeps the role and the client kind it started with: the page never starts
// or stops a channel, and a record that differed from what runs would show the user a channel
// that is not there.
void Channel::setMode(ChannelMode mode)
{
    if (m_port->PortCreated() && IsServer(mode) != IsServer(m_runningMode))
        throw LinvarError(QStringLiteral("Канал %1 работает: выключите его, чтобы сменить роль.")
                              .arg(m_settings.COMName));
    m_settings.Mode = mode;
}

void Channel::setClientKind(ClientKind kind)
{
    if (m_port->PortCreated() && !IsServer(m_runningMode) &&
        UsesRelay(kind) != UsesRelay(m_runningKind))
        throw LinvarError(
            QStringLiteral("Канал %1 работает: выключите его, чтобы сменить тип соединения.")
                .arg(m_settings.COMName));
    m_settings.ClientType = kind;
}

void Channel::setAddressField(const QString &text)
{
    if (UsesRelay(m_settings))
        m_settings.ConverterSN = ToWholeNumber(text);
    else
        m_settings.RemoteIP = ToAnsi(text);
}

void Channel::setPortField(const QString &text)
{
    if (UsesRelay(m_settings))
        m_settings.MirvoID = ToAnsi(text);
    else
        m_settings.RemotePort = ToWholeNumber(text);
}

void Channel::setReconnectTimeoutField(const QString &text)
{
    m_settings.ReconnectTimeout = ToWholeNumber(text);
}
