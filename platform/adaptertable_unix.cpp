/*
 * Walks the getifaddrs() list once and keeps one IPv4 address per interface as text. The addresses
 * are copied into strings before the list is freed.
 */
#include "platform/adaptertable.h"

#include <QSet>

#include <arpa/inet.h>
#include <cerrno>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

AdapterTable SystemAdapterTable()
{
    AdapterTable table;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        table.error = errno;
        return table;
    }
    // An address label ("eth0:1") belongs to its interface ("eth0").
    QSet<QByteArray> seen;
    for (const ifaddrs *it = list; it; it = it->ifa_next) {
        // ifa_addr is null for an interface without an address, so it is tested before the family
        // is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || !it->ifa_name ||
            (it->ifa_flags & IFF_LOOPBACK))
            continue;
        QByteArray name(it->ifa_name);
        if (const qsizetype colon = name.indexOf(':'); colon >= 0)
            name.truncate(colon);
        if (seen.contains(name))
            continue;
        // Marked only after passing the filter above, so an IPv6 entry listed first does not hide
        // the interface's IPv4 address.
        seen.insert(name);
        char text[INET_ADDRSTRLEN] = {};
        const auto *address = reinterpret_cast<const sockaddr_in *>(it->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            table.addresses.append(QString::fromLatin1(text));
    }
    freeifaddrs(list);
    return table;
}
