#pragma once

#include "converteremu.h"

#include <QByteArray>
#include <QList>

#include <chrono>

// The relay service on loopback: listens on 127.0.0.1 (listen(), any free port by default:
// the test hands port() to the engine or the listing dialog), records every byte per
// connection like ConverterEmu, and answers each CONN line with the next scripted reply.
// After a reply that contains "OK" the connection is joined: what follows is data, and the
// test plays the converter with send(). A "LIST " request (the directory listing) gets the
// next scripted listing reply instead.
class RelayEmu : public ConverterEmu
{
    Q_OBJECT
public:
    explicit RelayEmu(QObject *parent = nullptr);

    // Answers for the coming CONN lines, in order over all connections; when they are used up
    // the relay stays silent, as a relay that never answers.
    void setReplies(const QList<QByteArray> &replies) { m_replies = replies; }
    // Every CONN line received so far, over all connections, in order.
    const QList<QByteArray> &connLines() const { return m_connLines; }

    // One answer to a LIST request: its parts sent PartGap apart (each reaches the client as
    // a block of its own), then the connection closed or kept.
    struct ListReply {
        QList<QByteArray> parts;
        bool close = false;
        // A whole answer in one block; an empty one closes the connection without a word.
        ListReply(const QByteArray &whole)
            : parts(whole.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{whole}),
              close(whole.isEmpty())
        {
        }
        ListReply(const char *whole) : ListReply(QByteArray(whole)) {}
        ListReply(const QList<QByteArray> &blocks, bool thenClose) : parts(blocks), close(thenClose)
        {
        }
    };
    static constexpr std::chrono::milliseconds PartGap{50};

    // Answers for the coming LIST requests, in order. When they are used up the relay stays
    // silent and keeps the connection.
    void setListReplies(const QList<ListReply> &replies) { m_listReplies = replies; }
    // Every LIST request received so far, in order.
    const QList<QByteArray> &listRequests() const { return m_listRequests; }

protected:
    void onData(RecordingConnection *connection, const QByteArray &chunk) override;

private:
    QList<QByteArray> m_replies;
    QList<QByteArray> m_connLines;
    QList<ListReply> m_listReplies;
    QList<QByteArray> m_listRequests;
    QList<const RecordingConnection *> m_joined;
};
