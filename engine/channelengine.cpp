// The engine around the channels: it makes them and the trace writer they share, reaches its
// thread from others (call), loads the settings file, starts the enabled channels at start-up
// and reports what failed, keeps the options, and passes each channel's signals on with the
// channel's index. What a channel does is in Channel (channel.h).

#include "engine/channelengine.h"

#include "engine/errors.h"
#include "engine/settings/channelcopy.h"
#include "engine/trace/channeltrace.h"
#include "engine/trace/tracewriter.h"
#include "platform/autostart.h"
#include "platform/privatefile.h"
#include "platform/secret.h"
#include "platform/settingserror.h"
#include "platform/virtualport.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>

#include <exception>
#include <stdexcept>

ChannelEngine::ChannelEngine(const QString &settingsFile, QObject *parent)
    : QObject(parent), m_settingsFile(settingsFile)
{
    // The writer's reports come from its own thread; each goes to its channel's trace here.
    // The channel's object was made before its first record reached the writer, and stays.
    m_traceWriter = std::make_unique<TraceWriter>(
        [this](int slot, quint64 generation, const QString &message) {
            ChannelTrace *trace = m_channels[size_t(slot)]->trace();
            QMetaObject::invokeMethod(
                trace, [trace, generation, message] { trace->onWriterFailed(generation, message); },
                Qt::QueuedConnection);
        },
        [this](int slot) {
            ChannelTrace *trace = m_channels[size_t(slot)]->trace();
            QMetaObject::invokeMethod(
                trace, [trace] { trace->onWriterDrained(); }, Qt::QueuedConnection);
        });
    // Each channel's trace is its own file, whatever names the channels are given.
    m_shared.traceFileTaken = [this](int index, const QString &path) {
        for (int i = 0; i < m_made; ++i) {
            const ChannelTrace *trace = m_channels[size_t(i)]->trace();
            if (i != index && trace->fileOn() && trace->path() == path)
                return true;
        }
        return false;
    };
    m_shared.tick = new QTimer(this);
    m_shared.tick->setInterval(m_shared.reconnectPeriod);
    connect(m_shared.tick, &QTimer::timeout, this, &ChannelEngine::onTick);
    m_shared.tick->start();
    makeChannels(DefaultChannelCount);
    m_count.store(DefaultChannelCount, std::memory_order_release);
}

void ChannelEngine::onTick()
{
    for (int i = 0; i < channelCount(); ++i)
        channel(i).ChannelTick();
}

void ChannelEngine::makeChannels(int count)
{
    static_assert(MaxChannelCount <= TraceWriter::Slots, "one trace slot per channel");
    for (int i = m_made; i < count; ++i) {
        auto channel = std::make_unique<Channel>(i, m_shared, m_traceWriter.get(), this);
        Channel *c = channel.get();
        connect(c, &Channel::problem, this, &ChannelEngine::problem);
        connect(c, &Channel::journal, this, &ChannelEngine::journal);
        connect(c, &Channel::viewChanged, this, [this, i] { emit viewChanged(i); });
        connect(c, &Channel::countsMoved, this, &ChannelEngine::tellCountsMoved);
        connect(c, &Channel::traceLines, this,
                [this, i](const QStringList &lines) { emit traceLines(i, lines); });
        connect(c, &Channel::traceChanged, this, [this, i](bool on) { emit traceChanged(i, on); });
        if (m_backlogHigh >= 0)
            c->trace()->setBacklogBounds(m_backlogHigh, m_backlogLow);
        m_channels[size_t(i)] = std::move(channel);
    }
    m_made = std::max(m_made, count);
}

ChannelEngine::~ChannelEngine()
{
    // What the traces took reaches their files before the writer ends.
    for (int i = 0; i < m_made; ++i)
        m_channels[size_t(i)]->endTrace();
    m_traceWriter.reset();
    // The channels go before the rest of this object: their notifications must not reach a
    // half-destroyed engine.
    for (int i = 0; i < m_made; ++i)
        m_channels[size_t(i)]->disconnect(this);
    for (auto &c : m_channels)
        c.reset();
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
        throw std::runtime_error("движок каналов недоступен");
    if (error)
        std::rethrow_exception(error);
}

void ChannelEngine::loadSettings()
{
    // The start: what saves killed half-way left behind goes first (never a save under way).
    RemoveStaleTempFiles(m_settingsFile, StaleTempFileAge);
    RemoveStaleTempFiles(SecretKeyPath(m_settingsFile), StaleTempFileAge);
    QStringList problems;
    if (!QFileInfo::exists(m_settingsFile) && !QFileInfo(m_settingsFile).isSymLink()) {
        try {
            WriteFirstSettingsFile(m_settingsFile);
        } catch (const SettingsError &error) {
            problems.append(QString::fromUtf8(error.what()));
        }
    }
    const SettingsRead read = ReadSettings(m_settingsFile);
    problems += read.problems;
    // A start leaves the keys it loaded in the file, each channel's and the options' (a file
    // that could not be read is left as it is).
    if (!read.missingKeys.isEmpty() && read.unreadable.isEmpty()) {
        try {
            MakeSettingsKeys(m_settingsFile, read.missingKeys);
        } catch (const SettingsError &error) {
            problems.append(QString::fromUtf8(error.what()) +
                            QStringLiteral("; the program goes on with what it read"));
        }
    }
    GlobalSettings &globals = m_shared.globals;
    globals = read.globals;
    const int count = globals.ChannelCount;
    makeChannels(count);
    m_count.store(count, std::memory_order_release);
    for (int i = 0; i < count; ++i)
        takeChannel(i, read.channels[size_t(i)]);
    for (int i = 0; i < count; ++i)
        channel(i).publish();
    // A file that cannot be read or written says so once, not once per key.
    problems.removeDuplicates();
    for (const QString &message : std::as_const(problems))
        emit problem(message);
}

void ChannelEngine::takeChannel(int index, const VcpChannel &values)
{
    Channel &c = channel(index);
    if (!m_shared.globals.PortDirectory.isEmpty())
        c.port()->setPortDirectory(m_shared.globals.PortDirectory);
    c.restore(values);
}

void ChannelEngine::loadChannel(int index, QStringList &problems)
{
    takeChannel(index, LoadChannelSettings(index, m_settingsFile,
                                           m_shared.globals.DefaultSecretWord, &problems));
}

QString ChannelEngine::setChannelCount(int count, SaveCount save)
{
    return setCount(count, save, {});
}

QString ChannelEngine::setCount(int count, SaveCount save, std::span<const VcpChannel> records)
{
    if (count < MinChannelCount || count > MaxChannelCount)
        return QStringLiteral("Число каналов должно быть от %1 до %2.")
            .arg(MinChannelCount)
            .arg(MaxChannelCount);
    const int before = channelCount();
    if (count == before)
        return QString();
    if (count < before) {
        // A running channel is never stopped as a side effect of the count.
        QStringList running;
        for (int i = count; i < before; ++i) {
            const Channel &c = channel(i);
            if (c.settings().Enabled || c.port()->PortCreated())
                running.append(c.settings().COMName);
        }
        if (running.size() == 1)
            return QStringLiteral("Канал %1 включен. Выключите его, чтобы уменьшить число "
                                  "каналов.")
                .arg(running.first());
        if (!running.isEmpty())
            return QStringLiteral("Каналы %1 включены. Выключите их, чтобы уменьшить число "
                                  "каналов.")
                .arg(running.join(QStringLiteral(", ")));
        // Idle from now on: no file, no monitor.
        for (int i = count; i < before; ++i)
            channel(i).retire();
        m_count.store(count, std::memory_order_release);
    } else {
        makeChannels(count);
        QStringList problems;
        for (int i = before; i < count; ++i) {
            if (size_t(i) < records.size())
                takeChannel(i, records[size_t(i)]);
            else
                loadChannel(i, problems);
            // Added, not started: the user switches it on.
            channel(i).settings().Enabled = false;
        }
        m_count.store(count, std::memory_order_release);
        for (int i = before; i < count; ++i)
            channel(i).publish();
        problems.removeDuplicates();
        for (const QString &message : std::as_const(problems))
            emit problem(message);
    }
    m_shared.globals.ChannelCount = count;
    try {
        if (save == SaveCount::Yes)
            WriteChannelCount(m_settingsFile, count);
    } catch (const SettingsError &error) {
        emit problem(QString::fromUtf8(error.what()));
    }
    emit channelCountChanged(count);
    return QString();
}

ChannelEngine::StartUpReport ChannelEngine::startEnabledChannels()
{
    StartUpReport report;
    const int count = channelCount();
    for (int i = 0; i < count; ++i)
        report.enabled += channel(i).settings().Enabled ? 1 : 0;
    if (!m_shared.globals.CreateOnStartUp)
        return report;
    for (int i = 0; i < count; ++i) {
        Channel *const c = &channel(i);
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
    }
    return report;
}

bool ChannelEngine::runs(int index) const
{
    const ChannelView v = view(index);
    return v.portCreated && (v.listening || !IsServer(channel(index).runningMode()));
}

ChannelEngine::ReloadReport ChannelEngine::reload()
{
    ReloadReport report;
    const auto tell = [&report](const QString &line) { report.lines << line; };
    // The sections of every channel kept now, also beyond a lowered count: a channel the file
    // still enables is not dropped.
    const SettingsRead read = ReadSettings(m_settingsFile, channelCount());
    report.unreadable = read.exists ? read.unreadable : QStringLiteral("файла нет");
    if (!report.unreadable.isEmpty()) {
        tell(ReloadUnreadableText(m_settingsFile, report.unreadable));
        return report;
    }
    const GlobalSettings &globals = read.globals;
    bool told = false;
    const auto takeCount = [&] {
        const int before = channelCount();
        const QString refusal = setCount(globals.ChannelCount, SaveCount::No, read.channels);
        tell(refusal.isEmpty() ? ReloadChannelCountText(before, globals.ChannelCount) : refusal);
        told = true;
    };
    // More channels before the plan, so that it starts those the file enables.
    if (globals.ChannelCount > channelCount())
        takeCount();
    const size_t count = size_t(channelCount());
    std::vector<VcpChannel> before;
    QList<bool> notRunning;
    for (size_t i = 0; i < count; ++i) {
        before.push_back(channel(int(i)).settings());
        notRunning << (before.back().Enabled && !runs(int(i)));
    }
    const std::span<const VcpChannel> now(read.channels.data(), count);
    for (const QString &problem : read.problems)
        tell(problem);
    const QList<ChannelReload> plan =
        PlanReload(m_shared.globals, before, globals, now,
                   std::span<const bool>(notRunning.constData(), count));
    const QList<StartResult> results = applyReload(globals, now, plan);
    // A restart the channel refused is told by its refusal alone, and a refusal of the very
    // values refused before not again: the file has not changed what runs since.
    QStringList failures;
    for (qsizetype i = 0; i < plan.size(); ++i) {
        const StartResult &result = results.value(i);
        const bool refused = result.failure == StartFailure::NotApplied;
        if (!plan[i].message.isEmpty() && !refused) {
            tell(plan[i].message);
            told = true;
        }
        if (result.ok())
            continue;
        const QString name = refused ? channel(int(i)).settings().COMName : now[size_t(i)].COMName;
        const QString failure = QStringLiteral("%1: %2").arg(name, result.reason);
        report.failures << failure;
        if (!result.repeated)
            failures << failure;
    }
    const bool fewer = globals.ChannelCount < channelCount();
    if (!told && failures.isEmpty() && !fewer)
        tell(ReloadNothingChangedText(m_settingsFile));
    report.lines += failures;
    if (fewer)
        takeCount();
    return report;
}

QList<StartResult> ChannelEngine::applyReload(const GlobalSettings &globals,
                                              std::span<const VcpChannel> channels,
                                              const QList<ChannelReload> &plan)
{
    m_shared.globals = globals;
    // The count is setChannelCount's, which a reload calls on its own.
    m_shared.globals.ChannelCount = channelCount();
    QList<StartResult> results;
    for (int n = 0; n < channelCount(); ++n) {
        Channel *c = &channel(n);
        const size_t i = size_t(n);
        if (i >= channels.size() || qsizetype(i) >= plan.size())
            break;
        const VcpChannel &values = channels[i];
        const ReloadAction action = plan[qsizetype(i)].action;
        // A running port stays where it is; the next one made goes to the new directory.
        const bool starts = action == ReloadAction::Restart || action == ReloadAction::Start;
        if (!globals.PortDirectory.isEmpty() && (starts || !c->port()->PortCreated()))
            c->port()->setPortDirectory(globals.PortDirectory);
        StartResult result;
        switch (action) {
        case ReloadAction::Unchanged:
            c->takeValues(values, plan[qsizetype(i)].takenRunning);
            break;
        case ReloadAction::Restart:
            result = c->restart(values);
            break;
        case ReloadAction::Start:
            result = c->start(values);
            break;
        case ReloadAction::Stop:
            c->stop(values);
            break;
        }
        results << result;
    }
    return results;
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
    for (int i = 0; i < channelCount(); ++i)
        names.append(channel(i).settings().COMName);
    return names;
}

void ChannelEngine::ResetBus()
{
    // The button acts on every port (every channel's), as the port's operation does.
    for (int i = 0; i < channelCount(); ++i)
        channel(i).noteBusReset();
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
        throw LinvarError(
            QStringLiteral("%1: этот файл автозапуска создан не LINVAR и оставлен как "
                           "есть.")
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
    m_shared.tick->setInterval(period);
}

void ChannelEngine::setStalledPeerTimeout(std::chrono::milliseconds timeout)
{
    m_shared.stalledPeerTimeout = timeout;
}

void ChannelEngine::setTlsHandshakeDeadline(std::chrono::milliseconds deadline)
{
    m_shared.tlsHandshakeDeadline = deadline;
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
    m_backlogHigh = high;
    m_backlogLow = low;
    for (int i = 0; i < m_made; ++i)
        m_channels[size_t(i)]->trace()->setBacklogBounds(high, low);
}

QStringList ChannelEngine::switchSeveral(const QList<int> &indexes, bool on)
{
    QStringList failures;
    for (const int index : indexes) {
        if (index < 0 || index >= channelCount())
            continue;
        Channel &c = channel(index);
        if (!on) {
            if (c.settings().Enabled || c.port()->PortCreated())
                c.switchOff(m_settingsFile);
            continue;
        }
        if (c.settings().Enabled && runs(index))
            continue;
        const StartResult result = c.switchOn({}, m_settingsFile);
        if (!result.ok())
            failures << QStringLiteral("%1: %2").arg(c.settings().COMName, result.reason);
    }
    return failures;
}

QStringList ChannelEngine::copySettings(int from, const QList<int> &targets)
{
    QStringList failures;
    if (from < 0 || from >= channelCount())
        return failures;
    const VcpChannel source = channel(from).settings();
    for (const int index : targets) {
        if (index < 0 || index >= channelCount() || index == from)
            continue;
        Channel &c = channel(index);
        const VcpChannel copied = CopiedSettings(source, c.settings());
        if (c.port()->PortCreated()) {
            const StartResult result = c.restart(copied);
            if (!result.ok())
                failures << QStringLiteral("%1: %2").arg(c.settings().COMName, result.reason);
        } else {
            c.takeValues(copied, {});
            c.publish();
        }
        c.save(m_settingsFile);
    }
    return failures;
}

QString ChannelEngine::addChannels(int count, const QString &firstName, int firstLocalPort)
{
    const int before = channelCount();
    if (count < 1 || before + count > MaxChannelCount)
        return QStringLiteral("Можно добавить от 1 до %1 каналов.").arg(MaxChannelCount - before);
    if (firstLocalPort < 1 || firstLocalPort + count - 1 > 65535)
        return QStringLiteral("Локальные порты %1..%2 вне пределов 1..65535.")
            .arg(firstLocalPort)
            .arg(firstLocalPort + count - 1);
    const QStringList names = RangeNames(CutComName(firstName.trimmed()), count);
    if (names.size() != count)
        return QStringLiteral("Укажите имя первого порта.");
    const QStringList taken = portNames();
    for (const QString &name : names) {
        if (CutComName(name) != name)
            return QStringLiteral("Имя %1 длиннее допустимого.").arg(name);
        if (taken.contains(name, Qt::CaseInsensitive))
            return QStringLiteral("Имя %1 уже занято другим каналом.").arg(name);
    }
    std::vector<VcpChannel> records;
    for (int i = 0; i < before + count; ++i) {
        if (i < before) {
            records.push_back(channel(i).settings());
            continue;
        }
        VcpChannel record = DefaultChannelSettings(i, m_shared.globals.DefaultSecretWord);
        record.COMName = names[i - before];
        record.LocalPort = firstLocalPort + (i - before);
        records.push_back(record);
    }
    if (const QString refusal = setCount(before + count, SaveCount::Yes, records);
        !refusal.isEmpty())
        return refusal;
    for (int i = before; i < before + count; ++i)
        channel(i).save(m_settingsFile);
    return QString();
}

void ChannelEngine::exportChannels(const QList<int> &indexes, const QString &file)
{
    std::vector<std::pair<int, VcpChannel>> channels;
    for (const int index : indexes) {
        if (index >= 0 && index < channelCount())
            channels.emplace_back(index, channel(index).settings());
    }
    ExportChannelSettings(channels, file);
}

QStringList ChannelEngine::importChannels(const QString &file)
{
    const ChannelExport read = ReadChannelExport(file, m_shared.globals.DefaultSecretWord);
    if (!read.unreadable.isEmpty())
        throw LinvarError(QStringLiteral("%1 не прочитан: %2").arg(file, read.unreadable));
    if (read.channels.empty())
        throw LinvarError(QStringLiteral("%1: в файле нет настроек каналов").arg(file));
    QStringList lines;
    int highest = 0;
    for (const auto &[index, record] : read.channels)
        highest = std::max(highest, index + 1);
    if (highest > channelCount()) {
        if (const QString refusal = setCount(highest, SaveCount::Yes, {}); !refusal.isEmpty())
            throw LinvarError(refusal);
    }
    QStringList taken;
    QStringList failures;
    for (const auto &[index, values] : read.channels) {
        Channel &c = channel(index);
        VcpChannel record = values;
        record.MirvoID = c.settings().MirvoID;
        record.Enabled = c.settings().Enabled;
        if (c.port()->PortCreated()) {
            const StartResult result = c.restart(record);
            if (!result.ok())
                failures << QStringLiteral("%1: %2").arg(record.COMName, result.reason);
        } else {
            c.takeValues(record, {});
            c.publish();
        }
        c.save(m_settingsFile);
        taken << record.COMName;
    }
    lines << QStringLiteral("Из %1 взяты настройки каналов %2; секретные слова в файле не "
                            "хранятся, у каждого канала осталось своё.")
                 .arg(file, taken.join(QStringLiteral(", ")));
    return lines + read.problems + failures;
}
