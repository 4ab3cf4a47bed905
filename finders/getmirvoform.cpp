#include "finders/getmirvoform.h"

#include "finders/mirvolist.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QTcpSocket>
#include <QVBoxLayout>

#include <utility>

namespace
{
const QString Placeholder = QStringLiteral("Updating...");
}

TGetMirvoForm::TGetMirvoForm(QWidget *mainWindow, QLineEdit *addressEdit, QLineEdit *secretEdit,
                             std::function<QString()> relayHost)
    : m_mainWindow(mainWindow), m_addressEdit(addressEdit), m_secretEdit(secretEdit),
      m_relayHost(std::move(relayHost))
{
    setObjectName(QStringLiteral("GetMirvoForm"));
    setWindowTitle(QStringLiteral("GetMirvoForm"));

    m_label = new QLabel(QStringLiteral("Converters S/N:"), this);
    m_label->setObjectName(QStringLiteral("Label1"));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("ListBox1"));
    m_list->setAccessibleName(QStringLiteral("Converters S/N:"));
    m_label->setBuddy(m_list);
    m_update = new QPushButton(QStringLiteral("Update"), this);
    m_update->setObjectName(QStringLiteral("Button1"));
    m_update->setAccessibleName(m_update->text());
    m_update->setAutoDefault(false);
    m_select = new QPushButton(QStringLiteral("Select"), this);
    m_select->setObjectName(QStringLiteral("Button2"));
    m_select->setAccessibleName(m_select->text());
    m_select->setAutoDefault(false);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_update);
    buttons->addStretch();
    buttons->addWidget(m_select);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
    layout->addWidget(m_list);
    layout->addLayout(buttons);
    resize(280, 280);

    connect(m_update, &QPushButton::clicked, this, [this] {
        resetToPlaceholder();
        openListing();
    });
    connect(m_select, &QPushButton::clicked, this, &TGetMirvoForm::selectClicked);
}

TGetMirvoForm::~TGetMirvoForm() = default;

void TGetMirvoForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    // The label shows the account as the channel page shows it: masked there, masked here.
    m_label->setText(QStringLiteral("Converters S/N for \"%1\"").arg(m_secretEdit->displayText()));
    resetToPlaceholder();
    openListing();
}

void TGetMirvoForm::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    if (!event->spontaneous() && m_mainWindow)
        m_mainWindow->setEnabled(true);
}

void TGetMirvoForm::resetToPlaceholder()
{
    m_list->clear();
    m_list->addItem(Placeholder);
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

void TGetMirvoForm::selectClicked()
{
    const QList<QListWidgetItem *> selected = m_list->selectedItems();
    if (!selected.isEmpty())
        m_addressEdit->setText(selected.first()->text());
    hide(); // enables the main window
}

void TGetMirvoForm::showMessage(const QString &text)
{
    // Not modal to the code: the connection is closed while the message is up.
    auto *box = new QMessageBox(QMessageBox::Warning, QGuiApplication::applicationDisplayName(),
                                text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
