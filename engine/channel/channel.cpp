// One channel's parts joined: its port, its client and server sides and its trace capture
// made and the port's notifications led to its handlers, and the trace hooks, what the channel
// captures of itself for its trace file and monitor. The handlers themselves live by story
// beside this file (see channel.h).

#include "engine/channel/channel.h"

#include "engine/channel/clientside.h"
#include "engine/channel/serverside.h"
#include "engine/net/clientlink.h"
#include "engine/net/peerlistener.h"
#include "engine/protocol/linkstatus.h"
#include "engine/protocol/rfc2217.h"
#include "engine/trace/channeltrace.h"
#include "engine/trace/trace.h"
#include "platform/ansicodec.h"
#include "platform/privatefile.h"
#include "platform/virtualport.h"

#include <QDateTime>

#include <cstdlib>

namespace
{

// Where the trace of a channel with this port name goes. shared: another channel's trace
// writes that file now (the same name, or one that differs only in a "/"): this channel's own
// file then carries its number.
QString TraceFilePath(const QString &comName, int index, bool shared = false)
{
    QString name = comName;
    for (QChar &ch : name) {
        if (ch == u'/' || ch.unicode() < 0x20)
            ch = u'_';
    }
    if (name.isEmpty())
        name = QStringLiteral("VCP%1").arg(index + 1);
    else if (shared)
        name += QStringLiteral("-VCP%1").arg(index + 1);
    return UserStateDirectory() + QStringLiteral("/linvar/trace-") + name + QStringLiteral(".log");
}

} // namespace

Channel::Channel(int index, ChannelShared &shared, TraceWriter *writer, QObject *parent)
    : QObject(parent), m_index(index), m_shared(shared)
{
    m_port = new VirtualPort(this);
    m_client = new ClientSide(*this);
    m_server = new ServerSide(*this);
    m_trace = new ChannelTrace(index, writer, this);
    wire();
}

Channel::~Channel()
{
    // The parts go with this object; their notifications must not reach a half-destroyed one.
    m_port->disconnect(this);
    m_port->setRxCharHandler(nullptr);
    m_port->setOrderedLineWanted(nullptr);
    m_trace->disconnect(this);
}

ClientLink *Channel::link() const
{
    return m_client->link();
}

PeerListener *Channel::listener() const
{
    return m_server->listener();
}

LinkStatus Channel::status() const
{
    return m_client->status();
}

ChannelSide &Channel::side() const
{
    if (IsServer(m_runningMode))
        return *m_server;
    return *m_client;
}

void Channel::wirePort()
{
    // The byte path's two entry points are plain calls, not signal connections (see
    // VirtualPort::setRxCharHandler).
    m_port->setRxCharHandler([this](int count) { ChannelRxChar(count); });
    // The far end hears of a change in its place among the bytes only where frames tell it.
    m_port->setOrderedLineWanted([this] { return m_settings.UseNVT; });
    connect(m_port, &VirtualPort::lineChanged, this, &Channel::ChannelLineChange);
    connect(m_port, &VirtualPort::flushed, this, &Channel::ChannelFlush);
    connect(m_port, &VirtualPort::writeDrained, this, [this] { resumeToPort(); });
    connect(m_port, &VirtualPort::programOpened, this,
            [this] { traceEvent(QStringLiteral("локальная программа открыла порт")); });
    connect(m_port, &VirtualPort::programClosed, this,
            [this] { traceEvent(QStringLiteral("локальная программа закрыла порт")); });
    connect(m_port, &VirtualPort::orderLost, this, [this](const QString &why) {
        const QString event =
            QStringLiteral("порядок смены линии среди байтов не соблюдается: ") + why;
        traceEvent(event);
        emit journal(m_settings.COMName + QStringLiteral(": ") + event);
    });
}

void Channel::replacePort(VirtualPort *port)
{
    m_port->disconnect(this);
    m_port->setRxCharHandler(nullptr);
    m_port->Delete();
    // Not from inside the old port's own notification: a reload runs from the event loop.
    delete m_port;
    m_port = port;
    wirePort();
}

void Channel::wire()
{
    wirePort();

    connect(m_trace, &ChannelTrace::lines, this, &Channel::traceLines);
    connect(m_trace, &ChannelTrace::fileFailed, this, [this](const QString &message) {
        // Off for this run; the settings file keeps the user's choice for the next one.
        m_settings.Trace = false;
        emit problem(
            QStringLiteral("%1: запись трассировки остановлена (канал работает дальше): %2")
                .arg(m_settings.COMName, message));
        emit traceChanged(false);
    });
    connect(m_trace, &ChannelTrace::roomAgain, this, [this] {
        resumeFromPort();
        resumeToPort();
    });
}

void Channel::ChannelTick()
{
    // Both sides: a side the channel no longer runs has nothing to do but may still tell a
    // refusal held back.
    m_client->tick();
    m_server->tick();
    publish();
}

// ---- trace hooks ----

bool Channel::tracing() const
{
    return m_trace->capturing();
}

void Channel::traceEvent(const QString &text)
{
    if (m_trace->capturing())
        m_trace->addEvent(text);
}

void Channel::traceFrameSent(const LineFrame &frame, const QString &to)
{
    if (tracing())
        traceEvent(QStringLiteral("%1 %2 отправлен%3")
                       .arg(QLatin1String(frame.name))
                       .arg(frame.value)
                       .arg(to));
}

QString Channel::traceFile() const
{
    return m_trace->fileOn() ? m_trace->path() : ownTraceFile();
}

QString Channel::ownTraceFile() const
{
    const QString path = TraceFilePath(m_settings.COMName, m_index);
    const bool shared = m_shared.traceFileTaken && m_shared.traceFileTaken(m_index, path);
    return shared ? TraceFilePath(m_settings.COMName, m_index, true) : path;
}

QString Channel::traceStartText() const
{
    const VcpChannel &c = m_settings;
    QString role;
    if (IsServer(c))
        role = QStringLiteral("сервер на порту %1, подключений не более %2")
                   .arg(c.LocalPort)
                   .arg(c.MaxConnection);
    else if (UsesRelay(c))
        role = QStringLiteral("клиент конвертера %1 через сервер Mirvo %2")
                   .arg(uint32_t(c.ConverterSN))
                   .arg(TraceEndpoint(m_shared.globals.RelayHostName, m_shared.relayPort));
    else
        role = QStringLiteral("клиент конвертера %1")
                   .arg(TraceEndpoint(FromAnsi(c.RemoteIP), quint16(c.RemotePort)));
    const int offset = QDateTime::currentDateTime().offsetFromUtc() / 60;
    const QString zone = QStringLiteral("UTC%1%2:%3")
                             .arg(QChar(offset < 0 ? u'-' : u'+'))
                             .arg(std::abs(offset) / 60, 2, 10, QLatin1Char('0'))
                             .arg(std::abs(offset) % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("трассировка %1 (VCP[%2]) начата: %3, NVT %4, %5; время местное, %6")
        .arg(c.COMName)
        .arg(m_index + 1)
        .arg(role, c.UseNVT ? QStringLiteral("включен") : QStringLiteral("выключен"),
             m_port->PortCreated() ? QStringLiteral("порт ") + m_port->portPath()
                                   : QStringLiteral("не запущен"),
             zone);
}

void Channel::applyTrace()
{
    if (!m_settings.Trace) {
        if (m_trace->fileOn()) {
            m_trace->addEvent(QStringLiteral("трассировка остановлена"));
            m_trace->stopFile();
        }
    } else {
        const QString path = m_trace->path() == TraceFilePath(m_settings.COMName, m_index, true)
                                 ? m_trace->path() // stays with the file it has
                                 : ownTraceFile();
        if (m_trace->path() != path) {
            if (m_trace->fileOn())
                m_trace->addEvent(QStringLiteral("трассировка продолжается в %1").arg(path));
            m_trace->startFile(path);
            m_trace->addEvent(traceStartText());
        }
    }
}

void Channel::setTrace(bool on, const QString &settingsFile)
{
    m_settings.Trace = on;
    applyTrace();
    save(settingsFile);
    emit traceChanged(on);
}

void Channel::setTraceWatched(bool watched)
{
    m_trace->setWatched(watched);
}

void Channel::endTrace()
{
    if (m_trace->fileOn())
        m_trace->addEvent(QStringLiteral("LINVAR завершает работу"));
    m_trace->handOver();
}

void Channel::retire()
{
    if (m_trace->fileOn()) {
        m_trace->addEvent(QStringLiteral("трассировка остановлена"));
        m_trace->stopFile();
    }
    setTraceWatched(false);
}
