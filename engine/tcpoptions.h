#pragma once

class QAbstractSocket;

// Sets the options every link and peer of a channel uses: no Nagle delay (a serial byte
// should leave at once), and keepalive probes tight enough that a far end that vanished
// without closing (power lost, cable pulled) is noticed within about a minute.
void ApplyLinkSocketOptions(QAbstractSocket *socket);
