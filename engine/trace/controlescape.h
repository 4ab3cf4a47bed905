#pragma once

#include <QByteArray>
#include <QByteArrayView>

// Pure: text that goes into one line of a log (the journal's lines, the trace's events) with
// every control character shown as an escape, so that a value from outside (a port name, a
// host name, a peer's text) can neither end the line and forge the next one nor steer the
// terminal that shows it.

// Appends utf8 to out with each control character written as an escape: tab, line feed and
// carriage return as \t, \n and \r, any other of U+0000..U+001F and U+007F as \xHH, and
// U+0080..U+009F (the C1 controls, two bytes in UTF-8) as \u00HH, the hex digits in upper
// case. Everything else, a backslash and bytes that are not UTF-8 included, is appended as it
// is.
void AppendEscapingControls(QByteArray &out, QByteArrayView utf8);
