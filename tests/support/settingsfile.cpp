/*
 * Builds registry-style settings text by plain concatenation: value lines go into a key's block,
 * and the key blocks go into the whole file.
 */
#include "settingsfile.h"

namespace
{
constexpr char kGlobalKey[] = "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar]\r\n";
} // namespace

QByteArray settingsText(const QByteArray &globalValues, const QByteArray &channelKeys)
{
    return QByteArray(SettingsHeader) + kGlobalKey + globalValues + "\r\n" + channelKeys;
}

QByteArray channelKey(int number, const QByteArray &values)
{
    return "[HKEY_CURRENT_USER\\Software\\Tamrisk\\Linvar\\VCP[" + QByteArray::number(number) +
           "]]\r\n" + values + "\r\n";
}

QByteArray textValue(const char *name, const QByteArray &text)
{
    QByteArray escaped = text;
    // Backslashes are doubled first; in the other order those just put before the quotes would be
    // doubled too.
    escaped.replace("\\", "\\\\").replace("\"", "\\\"");
    return '"' + QByteArray(name) + "\"=\"" + escaped + "\"\r\n";
}

QByteArray textValue(const char *name, const QString &text)
{
    return textValue(name, text.toUtf8());
}

QByteArray textValue(const char *name, const char *text)
{
    return textValue(name, QByteArray(text));
}

QByteArray dwordValue(const char *name, quint32 value)
{
    // Lower-case hex, padded on the left with zeros: 9600 gives dword:00002580.
    return '"' + QByteArray(name) +
           "\"=dword:" + QByteArray::number(value, 16).rightJustified(8, '0') + "\r\n";
}
