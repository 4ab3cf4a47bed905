#include "finders/getmirvoform.h"

#include "finders/mirvolist.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QTcpSocket>

#include <utility>

TGetMirvoForm::TGetMirvoForm(QWidget *mainWindow, QLineEdit *addressEdit, QLineEdit *secretEdit,
                             std::function<QString()> relayHost)
    : FinderDialog(QStringLiteral("GetMirvoForm"), QStringLiteral("Converters S/N:"), mainWindow,
                   280),
      m_addressEdit(addressEdit), m_secretEdit(secretEdit), m_relayHost(std::move(relayHost))
{
}

TGetMirvoForm::~TGetMirvoForm() = default;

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
    m_socket = new QTcpSocket(this);
    m_socket->setObjectName(QStringLiteral("ListClient"));
    // Only the first block counts: Qt need not take more than we read from the kernel.
    m_socket->setReadBufferSize(MaxReplyBytes);
    connect(m_socket, &QTcpSocket::connected, this, &TGetMirvoForm::sendRequest);
    connect(m_socket, &QTcpSocket::readyRead, this, &TGetMirvoForm::readReply);
    // Queued, so that a failure reported inside connectToHost is handled after it returns;
    // the guard drops a report of a connection closed meanwhile.
    connect(
        m_socket, &QTcpSocket::errorOccurred, this,
        [this, guard = QPointer<QTcpSocket>(m_socket)](QAbstractSocket::SocketError error) {
            if (guard && guard == m_socket)
                connectionError(error);
        },
        Qt::QueuedConnection);
    m_socket->connectToHost(m_relayHost ? m_relayHost() : QString(), RelayListPort);
}

void TGetMirvoForm::closeListing()
{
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

void TGetMirvoForm::readReply()
{
    if (!m_socket)
        return;
    const QByteArray reply = m_socket->read(MaxReplyBytes);
    const RelayListing listing = ParseRelayListing(reply);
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
    // A relay that closes without a reply is not an error: the placeholder stays.
    if (error != QAbstractSocket::RemoteHostClosedError) {
        showMessage(QStringLiteral("Error Connect to Mirvo"));
        m_list->clear();
    }
    closeListing();
}

void TGetMirvoForm::copySelection(const QString &line)
{
    m_addressEdit->setText(line);
}
