#include "finders/searchipform.h"

#include "finders/udpreply.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QUdpSocket>
#include <QVBoxLayout>

namespace
{
const QString Placeholder = QStringLiteral("Updating...");
}

TSearchIPForm::TSearchIPForm(QWidget *mainWindow, QLineEdit *addressEdit, QLineEdit *portEdit,
                             AdapterTableFn adapters)
    : m_mainWindow(mainWindow), m_addressEdit(addressEdit), m_portEdit(portEdit),
      m_adapters(std::move(adapters))
{
    setObjectName(QStringLiteral("SearchIPForm"));
    setWindowTitle(QStringLiteral("SearchIPForm"));

    m_label = new QLabel(QStringLiteral("Converters IP and Port:"), this);
    m_label->setObjectName(QStringLiteral("Label1"));
    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("ListBox1"));
    m_list->setAccessibleName(m_label->text());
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
    resize(320, 280);

    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("Timer1"));
    m_timer->setInterval(SearchTime);

    connect(m_update, &QPushButton::clicked, this, [this] {
        if (!m_timer->isActive())
            startSearch();
    });
    connect(m_select, &QPushButton::clicked, this, &TSearchIPForm::selectClicked);
    connect(m_timer, &QTimer::timeout, this, &TSearchIPForm::timerFired);
}

TSearchIPForm::~TSearchIPForm() = default;

void TSearchIPForm::setRequestTarget(const QHostAddress &address, quint16 port)
{
    m_target = address;
    m_targetPort = port;
}

void TSearchIPForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        formActivate();
}

void TSearchIPForm::hideEvent(QHideEvent *event)
{
    QDialog::hideEvent(event);
    // However the dialog is left (Select, the close button, Escape), the main window is
    // usable again.
    if (!event->spontaneous() && m_mainWindow)
        m_mainWindow->setEnabled(true);
}

void TSearchIPForm::formActivate()
{
    m_list->clear();
    m_list->addItem(Placeholder);
    if (!m_timer->isActive())
        startSearch();
}

void TSearchIPForm::closeListener()
{
    for (QUdpSocket *socket : m_listener) {
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
    }
    m_listener.clear();
}

void TSearchIPForm::startSearch()
{
    closeListener();
    m_list->clear();
    m_list->addItem(Placeholder);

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
        if (!socket->bind(address, SearchReplyPort, QAbstractSocket::ReuseAddressHint)) {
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
        if (m_list->count() + lines.size() <= MaxListedLines)
            m_list->addItems(lines);
        m_timer->stop();
    }
}

void TSearchIPForm::timerFired()
{
    closeListener();
    m_list->clear();
    m_timer->stop();
}

void TSearchIPForm::selectClicked()
{
    const QList<QListWidgetItem *> selected = m_list->selectedItems();
    if (!selected.isEmpty()) {
        const FoundEntry entry = SplitFoundEntry(selected.first()->text());
        m_addressEdit->setText(entry.address);
        m_portEdit->setText(entry.port);
    }
    hide(); // enables the main window
}

void TSearchIPForm::showMessage(const QString &text)
{
    // Not modal to the code: the search goes on while the message is up.
    auto *box = new QMessageBox(QMessageBox::Warning, QGuiApplication::applicationDisplayName(),
                                text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
