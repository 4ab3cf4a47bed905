#pragma once

#include "finders/finderdialog.h"
#include "finders/udpreply.h"
#include "platform/adaptertable.h"

#include <QHostAddress>
#include <QStringList>

#include <chrono>
#include <vector>

class QLineEdit;
class QTimer;
class QUdpSocket;

// The UDP converter search ("SearchIPForm"). Each search sends "SEEK T481QX" from port 14000
// of every adapter's first IPv4 address to the limited broadcast, port 9000, and lists every
// converter that answers, two lines per answer ("address:port (S/N:serial)"). "Select"
// copies the address and port of the selected line into the two edits it was given.
//
// Create it once, without a parent, and show() it: the main window disables itself before,
// and the dialog enables it again however it is left (Select, closing, Escape). Becoming
// visible counts as the dialog's activation: the list is reset and, unless one is already
// waiting, a search starts. Replies are received on the event loop; after the first one the
// listener stays open (and later answers are added) until the next search, also while the
// dialog is hidden.
class TSearchIPForm : public FinderDialog
{
    Q_OBJECT
public:
    TSearchIPForm(QWidget *mainWindow, QLineEdit *addressEdit, QLineEdit *portEdit,
                  AdapterTableFn adapters = SystemAdapterTable);
    ~TSearchIPForm() override;

    // For tests on loopback only: where the requests go instead of 255.255.255.255:9000.
    void setRequestTarget(const QHostAddress &address, quint16 port);
    // For tests on loopback only: the port the requests leave from and the answers come to
    // instead of SearchReplyPort, so that two test runs on one machine do not share it.
    void setReplyPort(quint16 port);
    // How long a search waits for its first answer; SearchTime unless set.
    void setSearchTime(std::chrono::milliseconds time);

    static constexpr std::chrono::milliseconds SearchTime{5000};
    // Datagrams longer than this are not read as replies (dropped unread).
    static constexpr qint64 ReceiveBufferBytes = 8192;
    // At most this many lines are listed; answers beyond it are dropped, so that a flood of
    // answers cannot grow the list without limit.
    static constexpr int MaxListedLines = 1024;

protected:
    void formActivate() override;
    void updateClicked() override;
    void copySelection(const QString &line) override;

private:
    void startSearch();
    void closeListener();
    void readReplies(QUdpSocket *socket);
    void timerFired();

    QLineEdit *m_addressEdit;
    QLineEdit *m_portEdit;
    AdapterTableFn m_adapters;
    QHostAddress m_target{QHostAddress::Broadcast};
    quint16 m_targetPort = 9000;
    quint16 m_replyPort = SearchReplyPort;

    QStringList m_adapterAddresses;       // refilled by every search
    std::vector<QUdpSocket *> m_listener; // one binding per adapter address
    QTimer *m_timer = nullptr;
};
