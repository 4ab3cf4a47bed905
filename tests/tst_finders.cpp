// The finder dialogs: the converter-reply and relay-listing parsers by tables, then both
// dialogs driven through their widgets against responders on loopback.
#include "finders/getmirvoform.h"
#include "finders/mirvolist.h"
#include "finders/searchipform.h"
#include "finders/udpreply.h"
#include "support/accessible.h"
#include "support/enginerig.h"
#include "support/relayemu.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
// The two edits of a channel page on a stand-in main window, which the test disables as the
// "..." button does.
struct MainWindowStub {
    QWidget window;
    QLineEdit *address = new QLineEdit(&window);
    QLineEdit *port = new QLineEdit(&window);
    MainWindowStub()
    {
        address->setText(QStringLiteral("old address"));
        port->setText(QStringLiteral("old port"));
        window.show();
        window.setEnabled(false);
    }
};

QListWidget *listOf(QWidget *dialog)
{
    return dialog->findChild<QListWidget *>(QStringLiteral("ListBox1"));
}

QStringList linesOf(QWidget *dialog)
{
    QStringList lines;
    QListWidget *list = listOf(dialog);
    for (int i = 0; i < list->count(); ++i)
        lines.append(list->item(i)->text());
    return lines;
}

QPushButton *button(QWidget *dialog, const QString &text)
{
    const auto buttons = dialog->findChildren<QPushButton *>();
    for (QPushButton *b : buttons)
        if (b->text() == text && b->accessibleName() == text)
            return b;
    return nullptr;
}

void clickLine(QWidget *dialog, int row)
{
    QListWidget *list = listOf(dialog);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
}

// The texts of the messages the dialog shows (closed with their OK button), waiting up to
// waitMs for at least one.
QStringList takeMessages(QWidget *dialog, int waitMs = 3000)
{
    QStringList texts;
    (void)QTest::qWaitFor([&] { return !dialog->findChildren<QMessageBox *>().isEmpty(); }, waitMs);
    const auto boxes = dialog->findChildren<QMessageBox *>();
    for (QMessageBox *box : boxes) {
        if (!box->isVisible())
            continue;
        texts.append(box->text());
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return texts;
}

// A converter on loopback: answers every search request it gets with the scripted replies,
// each from its own address (127.0.0.x), to the sender of the request.
class UdpResponder : public QObject
{
public:
    explicit UdpResponder(const QList<QPair<QString, QByteArray>> &replies = {})
        : m_replies(replies)
    {
        m_socket.bind(QHostAddress::LocalHost, 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram request = m_socket.receiveDatagram();
                requests.append(request);
                for (const auto &[from, reply] : std::as_const(m_replies)) {
                    QUdpSocket out;
                    out.bind(QHostAddress(from), 0);
                    out.writeDatagram(reply, request.senderAddress(),
                                      quint16(request.senderPort()));
                }
            }
        });
    }
    quint16 port() const { return m_socket.localPort(); }
    QList<QNetworkDatagram> requests;

private:
    QUdpSocket m_socket;
    QList<QPair<QString, QByteArray>> m_replies;
};

// The search's own port in this run: the program's SearchReplyPort is fixed, and another run
// of these tests on the machine would share it (the search through the veth pair, in a network
// namespace of its own, keeps it).
quint16 ReplyPort = 0;

// The search dialog seeing one adapter, 127.0.0.1, its requests sent to responder.
std::unique_ptr<TSearchIPForm> loopbackSearch(MainWindowStub &main, const UdpResponder &responder)
{
    auto form = std::make_unique<TSearchIPForm>(&main.window, main.address, main.port, [] {
        return AdapterTable{{QStringLiteral("127.0.0.1")}, 0};
    });
    form->setRequestTarget(QHostAddress::LocalHost, responder.port());
    form->setReplyPort(ReplyPort);
    return form;
}

// Sends bytes to the search's listening port on 127.0.0.1 from 127.0.0.1.
void sendToSearch(const QByteArray &bytes)
{
    QUdpSocket out;
    out.writeDatagram(bytes, QHostAddress::LocalHost, ReplyPort);
}

const QByteArray Reply1 = "T481QX SN1234 L1_Port=4001 L2_Port=4002 ";
const QString Updating = QStringLiteral("Updating...");
} // namespace

class TestFinders : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void converterReply_data();
    void converterReply();
    void hostileConverterReplies();
    void foundEntry_data();
    void foundEntry();
    void relayListing_data();
    void relayListing();
    void hostileRelayListings();
    void listRequest();

    void searchListsEveryAnswerAndSelects();
    void searchUnanswered();
    void searchWaitingIgnoresUpdateAndActivation();
    void searchLeftAnyWayEnablesMainWindow();
    void searchFailures();
    void searchDropsOversizedAndCapsFloods();
    void searchSendsFromEveryAdapter();
    void searchThroughVethBroadcast();

    void listingShowsSerialsAndSelects();
    void listingReplies_data();
    void listingReplies();
    void listingRelaySilentOrClosing();
};

void TestFinders::converterReply_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QStringList>("lines"); // from sender 192.168.1.50; empty: ignored

    const QString a = QStringLiteral("192.168.1.50:");
    QTest::newRow("usual reply, blank at the end")
        << QByteArray("T481QX SN1234 L1_Port=4001 L2_Port=4002 ")
        << QStringList{a + "4001 (S/N:1234)", a + "4002 (S/N:1234)"};
    QTest::newRow("character after SN is kept")
        << QByteArray("T481QX SN=1234 L1_Port=4001 L2_Port=4002 ")
        << QStringList{a + "4001 (S/N:=1234)", a + "4002 (S/N:=1234)"};
    QTest::newRow("no blank after the last value: port 2 empty")
        << QByteArray("T481QX SN1234 L1_Port=4001 L2_Port=4002")
        << QStringList{a + "4001 (S/N:1234)", a + " (S/N:1234)"};
    QTest::newRow("text ends at the first zero byte")
        << QByteArray("T481QX SN1234 L1_Port=4001 L2_Port=4002 \0garbage more ", 54)
        << QStringList{a + "4001 (S/N:1234)", a + "4002 (S/N:1234)"};
    QTest::newRow("model only after a zero byte: ignored")
        << QByteArray("XX\0T481QX SN1 L1_Port=1 L2_Port=2 ", 34) << QStringList{};
    QTest::newRow("no model name: ignored")
        << QByteArray("T482QX SN1234 L1_Port=4001 L2_Port=4002 ") << QStringList{};
    QTest::newRow("model check is case-sensitive")
        << QByteArray("t481qx SN1234 L1_Port=4001 L2_Port=4002 ") << QStringList{};
    QTest::newRow("model name anywhere") << QByteArray("hello SN77 L1_Port=1 L2_Port=2 T481QX")
                                         << QStringList{a + "1 (S/N:77)", a + "2 (S/N:77)"};
    // A missing key counts as found at the start: "T4" is dropped for " SN", 8 characters
    // for each port key.
    QTest::newRow("missing SN") << QByteArray("T481QX L1_Port=4001 L2_Port=4002 ")
                                << QStringList{a + "4001 (S/N:81QX)", a + "4002 (S/N:81QX)"};
    QTest::newRow("missing L1_Port") << QByteArray("T481QX SN5 port=4001 L2_Port=4002 ")
                                     << QStringList{a + "001 (S/N:5)", a + "4002 (S/N:5)"};
    QTest::newRow("only the model name")
        << QByteArray("T481QX") << QStringList{a + " (S/N:)", a + " (S/N:)"};
    QTest::newRow("port keys in the other order") << QByteArray("T481QX SN9 L2_Port=2 L1_Port=1 ")
                                                  << QStringList{a + "1 (S/N:9)", a + " (S/N:9)"};
    QTest::newRow("first of repeated keys")
        << QByteArray("T481QX SN1 SN2 L1_Port=3 L1_Port=4 L2_Port=5 L2_Port=6 ")
        << QStringList{a + "3 (S/N:1)", a + "5 (S/N:1)"};
    QTest::newRow("Windows-1251 bytes") << QByteArray("T481QX SN\xc0\xe1 L1_Port=1 L2_Port=2 ")
                                        << QStringList{a + "1 (S/N:Аб)", a + "2 (S/N:Аб)"};
}

void TestFinders::converterReply()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QStringList, lines);
    QCOMPARE(ConverterReplyLines(QStringLiteral("192.168.1.50"), datagram), lines);
}

void TestFinders::hostileConverterReplies()
{
    // Anyone can send to the search port: large and odd datagrams give two lines or none,
    // never more, each no longer than the datagram plus the fixed text.
    QList<QByteArray> inputs = {QByteArray(), QByteArray(8192, ' '), QByteArray(8192, '\0'),
                                QByteArray(8192, '\xff')};
    QByteArray big = "T481QX";
    while (big.size() < 8192)
        big += " SN L1_Port L2_Port";
    inputs << big << "T481QX" + QByteArray(8186, 'x') << QByteArray("T481QX SN");
    QByteArray spaced = "T481QX SN";
    spaced += QByteArray(8000, 'z') + " L1_Port=" + QByteArray(100, '1') + " ";
    inputs << spaced;
    for (const QByteArray &in : std::as_const(inputs)) {
        const QStringList lines = ConverterReplyLines(QStringLiteral("10.0.0.1"), in);
        QVERIFY(lines.isEmpty() || lines.size() == 2);
        for (const QString &line : lines) {
            QVERIFY(line.startsWith(QStringLiteral("10.0.0.1:")));
            QVERIFY(line.endsWith(u')'));
            // A missing key makes a port overlap the serial, so at most twice the text.
            QVERIFY(line.size() <= 2 * in.size() + 24);
        }
        const qsizetype zero = in.indexOf('\0');
        QCOMPARE(lines.isEmpty(), !(zero < 0 ? in : in.left(zero)).contains("T481QX"));
    }
    const QStringList zz = ConverterReplyLines(QStringLiteral("10.0.0.1"), spaced);
    QCOMPARE(zz.value(0), QStringLiteral("10.0.0.1:") + QString(100, u'1') +
                              " (S/N:" + QString(8000, u'z') + ")");
}

void TestFinders::foundEntry_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::newRow("found entry") << "192.168.1.50:4001 (S/N:1234)"
                                 << "192.168.1.50"
                                 << "4001";
    QTest::newRow("empty port") << "192.168.1.50: (S/N:1234)"
                                << "192.168.1.50"
                                << "";
    QTest::newRow("placeholder") << "Updating..."
                                 << ""
                                 << "";
    QTest::newRow("second colon stays in the rest") << "1.2.3.4:5:6 x"
                                                    << "1.2.3.4"
                                                    << "5:6";
    QTest::newRow("no blank after the port") << "1.2.3.4:5"
                                             << "1.2.3.4"
                                             << "";
}

void TestFinders::foundEntry()
{
    QFETCH(QString, line);
    const FoundEntry entry = SplitFoundEntry(line);
    QTEST(entry.address, "address");
    QTEST(entry.port, "port");
}

void TestFinders::relayListing_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QList<qint32>>("serials");
    QTest::addColumn<QByteArray>("badToken"); // empty: none

    using L = QList<qint32>;
    QTest::newRow("two serials") << QByteArray("LIST 7530 7531") << true << L{30000, 30001}
                                 << QByteArray();
    QTest::newRow("LIST alone") << QByteArray("LIST") << true << L{} << QByteArray();
    QTest::newRow("runs of blanks")
        << QByteArray("LIST  7530   7531 ") << true << L{30000, 30001} << QByteArray();
    QTest::newRow("refused") << QByteArray("OK") << false << L{} << QByteArray();
    QTest::newRow("empty reply") << QByteArray() << false << L{} << QByteArray();
    QTest::newRow("case-sensitive") << QByteArray("list 7530") << false << L{} << QByteArray();
    QTest::newRow("bad token stops the list")
        << QByteArray("LIST 7530 XYZ 7531") << true << L{30000} << QByteArray("XYZ");
    QTest::newRow("top bit set is negative") << QByteArray("LIST FFFFFFFF 80000000") << true
                                             << L{-1, qint32(0x80000000u)} << QByteArray();
    QTest::newRow("lower case and leading zeros")
        << QByteArray("LIST 00000000000ff 0") << true << L{255, 0} << QByteArray();
    QTest::newRow("more than 32 bits")
        << QByteArray("LIST 1 100000000") << true << L{1} << QByteArray("100000000");
    QTest::newRow("line end is not a separator")
        << QByteArray("LIST 7530 7531\r\n") << true << L{30000} << QByteArray("7531\r\n");
    QTest::newRow("prefix is not allowed")
        << QByteArray("LIST 0x10") << true << L{} << QByteArray("0x10");
    QTest::newRow("sign is not allowed")
        << QByteArray("LIST -1") << true << L{} << QByteArray("-1");
    QTest::newRow("tab is not a separator")
        << QByteArray("LIST 1\t2") << true << L{} << QByteArray("1\t2");
    QTest::newRow("first token skipped whatever it is")
        << QByteArray("OK LIST 12") << true << L{} << QByteArray("LIST");
    QTest::newRow("LIST inside the first token")
        << QByteArray("xLISTx 12") << true << L{18} << QByteArray();
    QTest::newRow("text ends at zero byte")
        << QByteArray("LIST 10\0 zz", 11) << true << L{16} << QByteArray();
    QTest::newRow("LIST only after zero byte")
        << QByteArray("OK\0LIST 10", 10) << false << L{} << QByteArray();
}

void TestFinders::relayListing()
{
    QFETCH(QByteArray, reply);
    const RelayListing listing = ParseRelayListing(reply);
    QTEST(listing.accepted, "accepted");
    QTEST(listing.serials, "serials");
    QFETCH(QByteArray, badToken);
    QCOMPARE(listing.badToken.has_value(), !badToken.isEmpty());
    if (listing.badToken)
        QCOMPARE(*listing.badToken, badToken);
}

void TestFinders::hostileRelayListings()
{
    // One megabyte of serials: each listed once, in order, nothing else.
    QByteArray many = "LIST";
    for (int i = 0; i < 100000; ++i)
        many += ' ' + QByteArray::number(i, 16);
    const RelayListing listing = ParseRelayListing(many);
    QCOMPARE(listing.serials.size(), 100000);
    QCOMPARE(listing.serials.last(), 99999);
    QVERIFY(!listing.badToken);

    // A huge bad token is reported shortened.
    const RelayListing bad = ParseRelayListing("LIST " + QByteArray(1 << 20, 'g'));
    QVERIFY(bad.badToken);
    const QString message = BadSerialMessage(*bad.badToken);
    QVERIFY(message.size() < 200);
    QVERIFY(message.contains(QStringLiteral("ggg...")));
    QVERIFY(BadSerialMessage("XYZ").contains(QStringLiteral("'XYZ'")));
}

void TestFinders::initTestCase()
{
    ReplyPort = freeUdpPort();
    QVERIFY(ReplyPort != 0);
}

void TestFinders::listRequest()
{
    QCOMPARE(RelayListRequest(QStringLiteral("MOLVAK")), QByteArray("LIST MOLVAK"));
    // Letters outside ASCII go out one byte each, in Windows-1251.
    QCOMPARE(RelayListRequest(QStringLiteral("Пароль")),
             QByteArray("LIST \xcf\xe0\xf0\xee\xeb\xfc"));
    QCOMPARE(RelayListRequest(QString()), QByteArray("LIST "));
}

void TestFinders::searchListsEveryAnswerAndSelects()
{
    // A datagram that is not a converter's, then two converters, the second without the
    // closing blank.
    UdpResponder responder(
        {{QStringLiteral("127.0.0.1"), QByteArray("hello")},
         {QStringLiteral("127.0.0.1"), Reply1},
         {QStringLiteral("127.0.0.2"), "T481QX SN77 L1_Port=5001 L2_Port=5002"}});
    MainWindowStub main;
    auto form = loopbackSearch(main, responder);
    QCOMPARE(form->windowTitle(), QStringLiteral("SearchIPForm"));
    QCOMPARE(form->findChild<QLabel *>(QStringLiteral("Label1"))->text(),
             QStringLiteral("Converters IP and Port:"));
    QCOMPARE(listOf(form.get())->accessibleName(), QStringLiteral("Converters IP and Port:"));
    QVERIFY(button(form.get(), QStringLiteral("Update")));
    QVERIFY(button(form.get(), QStringLiteral("Select")));

    form->show();
    const QStringList four = {"127.0.0.1:4001 (S/N:1234)", "127.0.0.1:4002 (S/N:1234)",
                              "127.0.0.2:5001 (S/N:77)", "127.0.0.2: (S/N:77)"};
    QTRY_COMPARE(linesOf(form.get()), four);
    // A screen reader reads the heading and every line as shown, the list named by its heading.
    auto *heading = form->findChild<QLabel *>(QStringLiteral("Label1"));
    QCOMPARE(readableText(heading), QStringLiteral("Converters IP and Port:"));
    QCOMPARE(readableText(listOf(form.get())), heading->text());
    QCOMPARE(accessibleLines(listOf(form.get())), four);
    QCOMPARE(responder.requests.size(), 1);
    QCOMPARE(responder.requests[0].data(), QByteArray("SEEK T481QX"));
    QCOMPARE(responder.requests[0].senderAddress(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(responder.requests[0].senderPort(), ReplyPort);
    QVERIFY(!form->findChild<QTimer *>(QStringLiteral("Timer1"))->isActive());

    // The listener stays open after the first answer: a repeated answer is listed again.
    sendToSearch(Reply1);
    QTRY_COMPARE(listOf(form.get())->count(), 6);
    QCOMPARE(linesOf(form.get()).mid(4), four.mid(0, 2));

    clickLine(form.get(), 0);
    QTest::mouseClick(button(form.get(), QStringLiteral("Select")), Qt::LeftButton);
    QCOMPARE(main.address->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(main.port->text(), QStringLiteral("4001"));
    QVERIFY(main.window.isEnabled());
    QVERIFY(form->isHidden());

    // Shown again, it starts afresh: placeholder, a new request, the answers once more.
    main.window.setEnabled(false);
    form->show();
    QCOMPARE(linesOf(form.get()), QStringList{Updating});
    QCOMPARE(accessibleLines(listOf(form.get())), QStringList{Updating});
    QTRY_COMPARE(linesOf(form.get()), four);
    QCOMPARE(responder.requests.size(), 2);
    clickLine(form.get(), 3);
    QTest::mouseClick(button(form.get(), QStringLiteral("Select")), Qt::LeftButton);
    QCOMPARE(main.address->text(), QStringLiteral("127.0.0.2"));
    QCOMPARE(main.port->text(), QString());
}

void TestFinders::searchUnanswered()
{
    using namespace std::chrono_literals;
    UdpResponder responder;
    MainWindowStub main;
    auto form = loopbackSearch(main, responder);
    // The program waits TSearchIPForm::SearchTime; a shorter time here, room enough for the
    // ignored answer below.
    constexpr auto searchTime = 1000ms;
    form->setSearchTime(searchTime);
    auto *timer = form->findChild<QTimer *>(QStringLiteral("Timer1"));
    QSignalSpy ticks(timer, &QTimer::timeout);
    QElapsedTimer elapsed;
    elapsed.start();
    form->show();
    QCOMPARE(linesOf(form.get()), QStringList{Updating});
    QTRY_COMPARE(responder.requests.size(), 1);

    // Not a converter's answer: ignored, and the search goes on waiting.
    sendToSearch("T481Q SN1 L1_Port=1 L2_Port=2 ");
    QTest::qWait(300);
    QCOMPARE(ticks.size(), 0);
    QCOMPARE(linesOf(form.get()), QStringList{Updating});

    QTRY_COMPARE_WITH_TIMEOUT(ticks.size(), 1, 5000);
    QCOMPARE(listOf(form.get())->count(), 0);
    // The timer cannot fire early (a coarse timer is allowed 5 %).
    QVERIFY(elapsed.elapsed() >= searchTime.count() * 9 / 10);
    QVERIFY(!timer->isActive());

    // The listener is closed: a late answer is not received, and the port is free again.
    sendToSearch(Reply1);
    QTest::qWait(300);
    QCOMPARE(listOf(form.get())->count(), 0);
    {
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::LocalHost, ReplyPort, QAbstractSocket::DontShareAddress));
    }

    QTest::mouseClick(button(form.get(), QStringLiteral("Update")), Qt::LeftButton);
    QCOMPARE(linesOf(form.get()), QStringList{Updating});
    QTRY_COMPARE(responder.requests.size(), 2);
    QCOMPARE(ticks.size(), 1);
}

void TestFinders::searchWaitingIgnoresUpdateAndActivation()
{
    UdpResponder responder;
    MainWindowStub main;
    auto form = loopbackSearch(main, responder);
    form->show();
    QTRY_COMPARE(responder.requests.size(), 1);

    QTest::mouseClick(button(form.get(), QStringLiteral("Update")), Qt::LeftButton);
    QTest::qWait(300);
    QCOMPARE(responder.requests.size(), 1);
    QCOMPARE(linesOf(form.get()), QStringList{Updating});

    // Left and shown again while the search waits: the placeholder, no second request, and
    // the first search's answer still arrives.
    QTest::keyClick(form.get(), Qt::Key_Escape);
    QVERIFY(form->isHidden());
    main.window.setEnabled(false);
    form->show();
    QCOMPARE(linesOf(form.get()), QStringList{Updating});
    QTest::qWait(300);
    QCOMPARE(responder.requests.size(), 1);
    sendToSearch(Reply1);
    QTRY_COMPARE(listOf(form.get())->count(), 2);
}

void TestFinders::searchLeftAnyWayEnablesMainWindow()
{
    UdpResponder responder;
    MainWindowStub main;
    auto form = loopbackSearch(main, responder);

    form->show();
    QTest::keyClick(form.get(), Qt::Key_Escape);
    QVERIFY(form->isHidden());
    QVERIFY(main.window.isEnabled());

    main.window.setEnabled(false);
    form->show();
    form->close(); // the title bar's close button
    QVERIFY(form->isHidden());
    QVERIFY(main.window.isEnabled());

    // Select with nothing selected copies nothing.
    main.window.setEnabled(false);
    form->show();
    QTest::mouseClick(button(form.get(), QStringLiteral("Select")), Qt::LeftButton);
    QVERIFY(main.window.isEnabled());
    QCOMPARE(main.address->text(), QStringLiteral("old address"));
    QCOMPARE(main.port->text(), QStringLiteral("old port"));

    // Select on the placeholder puts two empty texts.
    main.window.setEnabled(false);
    form->show();
    clickLine(form.get(), 0);
    QTest::mouseClick(button(form.get(), QStringLiteral("Select")), Qt::LeftButton);
    QVERIFY(main.window.isEnabled());
    QCOMPARE(main.address->text(), QString());
    QCOMPARE(main.port->text(), QString());
}

void TestFinders::searchFailures()
{
    UdpResponder responder;
    {
        MainWindowStub main;
        TSearchIPForm form(&main.window, main.address, main.port, [] {
            return AdapterTable{{}, 13};
        });
        form.setRequestTarget(QHostAddress::LocalHost, responder.port());
        form.setReplyPort(ReplyPort);
        form.show();
        QCOMPARE(takeMessages(&form), QStringList{"GetAdaptersInfo failed with error: 13"});
        QCOMPARE(linesOf(&form), QStringList{Updating});
        QVERIFY(form.findChild<QTimer *>(QStringLiteral("Timer1"))->isActive());
        QTest::qWait(300);
        QCOMPARE(responder.requests.size(), 0);
    }

    // The search's port on the adapter's address is taken: the listener's error, nothing sent,
    // no timer; "Update" tries again.
    auto blocker = std::make_unique<QUdpSocket>();
    QVERIFY(blocker->bind(QHostAddress::LocalHost, ReplyPort, QAbstractSocket::DontShareAddress));
    MainWindowStub main;
    auto form = loopbackSearch(main, responder);
    form->show();
    const QStringList messages = takeMessages(form.get());
    QCOMPARE(messages.size(), 1);
    QVERIFY(!messages[0].isEmpty());
    QVERIFY(!messages[0].startsWith(QStringLiteral("GetAdaptersInfo")));
    QCOMPARE(linesOf(form.get()), QStringList{Updating});
    QVERIFY(!form->findChild<QTimer *>(QStringLiteral("Timer1"))->isActive());
    QTest::qWait(300);
    QCOMPARE(responder.requests.size(), 0);

    blocker.reset();
    QTest::mouseClick(button(form.get(), QStringLiteral("Update")), Qt::LeftButton);
    QTRY_COMPARE(responder.requests.size(), 1);
    QVERIFY(form->findChild<QTimer *>(QStringLiteral("Timer1"))->isActive());
}

void TestFinders::searchDropsOversizedAndCapsFloods()
{
    UdpResponder responder;
    MainWindowStub main;
    auto form = loopbackSearch(main, responder);
    form->show();
    QTRY_COMPARE(responder.requests.size(), 1);

    QByteArray oversized = Reply1;
    oversized += QByteArray(8193 - oversized.size(), 'x');
    sendToSearch(oversized);
    QTest::qWait(300);
    QCOMPARE(linesOf(form.get()), QStringList{Updating});

    QByteArray full = Reply1;
    full += QByteArray(8192 - full.size(), 'x');
    sendToSearch(full);
    QTRY_COMPARE(listOf(form.get())->count(), 2);

    // A flood of answers stops adding lines at the cap.
    for (int batch = 0; batch < 12; ++batch) {
        for (int i = 0; i < 50; ++i)
            sendToSearch(Reply1);
        QTest::qWait(20);
    }
    QTRY_COMPARE(listOf(form.get())->count(), TSearchIPForm::MaxListedLines);
    QTest::qWait(200);
    QCOMPARE(listOf(form.get())->count(), TSearchIPForm::MaxListedLines);
}

void TestFinders::searchSendsFromEveryAdapter()
{
    // Two adapters: the request leaves from each, and the converter's answer to each is
    // listed, twice.
    UdpResponder responder({{QStringLiteral("127.0.0.3"), Reply1}});
    MainWindowStub main;
    TSearchIPForm form(&main.window, main.address, main.port, [] {
        return AdapterTable{{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}, 0};
    });
    form.setRequestTarget(QHostAddress::LocalHost, responder.port());
    form.setReplyPort(ReplyPort);
    form.show();
    const QStringList two = {"127.0.0.3:4001 (S/N:1234)", "127.0.0.3:4002 (S/N:1234)"};
    QTRY_COMPARE(linesOf(&form), two + two);
    QStringList senders;
    for (const QNetworkDatagram &request : std::as_const(responder.requests)) {
        QCOMPARE(request.data(), QByteArray("SEEK T481QX"));
        senders << QStringLiteral("%1:%2")
                       .arg(request.senderAddress().toString())
                       .arg(request.senderPort());
    }
    senders.sort();
    QCOMPARE(senders, (QStringList{QStringLiteral("127.0.0.1:%1").arg(ReplyPort),
                                   QStringLiteral("127.0.0.2:%1").arg(ReplyPort)}));
}

namespace
{
struct RelayFixture {
    RelayEmu relay;
    MainWindowStub main;
    TGetMirvoForm form{&main.window, main.address, main.port,
                       [] { return QStringLiteral("127.0.0.1"); }};
    RelayFixture()
    {
        main.port->setEchoMode(QLineEdit::Password);
        main.port->setText(QStringLiteral("MOLVAK"));
        if (relay.listen())
            form.setRelayPort(relay.port());
        // The program waits TGetMirvoForm::QuietGap; the relay emulator's blocks come 50 ms
        // apart at most.
        form.setTimes(std::chrono::milliseconds(300), TGetMirvoForm::ReplyDeadline);
    }
};

// A loopback listener that never accepts and whose accept queue is already full: the kernel
// drops every further connection attempt, as a black hole does.
class FullListener
{
public:
    FullListener()
    {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // A backlog of 0 holds one connection: the filler takes it.
        if (m_listener < 0 ||
            bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(m_listener, 0) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_filler >= 0 &&
            ::connect(m_filler, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~FullListener()
    {
        for (const int fd : {m_filler, m_listener})
            if (fd >= 0)
                close(fd);
    }
    // 0 when the listener could not be set up.
    quint16 port() const { return m_port; }
    // True when a connect to it is still unanswered after a while.
    bool swallowsConnects() const
    {
        if (m_port == 0)
            return false;
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        const bool pending =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
            errno == EINPROGRESS;
        pollfd wait{probe, POLLOUT, 0};
        const bool swallowed = pending && poll(&wait, 1, 300) == 0;
        if (probe >= 0)
            close(probe);
        return swallowed;
    }

private:
    int m_listener = -1;
    int m_filler = -1;
    quint16 m_port = 0;
};

// What the relay does after the parts of its reply.
enum RelayEnd { StaysOpen, Closes, NobodyListens, NeverAccepts };
} // namespace

void TestFinders::listingShowsSerialsAndSelects()
{
    RelayFixture f;
    QVERIFY(f.relay.isListening());
    f.main.port->setText(QStringLiteral("Пароль"));
    f.relay.setListReplies({"LIST 7530 7531"});
    QCOMPARE(f.form.windowTitle(), QStringLiteral("GetMirvoForm"));
    QCOMPARE(listOf(&f.form)->accessibleName(), QStringLiteral("Converters S/N:"));

    f.form.show();
    QTRY_COMPARE(linesOf(&f.form), (QStringList{"30000", "30001"}));
    // The secret word goes out in Windows-1251, with no terminator; the label shows it masked.
    QCOMPARE(f.relay.listRequests(), QList<QByteArray>{"LIST \xcf\xe0\xf0\xee\xeb\xfc"});
    const QString label = f.form.findChild<QLabel *>(QStringLiteral("Label1"))->text();
    QCOMPARE(label, "Converters S/N for \"" + f.main.port->displayText() + "\"");
    QVERIFY(!label.contains(QStringLiteral("Пароль")));
    // A screen reader reads the heading as it now stands, also as the list's name, and the lines.
    QCOMPARE(readableText(f.form.findChild<QLabel *>(QStringLiteral("Label1"))), label);
    QCOMPARE(readableText(listOf(&f.form)), label);
    QCOMPARE(accessibleLines(listOf(&f.form)), (QStringList{"30000", "30001"}));
    QTRY_VERIFY(!f.relay.connection(0)->isOpen()); // the client closes after the reply
    QCOMPARE(takeMessages(&f.form, 300), QStringList{});

    clickLine(&f.form, 0);
    QTest::mouseClick(button(&f.form, QStringLiteral("Select")), Qt::LeftButton);
    QCOMPARE(f.main.address->text(), QStringLiteral("30000"));
    QCOMPARE(f.main.port->text(), QStringLiteral("Пароль"));
    QVERIFY(f.main.window.isEnabled());
    QVERIFY(f.form.isHidden());

    // Update asks again on a new connection.
    f.relay.setListReplies({"LIST 1"});
    f.main.window.setEnabled(false);
    f.form.show();
    QTRY_COMPARE(linesOf(&f.form), QStringList{"1"});
    QTest::mouseClick(button(&f.form, QStringLiteral("Update")), Qt::LeftButton);
    QTRY_COMPARE(f.relay.connectionCount(), 3);
    QCOMPARE(linesOf(&f.form), QStringList{Updating}); // the relay has no answer left
}

void TestFinders::listingReplies_data()
{
    QTest::addColumn<QList<QByteArray>>("parts"); // the reply's blocks, sent 50 ms apart
    QTest::addColumn<int>("relayEnd");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("messages");

    using B = QList<QByteArray>;
    using S = QStringList;
    const S connectError{"Error Connect to Mirvo"};
    QTest::newRow("runs of blanks")
        << B{"LIST  7530   7531 "} << int(StaysOpen) << S{"30000", "30001"} << S{};
    QTest::newRow("LIST alone") << B{"LIST"} << int(StaysOpen) << S{} << S{};
    QTest::newRow("refused") << B{"OK"} << int(StaysOpen) << S{} << S{"Error GetList"};
    QTest::newRow("bad token") << B{"LIST 7530 XYZ 7531"} << int(StaysOpen) << S{"30000"}
                               << S{BadSerialMessage("XYZ")};
    QTest::newRow("negative") << B{"LIST FFFFFFFF"} << int(StaysOpen) << S{"-1"} << S{};
    QTest::newRow("line end after the last number fails it")
        << B{"LIST 7530 7531\r\n"} << int(StaysOpen) << S{"30000"}
        << S{BadSerialMessage("7531\r\n")};

    // A reply in several blocks is read whole, whatever the blocks split.
    QTest::newRow("two blocks, a number split")
        << B{"LIST 1234 ABC", "D 5678 "} << int(StaysOpen) << S{"4660", "43981", "22136"} << S{};
    QTest::newRow("two blocks, LIST split") << B{"LI", "ST 10"} << int(StaysOpen) << S{"16"} << S{};
    QTest::newRow("two blocks, the line end still fails")
        << B{"LIST 7530 75", "31\r\n"} << int(StaysOpen) << S{"30000"}
        << S{BadSerialMessage("7531\r\n")};
    // With these rows the quiet gap is longer than the test: only the close ends the reply.
    QTest::newRow("relay closes after two blocks")
        << B{"LIST 1", " 2"} << int(Closes) << S{"1", "2"} << S{};
    QTest::newRow("relay closes without a word") << B{} << int(Closes) << S{Updating} << S{};

    // Past the cap the reply ends; the token the cap splits ("ABCD", cut to "ABC") is dropped.
    QByteArray big = "LIST" + QByteArray(" 1").repeated(32764) + " ABCD";
    QVERIFY(big.indexOf("ABCD") < TGetMirvoForm::MaxReplyBytes &&
            big.size() > TGetMirvoForm::MaxReplyBytes);
    big += QByteArray(" 2").repeated(500000);
    QTest::newRow("over the size cap") << B{big} << int(StaysOpen) << S(32764, "1") << S{};

    // No whole reply before the deadline: a connection error.
    QTest::newRow("silent relay") << B{} << int(StaysOpen) << S{} << connectError;
    QTest::newRow("reply that never ends")
        << (B{"LIST"} + B(100, " 1")) << int(StaysOpen) << S{} << connectError;
    QTest::newRow("connect never completes") << B{} << int(NeverAccepts) << S{} << connectError;
    QTest::newRow("relay unreachable") << B{} << int(NobodyListens) << S{} << connectError;
}

void TestFinders::listingReplies()
{
    using namespace std::chrono_literals;
    QFETCH(QList<QByteArray>, parts);
    QFETCH(int, relayEnd);
    QFETCH(QStringList, messages);
    RelayFixture f;
    QVERIFY(f.relay.isListening());
    // A row that ends in a connection error reaches a short deadline (past the quiet gap and
    // well before "never ends" stops sending); a reply that ends has the default one, so
    // that only its end can end it.
    const bool reachesDeadline = messages == QStringList{"Error Connect to Mirvo"};
    const std::chrono::milliseconds deadline =
        reachesDeadline ? 600ms : std::chrono::milliseconds(TGetMirvoForm::ReplyDeadline);
    f.form.setTimes(relayEnd == Closes ? 1h : 300ms, deadline);
    auto *quiet = f.form.findChild<QTimer *>(QStringLiteral("QuietTimer"));
    auto *deadlineTimer = f.form.findChild<QTimer *>(QStringLiteral("DeadlineTimer"));
    QVERIFY(quiet && deadlineTimer);
    QSignalSpy deadlineTicks(deadlineTimer, &QTimer::timeout);
    FullListener blackHole;
    if (relayEnd == NeverAccepts) {
        QVERIFY(blackHole.swallowsConnects());
        f.form.setRelayPort(blackHole.port());
    } else if (relayEnd == NobodyListens) {
        f.form.setRelayPort(closedPort());
    } else {
        f.relay.setListReplies({RelayEmu::ListReply(parts, relayEnd == Closes)});
    }
    f.form.show();
    if (relayEnd == StaysOpen || relayEnd == Closes) {
        QTRY_COMPARE(f.relay.connectionCount(), 1);
        QTRY_VERIFY(!f.relay.connection(0)->isOpen());
        QCOMPARE(f.relay.listRequests(), QList<QByteArray>{"LIST MOLVAK"});
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!f.form.findChildren<QMessageBox *>().isEmpty(), 5000);
    }
    // Whatever ended the listing, nothing more comes of it: neither of its times runs on,
    // and what is queued meanwhile changes nothing.
    QTRY_VERIFY(!quiet->isActive() && !deadlineTimer->isActive());
    QTest::qWait(100);
    QCOMPARE(deadlineTicks.size(), reachesDeadline && relayEnd != NobodyListens ? 1 : 0);
    QTEST(takeMessages(&f.form, 0), "messages");
    QTEST(linesOf(&f.form), "lines");
    QVERIFY(!quiet->isActive() && !deadlineTimer->isActive());

    // The dialog is ready for "Update", which asks again.
    f.form.setTimes(300ms, TGetMirvoForm::ReplyDeadline);
    f.form.setRelayPort(f.relay.port());
    f.relay.setListReplies({"LIST 10"});
    QTest::mouseClick(button(&f.form, QStringLiteral("Update")), Qt::LeftButton);
    QTRY_COMPARE(linesOf(&f.form), QStringList{"16"});
    QCOMPARE(takeMessages(&f.form, 0), QStringList{});
}

void TestFinders::listingRelaySilentOrClosing()
{
    RelayFixture f;
    QVERIFY(f.relay.isListening());
    f.form.show(); // the relay has no answer: it stays silent
    QTRY_COMPARE(f.relay.listRequests().size(), 1);
    QTest::mouseClick(button(&f.form, QStringLiteral("Update")), Qt::LeftButton);
    QTest::qWait(300);
    QCOMPARE(f.relay.connectionCount(), 1);
    QCOMPARE(f.relay.listRequests().size(), 1);
    QCOMPARE(linesOf(&f.form), QStringList{Updating});

    // The dialog stays usable: it can be left; the placeholder selected goes in as it is.
    clickLine(&f.form, 0);
    QTest::mouseClick(button(&f.form, QStringLiteral("Select")), Qt::LeftButton);
    QVERIFY(f.form.isHidden());
    QVERIFY(f.main.window.isEnabled());
    QCOMPARE(f.main.address->text(), Updating);

    // The relay closes without a word: no message, the placeholder stays, and the next
    // activation asks again.
    f.main.window.setEnabled(false);
    f.form.show();
    f.relay.connection(0)->close();
    QTest::qWait(300);
    QCOMPARE(takeMessages(&f.form, 100), QStringList{});
    QCOMPARE(linesOf(&f.form), QStringList{Updating});
    QTest::keyClick(&f.form, Qt::Key_Escape);
    QVERIFY(f.main.window.isEnabled());
    f.relay.setListReplies({"LIST 2"});
    f.main.window.setEnabled(false);
    f.form.show();
    QTRY_COMPARE(linesOf(&f.form), QStringList{"2"});
    QCOMPARE(f.relay.connectionCount(), 2);
}

void TestFinders::searchThroughVethBroadcast()
{
    // The real broadcast, from the real adapter table, inside a namespace this test makes:
    // its only adapter is one end of a veth pair whose other end sits in a second namespace
    // with a converter that answers only datagrams sent to 255.255.255.255.
    if (geteuid() != 0)
        QSKIP("network namespaces need root");
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        QSKIP("the ip command (iproute2) is missing");
    if (!QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
        QSKIP("/usr/bin/python3 is missing");
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0)
        QSKIP("cannot keep the current network namespace");
    if (unshare(CLONE_NEWNET) != 0) {
        close(home);
        QSKIP("network namespaces are not allowed here");
    }
    // Sockets and child processes of this (main) thread live in the new namespace until then.
    auto backHome = qScopeGuard([home] {
        if (setns(home, CLONE_NEWNET) != 0)
            qFatal("cannot return to the test's network namespace");
        close(home);
    });
    const auto ip = [](const QStringList &args) {
        QProcess p;
        p.start(QStringLiteral("ip"), args);
        return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    };
    const QString peer = QStringLiteral("lvfinders%1").arg(getpid());
    if (!ip({"netns", "add", peer}))
        QSKIP("cannot create a named network namespace");
    auto removePeer = qScopeGuard([&] { ip({"netns", "del", peer}); });
    QVERIFY(ip({"link", "set", "lo", "up"}));
    QVERIFY(ip({"link", "add", "lvf0", "type", "veth", "peer", "name", "lvf1", "netns", peer}));
    QVERIFY(ip({"addr", "add", "10.201.7.1/24", "dev", "lvf0"}));
    // A second address on the same interface: still one adapter, so one request.
    QVERIFY(ip({"addr", "add", "10.201.7.3/24", "dev", "lvf0"}));
    QVERIFY(ip({"link", "set", "lvf0", "up"}));
    QVERIFY(ip({"netns", "exec", peer, "ip", "addr", "add", "10.201.7.2/24", "dev", "lvf1"}));
    QVERIFY(ip({"netns", "exec", peer, "ip", "link", "set", "lvf1", "up"}));

    QCOMPARE(SystemAdapterTable().addresses, QStringList{"10.201.7.1"});
    QCOMPARE(SystemAdapterTable().error, 0);

    // It answers every request until none has come for 1 s.
    const QString converter = QStringLiteral(R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("255.255.255.255", 9000))
s.settimeout(30)
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
out.bind(("10.201.7.2", 0))
print("ready", flush=True)
try:
    for _ in range(10):
        data, sender = s.recvfrom(9000)
        print(data.decode("latin-1"), sender[0], sender[1], flush=True)
        out.sendto(b"T481QX SN4242 L1_Port=4001 L2_Port=4002 ", sender)
        s.settimeout(1)
except socket.timeout:
    pass
)");
    QProcess responder;
    responder.start(QStringLiteral("ip"),
                    {"netns", "exec", peer, "/usr/bin/python3", "-c", converter});
    QVERIFY(responder.waitForReadyRead(10000));
    QCOMPARE(responder.readLine().trimmed(), QByteArray("ready"));

    MainWindowStub main;
    TSearchIPForm form(&main.window, main.address, main.port); // the system's adapter table
    form.show();
    const QStringList found = {"10.201.7.2:4001 (S/N:4242)", "10.201.7.2:4002 (S/N:4242)"};
    QTRY_COMPARE_WITH_TIMEOUT(linesOf(&form), found, 4000);
    QTRY_COMPARE_WITH_TIMEOUT(responder.state(), QProcess::NotRunning, 8000);
    QCOMPARE(responder.exitCode(), 0);
    // From the program's own port: nothing else can hold it in this namespace.
    QCOMPARE(responder.readAll().trimmed(), QByteArray("SEEK T481QX 10.201.7.1 14000"));
    QCOMPARE(linesOf(&form), found); // listed once

    clickLine(&form, 1);
    QTest::mouseClick(button(&form, QStringLiteral("Select")), Qt::LeftButton);
    QCOMPARE(main.address->text(), QStringLiteral("10.201.7.2"));
    QCOMPARE(main.port->text(), QStringLiteral("4002"));
    QVERIFY(main.window.isEnabled());
}

QTEST_MAIN(TestFinders)
#include "tst_finders.moc"
