/*
 * Searches for converters over UDP: startSearch binds one socket per adapter address, sends the
 * request through them and starts m_timer, and readReplies turns answers into list lines on the
 * event loop. An active m_timer means a search still awaits its first answer, so neither
 * activation nor the update button starts another. The first usable answer stops the timer but
 * leaves the sockets open for later ones; a timeout closes them and empties the list.
 */
#include "finders/searchipform.h"

#include "finders/udpreply.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

TSearchIPForm::TSearchIPForm(QWidget *mainWindow, QLineEdit *addressEdit, QLineEdit *portEdit,
                             AdapterTableFn adapters)
    : FinderDialog(QStringLiteral("SearchIPForm"), QStringLiteral("Converters IP and Port:"),
                   mainWindow, 320),
      m_addressEdit(addressEdit), m_portEdit(portEdit), m_adapters(std::move(adapters))
{
    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("Timer1"));
    m_timer->setInterval(SearchTime);

    connect(m_timer, &QTimer::timeout, this, &TSearchIPForm::timerFired);
}

TSearchIPForm::~TSearchIPForm() = default;

void TSearchIPForm::setRequestTarget(const QHostAddress &address, quint16 port)
{
    m_target = address;
    m_targetPort = port;
}

void TSearchIPForm::setReplyPort(quint16 port)
{
    m_replyPort = port;
}

void TSearchIPForm::setSearchTime(std::chrono::milliseconds time)
{
    // Changing the interval of a running QTimer restarts it, so a waiting search gets the whole
    // new time.
    m_timer->setInterval(time);
}

void TSearchIPForm::formActivate()
{
    resetToPlaceholder();
    if (!m_timer->isActive())
        startSearch();
}

void TSearchIPForm::updateClicked()
{
    if (!m_timer->isActive())
        startSearch();
}

void TSearchIPForm::closeListener()
{
    for (QUdpSocket *socket : m_listener) {
        socket->disconnect(this);
        // Closing frees the port at once for the next bind; the object itself is deleted later,
        // from the event loop.
        socket->close();
        socket->deleteLater();
    }
    m_listener.clear();
}

void TSearchIPForm::startSearch()
{
    closeListener();
    resetToPlaceholder();

    m_adapterAddresses.clear();
    const AdapterTable table = m_adapters ? m_adapters() : AdapterTable{};
    if (table.error != 0)
        showMessage(QStringLiteral("GetAdaptersInfo failed with error: %1").arg(table.error));
    else
        m_adapterAddresses = table.addresses;

    // Without any adapter address the listener still listens on its port on every address,
    // but nothing is sent.
    QList<QHostAddress> bindings;
    for (const QString &text : std::as_const(m_adapterAddresses))
        bindings.append(QHostAddress(text));
    if (bindings.isEmpty())
        bindings.append(QHostAddress(QHostAddress::AnyIPv4));

    for (const QHostAddress &address : std::as_const(bindings)) {
        auto *socket = new QUdpSocket(this);
        // One failed bind gives up the whole search: the sockets bound so far are closed and the
        // timer is not started, so the next update press can try again.
        if (!socket->bind(address, m_replyPort, QAbstractSocket::ReuseAddressHint)) {
            const QString error = socket->errorString();
            delete socket;
            closeListener();
            showMessage(error);
            return;
        }
        connect(socket, &QUdpSocket::readyRead, this, [this, socket] { readReplies(socket); });
        m_listener.push_back(socket);
    }

    const QByteArray request(ConverterSearchRequest);
    if (!m_adapterAddresses.isEmpty()) {
        for (QUdpSocket *socket : m_listener)
            socket->writeDatagram(request, m_target, m_targetPort);
    }
    m_timer->start();
}

void TSearchIPForm::readReplies(QUdpSocket *socket)
{
    // Reads until the queue is empty, since Qt does not emit readyRead again while a datagram is
    // left unread.
    while (socket->hasPendingDatagrams()) {
        if (socket->pendingDatagramSize() > ReceiveBufferBytes) {
            socket->readDatagram(nullptr, 0); // drops it
            continue;
        }
        const QNetworkDatagram datagram = socket->receiveDatagram(ReceiveBufferBytes);
        if (!datagram.isValid())
            break;
        const QString sender = QHostAddress(datagram.senderAddress().toIPv4Address()).toString();
        const QStringList lines = ConverterReplyLines(sender, datagram.data());
        if (lines.isEmpty())
            continue;
        if (m_list->count() == 1)
            m_list->clear();
        // An answer is added whole or not at all: at 1022 lines a two-line answer still fits,
        // making 1024, and the next is dropped.
        if (m_list->count() + lines.size() <= MaxListedLines)
            m_list->addItems(lines);
        m_timer->stop();
    }
}

void TSearchIPForm::timerFired()
{
    closeListener();
    m_list->clear();
    // A QTimer repeats by default; left active, it would keep later searches from starting.
    m_timer->stop();
}

void TSearchIPForm::copySelection(const QString &line)
{
    const FoundEntry entry = SplitFoundEntry(line);
    m_addressEdit->setText(entry.address);
    m_portEdit->setText(entry.port);
}
