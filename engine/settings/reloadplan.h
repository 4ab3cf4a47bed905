#pragma once

#include "engine/settings/settings.h"
#include "engine/settings/valuetable.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <span>

// Pure: what a re-read of the settings file means for each running channel. Only the values
// a user stores are compared (never run-time state), and of those only the ones the
// channel's role uses: a server's converter address changes nothing that runs.

enum class ReloadAction {
    Unchanged, // keeps its port, link and peers; the new record is taken as it is (a value
               // it takes running, AllowedPeers, applied)
    Restart,   // a value it runs with changed: stopped and started with the new values
    Start,     // newly enabled, or enabled and not running
    Stop,      // disabled, or no longer among the channels
};

struct ChannelReload {
    ReloadAction action = ReloadAction::Unchanged;
    QStringList changed;        // for Restart: the names of the values that changed, in file order
    bool traceSwitched = false; // Unchanged: Trace differs, switched without touching the link
    QStringList takenRunning;   // Unchanged: values it takes as it runs, changed (file order)
    QString message;            // the line to tell ("COM6: ..."); empty when nothing changed
};

// Per channel index, over the longer of the two lists (a channel missing from a list counts
// as not enabled): oldGlobals and oldChannels, the settings the channels run with;
// newGlobals and newChannels, as the file now says. notRunning: per channel, true for one
// that is enabled but whose start failed (missing: it runs); when the file keeps it enabled
// and unchanged it is started again, so a reload retries what the user has since mended.
QList<ChannelReload> PlanReload(const GlobalSettings &oldGlobals,
                                std::span<const VcpChannel> oldChannels,
                                const GlobalSettings &newGlobals,
                                std::span<const VcpChannel> newChannels,
                                std::span<const bool> notRunning = {});

// A stored value that a channel cannot run with, and why.
struct UnusableValue {
    QString name;   // as in the settings file ("RemotePort")
    QString reason; // the user's text
};
// Pure: the first value of the channel's role that no start can use: one that must be read
// and could not be (a relay client's ConverterSN or MirvoID, Unread), the TCP port it runs
// with (LocalPort for a server, RemotePort for a direct client) outside 1..65535, or a COMName
// that cannot name a port's link (empty, or ending in "/", "." or ".."), TLS on a relay
// client, or TLS values that lack what the role needs (TlsValuesProblem). nullopt when there
// is none; a usable value may still fail when its port is made, its listener opened or its
// TLS files read.
std::optional<UnusableValue> FindUnusableValue(const VcpChannel &c);
// Why a start refuses a value that must be read and could not be (why: the reading's error).
QString UnreadValueText(const QString &name, const QString &why);

// The line for a settings file that cannot be read at a reload: everything runs on as it is.
QString ReloadUnreadableText(const QString &file, const QString &reason);
// The line for a reload that changes nothing.
QString ReloadNothingChangedText(const QString &file);
// The line of a reload whose file asks for another number of channels.
QString ReloadChannelCountText(int before, int after);
