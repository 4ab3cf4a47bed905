#pragma once

#include <QByteArray>
#include <QString>

// The 8-bit "ANSI" texts that the converters and the relay service expect are Windows-1251,
// the code page of the Russian Windows systems they were made for. The table comes from
// glibc's iconv. A byte the code page leaves undefined (0x98) maps to the C1 control of the
// same number both ways, as Windows does, so every byte string survives FromAnsi then ToAnsi.

// Converts text to Windows-1251; each character the code page lacks becomes '?', as on
// Windows (a pair of surrogates is one character, hence one '?').
QByteArray ToAnsi(const QString &text);

// Converts Windows-1251 bytes to text.
QString FromAnsi(const QByteArray &bytes);
