/*
 * Compares the settings the channels run with to newly read ones and decides, index by index, what
 * each channel must do; it also checks whether one record can be started at all and words the
 * messages for both. PlanReload collects the differing values through changedValues, then asks
 * takenRunning whether a running channel can take them all. Both the comparison and the check go
 * by the rows of ChannelValues that match the channel's role. Nothing is started or stopped here:
 * the caller gets a plan or a reason and acts on it.
 */
#include "engine/settings/reloadplan.h"

#include <algorithm>
#include <utility>
#include <variant>

namespace
{

// IsServer is asked before UsesRelay, so a server has the server role whatever its client type
// says.
unsigned roleOf(const VcpChannel &c)
{
    if (IsServer(c))
        return UsedByServer;
    return UsesRelay(c) ? UsedByRelay : UsedByDirect;
}

bool differs(const ChannelValue &v, const VcpChannel &before, const VcpChannel &after)
{
    // A value that must be read and now is (or no longer is) changes what a start may do.
    const QString name = QLatin1StringView(v.name);
    // Only the presence of the name in Unread counts: another error text for a value that is still
    // unread is no change.
    if (v.mustBeRead && before.Unread.contains(name) != after.Unread.contains(name))
        return true;
    // A row with a comparison of its own replaces the plain one below, which compares the field
    // that the row's member pointer selects.
    if (v.differs)
        return v.differs(before, after);
    return std::visit([&](auto member) { return before.*member != after.*member; }, v.member);
}

// The values of the channel's role that differ, and the global values it runs with.
QStringList changedValues(const GlobalSettings &oldGlobals, const VcpChannel &before,
                          const GlobalSettings &newGlobals, const VcpChannel &after)
{
    QStringList changed;
    // The stored values in the order of the settings file; Enabled and Trace (OwnRule) have
    // their own rules.
    const unsigned role = roleOf(before) | roleOf(after);
    // role joins the roles before and after, so a channel that turns from direct client to relay
    // client is compared on the values of both.
    for (const ChannelValue &value : ChannelValues) {
        if ((value.use & role) && differs(value, before, after))
            changed << QString::fromLatin1(value.name);
    }
    // A name with '/' is the link's path itself; any other lives in the port directory.
    if (oldGlobals.PortDirectory != newGlobals.PortDirectory &&
        !(before.COMName.contains(u'/') && after.COMName.contains(u'/')))
        changed << QStringLiteral("PortDirectory");
    // The relay host matters when either record is a relay client; for servers and direct clients
    // a new host is no change.
    if ((role & UsedByRelay) && oldGlobals.RelayHostName != newGlobals.RelayHostName)
        changed << QStringLiteral("RelayHostName");
    return changed;
}

// True when a running channel takes every one of the changed values as it runs (none of them
// a global value).
bool takenRunning(const QStringList &changed)
{
    // An empty list gives true here, so PlanReload tests for changes before it relies on the
    // answer.
    return std::all_of(changed.begin(), changed.end(), [](const QString &name) {
        return std::any_of(std::begin(ChannelValues), std::end(ChannelValues),
                           [&name](const ChannelValue &v) {
                               return v.takenRunning && name == QLatin1StringView(v.name);
                           });
    });
}

} // namespace

QList<ChannelReload> PlanReload(const GlobalSettings &oldGlobals,
                                std::span<const VcpChannel> oldChannels,
                                const GlobalSettings &newGlobals,
                                std::span<const VcpChannel> newChannels,
                                std::span<const bool> notRunning)
{
    // The longer list sets the length, so removed channels get a step too: with 3 old and 2 new
    // records, index 2 has only a before and becomes Stop if it was enabled.
    const size_t count = std::max(oldChannels.size(), newChannels.size());
    QList<ChannelReload> plan;
    plan.reserve(qsizetype(count));
    for (size_t i = 0; i < count; ++i) {
        // Records are paired by position and not by port name: another name at the same index is a
        // changed value of the same channel.
        const VcpChannel *before = i < oldChannels.size() ? &oldChannels[i] : nullptr;
        const VcpChannel *after = i < newChannels.size() ? &newChannels[i] : nullptr;
        const bool wasOn = before && before->Enabled;
        const bool isOn = after && after->Enabled;
        // A channel enabled in neither list passes through all the branches and keeps the
        // defaults, Unchanged with an empty message.
        ChannelReload step;
        if (!wasOn && isOn) {
            step.action = ReloadAction::Start;
            step.message = after->COMName + QStringLiteral(": канал включен, запускается");
        } else if (wasOn && !isOn) {
            step.action = ReloadAction::Stop;
            step.message = before->COMName + QStringLiteral(": канал выключен, останавливается");
        } else if (wasOn && isOn) {
            step.changed = changedValues(oldGlobals, *before, newGlobals, *after);
            // One value that cannot be taken running is enough for a restart, and changed then
            // names all the values that differ, including those that could have been taken.
            if (!step.changed.isEmpty() && !takenRunning(step.changed)) {
                step.action = ReloadAction::Restart;
                // A renamed channel is told by both names, as in "COM7 (прежде COM6)".
                const QString name =
                    before->COMName == after->COMName
                        ? after->COMName
                        : QStringLiteral("%1 (прежде %2)").arg(after->COMName, before->COMName);
                step.message = QStringLiteral("%1: изменено %2, канал перезапускается")
                                   .arg(name, step.changed.join(QStringLiteral(", ")));
            } else if (i < notRunning.size() && notRunning[i]) {
                // Its start takes whatever values it could have taken running.
                step.changed.clear();
                // Reached only when nothing asks for a restart: a failed channel with such a
                // change has already become Restart above. An index past the end of notRunning
                // counts as running.
                step.action = ReloadAction::Start;
                step.message = after->COMName + QStringLiteral(": канал не работал, запускается");
            } else if (!step.changed.isEmpty()) {
                // The names move from changed to takenRunning, which leaves changed empty for an
                // Unchanged step.
                step.takenRunning = std::exchange(step.changed, {});
                step.message =
                    QStringLiteral("%1: изменено %2, применяется без перезапуска")
                        .arg(after->COMName, step.takenRunning.join(QStringLiteral(", ")));
                // Taken with the record, as Trace is: both may change at once.
                step.traceSwitched = before->Trace != after->Trace;
                if (step.traceSwitched)
                    step.message += after->Trace ? QStringLiteral("; трассировка включена")
                                                 : QStringLiteral("; трассировка выключена");
            } else if (before->Trace != after->Trace) {
                step.traceSwitched = true;
                step.message =
                    after->COMName + (after->Trace ? QStringLiteral(": трассировка включена")
                                                   : QStringLiteral(": трассировка выключена"));
            }
        }
        // Every index adds a step, Unchanged ones too, so a position in the plan is the channel's
        // index.
        plan << step;
    }
    return plan;
}

// The checks run in a fixed order (unread values, port, TLS, port name) and the first failure is
// returned, so a record with several faults reports them one at a time.
std::optional<UnusableValue> FindUnusableValue(const VcpChannel &c)
{
    // The value is named through its member pointer, so the name comes from ValueNameText and not
    // from a second spelling here.
    const auto outOfRange = [](int32_t port, int32_t VcpChannel::*member, const QString &what) {
        return port >= 1 && port <= 65535
                   ? std::nullopt
                   : std::optional<UnusableValue>(
                         {ValueNameText(member),
                          QStringLiteral("%1 %2 вне допустимого диапазона 1..65535")
                              .arg(what)
                              .arg(port)});
    };
    const unsigned role = roleOf(c);
    // Goes before the range checks because a value that could not be read holds its default, which
    // may well pass them.
    for (const ChannelValue &v : ChannelValues) {
        const QString name = QLatin1StringView(v.name);
        if (v.mustBeRead && (v.use & role) && c.Unread.contains(name))
            return UnusableValue{name, UnreadValueText(name, c.Unread.value(name))};
    }
    // A relay client has neither port checked, as it runs with the converter's number and not with
    // a TCP port of its own record.
    if (IsServer(c)) {
        if (auto bad =
                outOfRange(c.LocalPort, &VcpChannel::LocalPort, QStringLiteral("Локальный порт")))
            return bad;
    } else if (!UsesRelay(c)) {
        if (auto bad = outOfRange(c.RemotePort, &VcpChannel::RemotePort,
                                  QStringLiteral("Порт конвертера")))
            return bad;
    }
    if (UsesTls(c)) {
        // Asked before TlsValuesProblem, so a relay client is told that TLS cannot be used at all
        // and not that some certificate value is lacking.
        if (!IsServer(c) && UsesRelay(c))
            return UnusableValue{
                QStringLiteral("TLS"),
                QStringLiteral("TLS не работает через сервер Mirvo (он ведёт разговор строками "
                               "CONN открытым текстом): выключите TLS или подключайтесь к "
                               "конвертеру напрямую")};
        if (auto bad =
                TlsValuesProblem(TlsValuesOf(c), IsServer(c) ? TlsRole::Server : TlsRole::Client))
            return UnusableValue{bad->setting, bad->reason};
    }
    // The part after the last '/' is what names the link: "/tmp/p9" gives "p9", "COM6" gives
    // itself and "/tmp/" gives an empty text, which is refused.
    const QString leaf = c.COMName.section(u'/', -1);
    if (leaf.isEmpty() || leaf == QLatin1String(".") || leaf == QLatin1String(".."))
        return UnusableValue{ValueNameText(&VcpChannel::COMName),
                             QStringLiteral("недопустимое имя порта \"%1\"").arg(c.COMName)};
    return std::nullopt;
}

QString UnreadValueText(const QString &name, const QString &why)
{
    // Both texts go in with one arg call, so a "%1" or "%2" inside the error text stays as it is
    // and is not filled in.
    return QStringLiteral("значение %1 не прочитано из файла настроек, а со значением по "
                          "умолчанию канал не запускается (%2)")
        .arg(name, why);
}

QString ReloadUnreadableText(const QString &file, const QString &reason)
{
    return QStringLiteral("файл настроек %1 не прочитан (%2): каналы работают как прежде")
        .arg(file, reason);
}

QString ReloadNothingChangedText(const QString &file)
{
    return QStringLiteral("файл настроек %1 перечитан: изменений нет").arg(file);
}

QString ReloadChannelCountText(int before, int after)
{
    // The new count fills %1 and the old one %2, the reverse of the parameter order: before 2 and
    // after 5 give "теперь 5 (было 2)".
    return QStringLiteral("число каналов теперь %1 (было %2)").arg(after).arg(before);
}
