#pragma once

#include "engine/channel/serverside.h"
#include "engine/channelengine.h"

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

// An engine with a private settings file and port directory, loaded and ready; channel 0 is
// the one under test (ch(), its settings record c()). Nothing it does touches the user's own
// settings or ports. Its reconnect tick runs every TickPeriod, so that a test waits for ticks,
// not for seconds.
struct EngineRig {
    static constexpr std::chrono::milliseconds TickPeriod{100};
    EngineRig();
    Channel &ch() { return engine->channel(0); }
    VcpChannel &c() { return ch().settings(); }
    QString portPath() const;             // where channel 0's port appears under its default name
    QString file(const char *name) const; // a scratch file in the rig's directory
    // Channel 0 as a direct client of 127.0.0.1:port.
    void direct(quint16 port, bool nvt);
    // Channel 0 as a server on port.
    void server(quint16 port, bool nvt, int maxConnection);
    // Lets channel 0's reconnect tick come n more times (each within fifty periods); false
    // when it did not.
    bool waitTicks(int n);
    // Remote ports of the listener's connections, in the listener's order.
    QList<quint16> listedPeers();
    // Largest send queue over the listener's connections now (the peer's own and its
    // socket's), in bytes.
    qint64 peerQueue();

    QTemporaryDir dir;
    QString settings;
    std::unique_ptr<ChannelEngine> engine;
};

// Starts a script of tests/tools as the local program on the port of the EngineRig named
// `rig` and waits until it says "OPEN" and the channel sees the port open.
#define START_PROGRAM(program, script, ...)                                                        \
    do {                                                                                           \
        QVERIFY2((program).start(QStringLiteral(script), {__VA_ARGS__}),                           \
                 qPrintable((program).errorString()));                                             \
        QVERIFY2(                                                                                  \
            !(program).waitForLine(QStringLiteral("OPEN"), std::chrono::seconds(15)).isNull(),     \
            qPrintable((program).errorString()));                                                  \
        QTRY_VERIFY(rig.ch().port()->isOpenByProgram());                                           \
    } while (false)

// What a start or switch-on says went wrong: empty when the channel started.
QString failureOf(const StartResult &result);
QByteArray hex(const char *text);
// A loopback port on which nothing listens (taken and released at once).
quint16 closedPort();
// A UDP port that nothing has bound on any IPv4 address (taken and released at once).
quint16 freeUdpPort();
bool writeFile(const QString &path, const QByteArray &data,
               QIODevice::OpenMode mode = QIODevice::WriteOnly);
QByteArray readFile(const QString &path);
