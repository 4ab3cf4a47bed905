#pragma once

#include "engine/settings/valuetable.h"

#include <QString>
#include <QStringList>

// Pure: what the list of channels does to several records at once.

// The record target gets from "Копировать настройки в...": every value of source, except the
// port name and the local port, which stay the target's own (two channels can share neither),
// and Enabled, which is the target's state and not a setting to copy.
VcpChannel CopiedSettings(const VcpChannel &source, const VcpChannel &target);

// The port names of a range of count channels from first: a trailing number counts on
// ("COM40": COM40, COM41, ...; "/tmp/p9": /tmp/p9, /tmp/p10), a name without one gets one
// from 2 on ("dev": dev, dev2, dev3). Empty for count < 1 or an empty first name.
QStringList RangeNames(const QString &first, int count);

// The far end of a channel as the list shows it: a direct client's converter
// ("192.168.1.100:1000"), a relay client's converter by its serial number ("Mirvo 4660"), a
// server's local port (":5000", or "192.168.10.1:5000" with a local address).
QString FarEndText(const VcpChannel &record);
