#pragma once

#include "finders/finderdialog.h"
#include "finders/mirvolist.h"

#include <QAbstractSocket>
#include <QByteArray>

#include <chrono>
#include <functional>

class QLineEdit;
class QTcpSocket;
class QTimer;

// The relay directory listing ("GetMirvoForm"). On its own connection to the relay host,
// port 25001, it sends "LIST " and the secret word (the text of secretEdit, read when the
// connection is made) and lists the serial numbers of the reply in decimal. "Select" copies
// the selected line into addressEdit.
//
// Create it once, without a parent, and show() it: the main window disables itself before,
// and the dialog enables it again however it is left. Becoming visible counts as the
// dialog's activation: the list shows "Updating..." and a listing starts unless one is still
// open. The reply is everything the relay sends until it closes the connection or stays
// quiet for QuietGap, however many blocks it comes in; at most MaxReplyBytes are kept. A
// listing without a whole reply ReplyDeadline after it began ends as a connection error.
// The connection is closed after every reply or error, and the dialog stays usable.
class TGetMirvoForm : public FinderDialog
{
    Q_OBJECT
public:
    TGetMirvoForm(QWidget *mainWindow, QLineEdit *addressEdit, QLineEdit *secretEdit,
                  std::function<QString()> relayHost);
    ~TGetMirvoForm() override;

    // The relay's port (tests on loopback) and the two times (QuietGap and ReplyDeadline
    // unless set), used by the next listing. Its timers are "QuietTimer" and "DeadlineTimer".
    void setRelayPort(quint16 port) { m_port = port; }
    void setTimes(std::chrono::milliseconds quietGap, std::chrono::milliseconds deadline);

    // Bytes of a reply that are kept. A reply that reaches it ends there; the token the cut
    // may have split is dropped, so that no serial number that does not exist is listed.
    static constexpr qint64 MaxReplyBytes = 64 * 1024;
    // Silence that ends a reply: longer than the gap between segments of one reply on a slow link.
    static constexpr std::chrono::milliseconds QuietGap{500};
    // No whole reply by then is a failure: room for the kernel's SYN retries and a slow reply.
    static constexpr std::chrono::milliseconds ReplyDeadline{10000};

protected:
    void formActivate() override;
    void updateClicked() override;
    void copySelection(const QString &line) override;

private:
    void openListing();
    void closeListing();
    void sendRequest();
    void collect();
    void replyEnded();
    void connectionError(QAbstractSocket::SocketError error);

    QLineEdit *m_addressEdit;
    QLineEdit *m_secretEdit;
    std::function<QString()> m_relayHost;
    quint16 m_port = RelayListPort;

    QTcpSocket *m_socket = nullptr; // ListClient; null while closed
    QByteArray m_reply;             // what the relay sent on the open listing so far
    QTimer *m_quiet = nullptr;      // runs from each block of the reply
    QTimer *m_deadline = nullptr;   // runs from the listing's start
};
