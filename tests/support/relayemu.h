#pragma once

#include "converteremu.h"

#include <QByteArray>
#include <QList>

// The relay service on loopback: listens on 127.0.0.1 at the relay's fixed port, records every
// byte per connection like ConverterEmu, and answers each CONN line with the next scripted
// reply. After a reply that contains "OK" the connection is joined: what follows is data, and
// the test plays the converter with send(). A "LIST " request (the directory listing) gets the
// next scripted listing reply instead.
class RelayEmu : public ConverterEmu
{
    Q_OBJECT
public:
    explicit RelayEmu(QObject *parent = nullptr);

    // Takes the relay port, waiting up to waitMs for another test run to free it (no wait
    // after the port once stayed taken in this process). Returns false when it stays taken.
    bool listenOnRelayPort(int waitMs = 15000);

    // Answers for the coming CONN lines, in order over all connections; when they are used up
    // the relay stays silent, as a relay that never answers.
    void setReplies(const QList<QByteArray> &replies) { m_replies = replies; }
    // Every CONN line received so far, over all connections, in order.
    const QList<QByteArray> &connLines() const { return m_connLines; }

    // Answers for the coming LIST requests, in order; an empty one closes the connection
    // without a word. When they are used up the relay stays silent and keeps the connection.
    void setListReplies(const QList<QByteArray> &replies) { m_listReplies = replies; }
    // Every LIST request received so far, in order.
    const QList<QByteArray> &listRequests() const { return m_listRequests; }

    static constexpr quint16 Port = 25001;

protected:
    void onData(RecordingConnection *connection, const QByteArray &chunk) override;

private:
    QList<QByteArray> m_replies;
    QList<QByteArray> m_connLines;
    QList<QByteArray> m_listReplies;
    QList<QByteArray> m_listRequests;
    QList<const RecordingConnection *> m_joined;
};
