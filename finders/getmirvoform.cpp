#include "finders/getmirvoform.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

TGetMirvoForm::TGetMirvoForm(QWidget *mainWindow, QLineEdit *addressEdit, QLineEdit *secretEdit,
                             std::function<QString()> relayHost)
    : FinderDialog(QStringLiteral("GetMirvoForm"), QStringLiteral("Converters S/N:"), mainWindow,
                   280),
      m_addressEdit(addressEdit), m_secretEdit(secretEdit), m_relayHost(std::move(relayHost))
{
    m_quiet = new QTimer(this);
    m_quiet->setObjectName(QStringLiteral("QuietTimer"));
    m_quiet->setSingleShot(true);
    m_quiet->setInterval(QuietGap);
    connect(m_quiet, &QTimer::timeout, this, &TGetMirvoForm::replyEnded);
    m_deadline = new QTimer(this);
    m_deadline->setObjectName(QStringLiteral("DeadlineTimer"));
    m_deadline->setSingleShot(true);
    m_deadline->setInterval(ReplyDeadline);
    connect(m_deadline, &QTimer::timeout, this,
            [this] { connectionError(QAbstractSocket::SocketTimeoutError); });
}

TGetMirvoForm::~TGetMirvoForm() = default;

void TGetMirvoForm::setTimes(std::chrono::milliseconds quietGap, std::chrono::milliseconds deadline)
{
    m_quiet->setInterval(quietGap);
    m_deadline->setInterval(deadline);
}

void TGetMirvoForm::formActivate()
{
    // The label shows the account as the channel page shows it: masked there, masked here.
    setHeading(QStringLiteral("Converters S/N for \"%1\"").arg(m_secretEdit->displayText()));
    resetToPlaceholder();
    openListing();
}

void TGetMirvoForm::updateClicked()
{
    resetToPlaceholder();
    openListing();
}

void TGetMirvoForm::openListing()
{
    // While a listing is open, a new activation or "Update" sends no second request.
    if (m_socket)
        return;
    m_reply.clear();
    m_socket = new QTcpSocket(this);
    m_socket->setObjectName(QStringLiteral("ListClient"));
    // Qt need not buffer more than the reply may hold.
    m_socket->setReadBufferSize(MaxReplyBytes);
    connect(m_socket, &QTcpSocket::connected, this, &TGetMirvoForm::sendRequest);
    connect(m_socket, &QTcpSocket::readyRead, this, &TGetMirvoForm::collect);
    // Queued, so that a failure reported inside connectToHost is handled after it returns;
    // the guard drops a report of a connection closed meanwhile.
    connect(
        m_socket, &QTcpSocket::errorOccurred, this,
        [this, guard = QPointer<QTcpSocket>(m_socket)](QAbstractSocket::SocketError error) {
            if (guard && guard == m_socket)
                connectionError(error);
        },
        Qt::QueuedConnection);
    m_deadline->start();
    m_socket->connectToHost(m_relayHost ? m_relayHost() : QString(), m_port);
}

void TGetMirvoForm::closeListing()
{
    m_quiet->stop();
    m_deadline->stop();
    m_reply.clear();
    if (!m_socket)
        return;
    QTcpSocket *socket = std::exchange(m_socket, nullptr);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void TGetMirvoForm::sendRequest()
{
    if (m_socket)
        m_socket->write(RelayListRequest(m_secretEdit->text()));
}

void TGetMirvoForm::collect()
{
    if (!m_socket)
        return;
    m_reply += m_socket->read(MaxReplyBytes - m_reply.size());
    if (m_reply.size() < MaxReplyBytes) {
        m_quiet->start();
        return;
    }
    // The cap ends the reply: a token it split would be listed as a serial number that does
    // not exist, so the text ends at its last blank (unless a zero byte ended it before).
    if (!m_reply.contains('\0')) {
        if (const qsizetype blank = m_reply.lastIndexOf(' '); blank > 0)
            m_reply.truncate(blank);
    }
    replyEnded();
}

void TGetMirvoForm::replyEnded()
{
    if (!m_socket)
        return;
    const RelayListing listing = ParseRelayListing(m_reply);
    m_list->clear();
    if (!listing.accepted) {
        showMessage(QStringLiteral("Error GetList"));
    } else {
        for (const qint32 serial : listing.serials)
            m_list->addItem(QString::number(serial));
        if (listing.badToken)
            showMessage(BadSerialMessage(*listing.badToken));
    }
    closeListing();
}

void TGetMirvoForm::connectionError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::RemoteHostClosedError) {
        // The relay's close ends its reply; a relay that closes without a word is no error:
        // the placeholder stays.
        if (!m_reply.isEmpty()) {
            replyEnded();
            return;
        }
    } else {
        showMessage(QStringLiteral("Error Connect to Mirvo"));
        m_list->clear();
    }
    closeListing();
}

void TGetMirvoForm::copySelection(const QString &line)
{
    m_addressEdit->setText(line);
}
