// The engine around the channels: it makes them and the trace writer they share, reaches its
// thread from others (call), loads the settings file, starts the enabled channels at start-up
// and reports what failed, keeps the options, and passes each channel's signals on with the
// channel's index. What a channel does is in Channel (channel.h).

#include "engine/channelengine.h"

#include "engine/channeltrace.h"
#include "engine/errors.h"
#include "engine/tracewriter.h"
#include "platform/autostart.h"
#include "platform/settingserror.h"
#include "platform/virtualport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <exception>
#include <stdexcept>

ChannelEngine::ChannelEngine(const QString &settingsFile, QObject *parent)
    : QObject(parent), m_settingsFile(settingsFile)
{
    // The writer's reports come from its own thread; each goes to its channel's trace here.
    m_traceWriter = std::make_unique<TraceWriter>(
        [this](int slot, quint64 generation, const QString &message) {
            ChannelTrace *trace = channel(slot).trace();
            QMetaObject::invokeMethod(
                trace, [trace, generation, message] { trace->onWriterFailed(generation, message); },
                Qt::QueuedConnection);
        },
        [this](int slot) {
            ChannelTrace *trace = channel(slot).trace();
            QMetaObject::invokeMethod(
                trace, [trace] { trace->onWriterDrained(); }, Qt::QueuedConnection);
        });
    for (int i = 0; i < DefaultChannelCount; ++i) {
        auto channel = std::make_unique<Channel>(i, m_shared, m_traceWriter.get(), this);
        Channel *c = channel.get();
        connect(c, &Channel::problem, this, &ChannelEngine::problem);
        connect(c, &Channel::viewChanged, this, [this, i] { emit viewChanged(i); });
        connect(c, &Channel::countsMoved, this, &ChannelEngine::tellCountsMoved);
        connect(c, &Channel::traceLines, this,
                [this, i](const QStringList &lines) { emit traceLines(i, lines); });
        connect(c, &Channel::traceChanged, this, [this, i](bool on) { emit traceChanged(i, on); });
        m_channels.push_back(std::move(channel));
    }
}

ChannelEngine::~ChannelEngine()
{
    // What the traces took reaches their files before the writer ends.
    for (const auto &c : m_channels)
        c->endTrace();
    m_traceWriter.reset();
    // The channels go before the rest of this object: their notifications must not reach a
    // half-destroyed engine.
    for (const auto &c : m_channels)
        c->disconnect(this);
    m_channels.clear();
}

void RunBlocking(QObject *target, const std::function<void()> &job)
{
    std::exception_ptr error;
    const bool sent = QMetaObject::invokeMethod(
        target,
        [&job, &error] {
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (!sent)
        throw std::runtime_error("the channel engine cannot be reached");
    if (error)
        std::rethrow_exception(error);
}

void ChannelEngine::loadSettings()
{
    QStringList problems;
    if (!QFileInfo::exists(m_settingsFile) && !QFileInfo(m_settingsFile).isSymLink()) {
        try {
            WriteFirstSettingsFile(m_settingsFile);
        } catch (const SettingsError &error) {
            problems.append(QString::fromUtf8(error.what()));
        }
    }
    // Our own values first: the channels need the secret word and the port directory.
    GlobalSettings &globals = m_shared.globals;
    globals = GlobalSettings{};
    LoadOwnGlobals(globals, m_settingsFile, &problems);
    for (const auto &c : m_channels) {
        if (!globals.PortDirectory.isEmpty())
            c->port()->setPortDirectory(globals.PortDirectory);
        c->restore(
            LoadChannelSettings(c->index(), m_settingsFile, globals.DefaultSecretWord, &problems));
    }
    LoadGlobalOptions(globals, m_settingsFile, &problems);
    for (const auto &c : m_channels)
        c->publish();
    // A file that cannot be read or written says so once, not once per key.
    problems.removeDuplicates();
    for (const QString &message : std::as_const(problems))
        emit problem(message);
}

ChannelEngine::StartUpReport ChannelEngine::startEnabledChannels(AfterFailure afterFailure)
{
    StartUpReport report;
    for (const auto &c : m_channels)
        report.enabled += c->settings().Enabled ? 1 : 0;
    if (!m_shared.globals.CreateOnStartUp)
        return report;
    for (const auto &c : m_channels) {
        if (!c->settings().Enabled)
            continue;
        const StartResult result = c->StartChannel();
        if (result.ok()) {
            ++report.started;
            continue;
        }
        const QString failure = QStringLiteral("%1: %2").arg(c->settings().COMName, result.reason);
        report.failures.append(failure);
        emit problem(failure);
        // A missing port stops nothing; a network side that failed stops the window's start-up.
        if (result.failure != StartFailure::NoPort && afterFailure == AfterFailure::Stop)
            break;
    }
    return report;
}

QStringList ChannelEngine::applyReload(const GlobalSettings &globals,
                                       std::span<const VcpChannel> channels,
                                       const QList<ChannelReload> &plan)
{
    m_shared.globals = globals;
    QStringList failures;
    for (const auto &c : m_channels) {
        const size_t i = size_t(c->index());
        if (i >= channels.size() || qsizetype(i) >= plan.size())
            continue;
        const VcpChannel &values = channels[i];
        const ReloadAction action = plan[qsizetype(i)].action;
        // A running port stays where it is; the next one made goes to the new directory.
        const bool starts = action == ReloadAction::Restart || action == ReloadAction::Start;
        if (!globals.PortDirectory.isEmpty() && (starts || !c->port()->PortCreated()))
            c->port()->setPortDirectory(globals.PortDirectory);
        StartResult result;
        switch (action) {
        case ReloadAction::Unchanged:
            c->takeValues(values);
            break;
        case ReloadAction::Restart:
            result = c->restart(values);
            break;
        case ReloadAction::Start:
            c->restore(values);
            result = c->StartChannel();
            break;
        case ReloadAction::Stop:
            c->stop(values);
            break;
        }
        if (!result.ok())
            failures << QStringLiteral("%1: %2").arg(values.COMName, result.reason);
    }
    return failures;
}

StartResult ChannelEngine::switchOn(int index, const PageFields &fields)
{
    return channel(index).switchOn(fields, m_settingsFile);
}

void ChannelEngine::switchOff(int index)
{
    channel(index).switchOff(m_settingsFile);
}

QStringList ChannelEngine::portNames() const
{
    QStringList names;
    for (const auto &c : m_channels)
        names.append(c->settings().COMName);
    return names;
}

void ChannelEngine::ResetBus()
{
    // The button acts on every port (every channel's), as the port's operation does.
    for (const auto &c : m_channels)
        c->noteBusReset();
    VirtualPort::ResetBus();
}

void ChannelEngine::setOption(const QString &name, bool value)
{
    GlobalSettings &globals = m_shared.globals;
    if (name == QLatin1String("CreateOnStartUp"))
        globals.CreateOnStartUp = value;
    else if (name == QLatin1String("AutoRun"))
        globals.AutoRun = value;
    else if (name == QLatin1String("Minimize"))
        globals.Minimize = value;
    WriteGlobalOption(m_settingsFile, name, value);
    if (name != QLatin1String("AutoRun"))
        return;
    // The session starts the program through its autostart entry; one that is not ours is
    // left alone and said so.
    const QString entry = AutostartEntryPath();
    const AutostartResult result =
        value ? WriteAutostartEntry(entry, QCoreApplication::applicationFilePath())
              : RemoveAutostartEntry(entry);
    if (result == AutostartResult::Foreign)
        throw LinvarError(QStringLiteral("%1: this autostart entry was not made by LINVAR and is "
                                         "left as it is.")
                              .arg(entry));
}

void ChannelEngine::setRelayHostName(const QString &host)
{
    m_shared.globals.RelayHostName = host;
    WriteRelayHostName(m_settingsFile, host);
}

void ChannelEngine::setReconnectPeriod(std::chrono::milliseconds period)
{
    m_shared.reconnectPeriod = period;
    for (const auto &c : m_channels)
        c->applyReconnectPeriod();
}

void ChannelEngine::setStalledPeerTimeout(std::chrono::milliseconds timeout)
{
    m_shared.stalledPeerTimeout = timeout;
}

void ChannelEngine::tellCountsMoved()
{
    if (m_shared.countsWatched.exchange(false, std::memory_order_relaxed))
        emit countsChanged();
}

void ChannelEngine::setTraceFileBound(qint64 bytes)
{
    m_traceWriter->setFileBound(bytes);
}

void ChannelEngine::setTraceBacklogBounds(qint64 high, qint64 low)
{
    for (const auto &c : m_channels)
        c->trace()->setBacklogBounds(high, low);
}
