#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "engine/protocol/linkstatus.h"

#include <cstdint>

// What the window's indication and the tray show of one channel, as the engine last
// published it (ChannelEngine::view). The byte counts are not part of it: they change with
// every block and are read on their own (ChannelEngine::counts).
struct ChannelView {
    bool enabled = false;            // the record's Enabled flag
    QString comName;                 // the record's port name
    bool portCreated = false;        // the channel holds its port
    bool listening = false;          // its listener takes connections (a running server channel)
    LinkStatus status = LinkWaiting; // of its client link
    QStringList peers;  // "address:port" of each accepted peer, in the listener's order
    qint64 refused = 0; // peers the allowed list refused since the channel started
    // "<value>: <reason>" of a reload's value the channel could not use (it runs on as it
    // was); empty when the channel runs with what the file says.
    QString notApplied;
    // The line the client link's far end last confirmed (RFC 2217), in the page's short form
    // ("9600 бод, 8E1, RTS/CTS"); empty while it has confirmed nothing.
    QString farEndLine = {};
    bool server = false; // the record's role (Mode) is a server's
    QString farEnd = {}; // the record's far end, as the channel list shows it (FarEndText)

    bool operator==(const ChannelView &) const = default;
};

// What the status line of a channel (the page's and the tray's) adds after the link's or the
// server's state for a view's notApplied: "; не применено <value>: <reason>"; nothing when it
// is empty.
QString NotAppliedText(const QString &notApplied);

// What the window's channel page shows of a channel, ready to show (Channel::page, engine's
// thread only).
struct ChannelPage {
    bool server = false;      // Mode: the server group shows, not the client group
    bool relay = false;       // ClientType: the relay's fields show, not the converter's
    bool enabled = false;     // Enabled
    bool portCreated = false; // the channel holds its port
    QString status;           // the link status's text
    QString farEndLine;       // as ChannelView's
    uint32_t bytesOut = 0;
    uint32_t bytesIn = 0;
    QString portPath; // where the port is, or will be under its name once made
    QStringList peers;
    qint64 refused = 0; // peers the allowed list refused since the channel started

    // A stored value the page shows in a control of its own (the control column of
    // ChannelValues), in table order; where the two client kinds share a control, the value of
    // the record's kind.
    struct Field {
        QString control;      // the control's object name
        QString text;         // an edit's text, as the page writes it (numbers in decimal)
        bool checked = false; // a check box's state
        bool byKind = false;  // which value it is depends on the client kind
    };
    QList<Field> fields;
    // The field of that control; nullptr when the page has none.
    const Field *field(QStringView control) const
    {
        for (const Field &f : fields)
            if (f.control == control)
                return &f;
        return nullptr;
    }
};
