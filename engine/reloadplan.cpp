/*
 * Compares the settings the channels run with to those just read and decides for each channel
 * index whether it is left as it is, restarted, started or stopped. PlanReload() pairs the two
 * lists by index and looks first at Enabled; for a channel enabled on both sides changedValues()
 * goes through kCompared, filtered by the roles that roleOf() finds. Nothing is carried out here:
 * the result is a list of actions with the text to show, and the Reload...Text functions give the
 * lines that concern the file as a whole.
 */
#include "engine/reloadplan.h"

#include <functional>

namespace
{

// Which roles use a value: a channel runs with the values of its own role only.
enum Use : unsigned {
    // Bits, so that one row of kCompared can name several roles and two roles can be joined in one
    // mask.
    Server = 1,
    Direct = 2,
    Relay = 4,
    Every = Server | Direct | Relay,
};

struct Compared {
    const char *name;
    unsigned use;
    std::function<bool(const VcpChannel &, const VcpChannel &)> differs;
};

// Builds the plain != test for a member; values that need a rule of their own have a lambda in the
// table.
template <typename T> auto field(T VcpChannel::*member)
{
    return [member](const VcpChannel &a, const VcpChannel &b) { return a.*member != b.*member; };
}

// The stored values in the order of the settings file; Enabled and Trace have their own rules.
const Compared kCompared[] = {
    {"COMName", Every, field(&VcpChannel::COMName)},
    {"Mode", Every,
     [](const VcpChannel &a, const VcpChannel &b) { return IsServer(a) != IsServer(b); }},
    {"UseNVT", Every, field(&VcpChannel::UseNVT)},
    {"ClientType", Direct | Relay,
     [](const VcpChannel &a, const VcpChannel &b) {
         return UsesRelay(a) != UsesRelay(b) || a.ClientType != b.ClientType;
     }},
    {"ReconnectTimeout", Direct | Relay, field(&VcpChannel::ReconnectTimeout)},
    {"RemoteIP", Direct, field(&VcpChannel::RemoteIP)},
    {"RemotePort", Direct, field(&VcpChannel::RemotePort)},
    {"ConverterSN", Relay, field(&VcpChannel::ConverterSN)},
    {"MirvoID", Relay, field(&VcpChannel::MirvoID)},
    {"LocalPort", Server, field(&VcpChannel::LocalPort)},
    {"MaxConnection", Server, field(&VcpChannel::MaxConnection)},
};

unsigned roleOf(const VcpChannel &c)
{
    // Server is tested first, so the relay question is put only for a client.
    if (IsServer(c))
        return Server;
    return UsesRelay(c) ? Relay : Direct;
}

// The values of the channel's role that differ, and the global values it runs with.
QStringList changedValues(const GlobalSettings &oldGlobals, const VcpChannel &before,
                          const GlobalSettings &newGlobals, const VcpChannel &after)
{
    QStringList changed;
    // Both roles count, so a channel that turns from server to direct client is compared on
    // LocalPort as well as on RemoteIP.
    const unsigned role = roleOf(before) | roleOf(after);
    for (const Compared &value : kCompared) {
        if ((value.use & role) && value.differs(before, after))
            changed << QString::fromLatin1(value.name);
    }
    // A name with '/' is the link's path itself; any other lives in the port directory.
    if (oldGlobals.PortDirectory != newGlobals.PortDirectory &&
        !(before.COMName.contains(u'/') && after.COMName.contains(u'/')))
        changed << QStringLiteral("PortDirectory");
    // A global value, so one change here restarts each enabled channel that had or now has the
    // relay role.
    if ((role & Relay) && oldGlobals.RelayHostName != newGlobals.RelayHostName)
        changed << QStringLiteral("RelayHostName");
    return changed;
}

} // namespace

QList<ChannelReload> PlanReload(const GlobalSettings &oldGlobals,
                                std::span<const VcpChannel> oldChannels,
                                const GlobalSettings &newGlobals,
                                std::span<const VcpChannel> newChannels,
                                std::span<const bool> notRunning)
{
    // The longer list sets the range: with 3 old channels and 2 new ones, index 2 has no after and
    // is stopped if it was enabled.
    const size_t count = std::max(oldChannels.size(), newChannels.size());
    QList<ChannelReload> plan;
    plan.reserve(qsizetype(count));
    for (size_t i = 0; i < count; ++i) {
        const VcpChannel *before = i < oldChannels.size() ? &oldChannels[i] : nullptr;
        const VcpChannel *after = i < newChannels.size() ? &newChannels[i] : nullptr;
        const bool wasOn = before && before->Enabled;
        const bool isOn = after && after->Enabled;
        ChannelReload step;
        if (!wasOn && isOn) {
            step.action = ReloadAction::Start;
            step.message = after->COMName + QStringLiteral(": канал включен, запускается");
        } else if (wasOn && !isOn) {
            step.action = ReloadAction::Stop;
            step.message = before->COMName + QStringLiteral(": канал выключен, останавливается");
        } else if (wasOn && isOn) {
            // The order of the tests matters: a changed value wins over notRunning, and that over
            // Trace. So traceSwitched is set only for a channel with no other change that is not
            // marked as not running.
            step.changed = changedValues(oldGlobals, *before, newGlobals, *after);
            if (!step.changed.isEmpty()) {
                step.action = ReloadAction::Restart;
                // A renamed channel shows both names, as in "COM7 (прежде COM6)".
                const QString name =
                    before->COMName == after->COMName
                        ? after->COMName
                        : QStringLiteral("%1 (прежде %2)").arg(after->COMName, before->COMName);
                step.message = QStringLiteral("%1: изменено %2, канал перезапускается")
                                   .arg(name, step.changed.join(QStringLiteral(", ")));
            } else if (i < notRunning.size() && notRunning[i]) {
                step.action = ReloadAction::Start;
                step.message = after->COMName + QStringLiteral(": канал не работал, запускается");
            } else if (before->Trace != after->Trace) {
                step.traceSwitched = true;
                step.message =
                    after->COMName + (after->Trace ? QStringLiteral(": трассировка включена")
                                                   : QStringLiteral(": трассировка выключена"));
            }
        }
        // Added for unchanged and disabled channels too, so plan[i] belongs to channel i.
        plan << step;
    }
    return plan;
}

QString ReloadUnreadableText(const QString &file, const QString &reason)
{
    // One arg() call with both strings, so a "%2" inside the file name is not taken for a
    // placeholder.
    return QStringLiteral("файл настроек %1 не прочитан (%2): каналы работают как прежде")
        .arg(file, reason);
}

QString ReloadNothingChangedText(const QString &file)
{
    return QStringLiteral("файл настроек %1 перечитан: изменений нет").arg(file);
}

QString ReloadChannelCountText(int before, int after)
{
    // %1 is the new count, so after goes in first: before 4 and after 6 give "теперь 6 (было 4)".
    return QStringLiteral("число каналов теперь %1 (было %2)").arg(after).arg(before);
}
