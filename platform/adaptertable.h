#pragma once

#include <QStringList>

#include <functional>

// The local network adapters as the converter search sees them.
struct AdapterTable {
    // The first IPv4 address of each adapter, dotted decimal, in the system's order.
    QStringList addresses;
    // 0, or the system's error code (errno) when the table could not be read.
    int error = 0;
};

// Where the converter search gets its adapter table; tests put their own in its place.
using AdapterTableFn = std::function<AdapterTable()>;

// Reads the system's table: every interface that has an IPv4 address, except loopback ones,
// in the order the system lists them, with the first IPv4 address it reports for each.
// Further addresses, masks and gateways are not used. On failure the list is empty and
// error is set.
AdapterTable SystemAdapterTable();
