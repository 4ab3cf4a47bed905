/*
 * Merges one channel's settings into another, continues a numbered port name into a range, and
 * words a channel's far end for display, each as a plain function of its arguments.
 */
#include "engine/settings/channelcopy.h"

#include "platform/ansicodec.h"

VcpChannel CopiedSettings(const VcpChannel &source, const VcpChannel &target)
{
    VcpChannel copied = source;
    copied.COMName = target.COMName;
    copied.LocalPort = target.LocalPort;
    copied.Enabled = target.Enabled;
    return copied;
}

QStringList RangeNames(const QString &first, int count)
{
    QStringList names;
    if (first.isEmpty() || count < 1)
        return names;
    qsizetype digits = 0;
    // isDigit also accepts the digits of other scripts, so the second test keeps the run to ASCII
    // 0-9.
    while (digits < first.size() && first[first.size() - 1 - digits].isDigit() &&
           first[first.size() - 1 - digits].unicode() < 128)
        ++digits;
    // Long runs of digits would overflow a number; they count on as text would not, so
    // they are a stem with a number of its own.
    const bool numbered = digits > 0 && digits <= 9;
    const QString stem = numbered ? first.left(first.size() - digits) : first;
    // A name without a number counts as number 1, so k = 1 gives "dev2".
    const qlonglong start = numbered ? first.right(digits).toLongLong() : 1;
    names << first;
    for (int k = 1; k < count; ++k)
        names << stem + QString::number(start + k);
    return names;
}

QString FarEndText(const VcpChannel &record)
{
    if (IsServer(record)) {
        const QString address = record.LocalAddress.trimmed();
        // An IPv6 address gets brackets to keep its colons apart from the port's: "fe80::1" shows
        // as "[fe80::1]:5000".
        return (address.contains(u':') ? u'[' + address + u']' : address) + u':' +
               QString::number(record.LocalPort);
    }
    // Shown unsigned: a number held as -1 reads 4294967295.
    if (UsesRelay(record.ClientType))
        return QStringLiteral("Mirvo %1").arg(uint32_t(record.ConverterSN));
    return FromAnsi(record.RemoteIP) + u':' + QString::number(record.RemotePort);
}
