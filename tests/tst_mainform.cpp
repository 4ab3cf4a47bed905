// The main window driven through its real widgets on the offscreen platform: page fill, edits
// into the records, switching on and off, indication, finder buttons, program entry.
#include "support/accessible.h"
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/localprogram.h"
#include "support/programhome.h"
#include "support/relayemu.h"
#include "support/settingsfile.h"

#include "app/qttranslation.h"

#include "engine/enginethread.h"
#include "engine/net/peerlistener.h"
#include "engine/protocol/linkstatus.h"
#include "engine/settings/settings.h"
#include "finders/getmirvoform.h"
#include "finders/searchipform.h"
#include "platform/epolldispatcher.h"
#include "platform/virtualport.h"
#include "ui/application.h"
#include "ui/channellistmodel.h"
#include "ui/indication.h"
#include "ui/mainform.h"
#include "ui/pathedit.h"
#include "ui/spinedit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QTableView>
#include <QTableWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <functional>
#include <memory>
#include <type_traits>

using namespace std::chrono_literals;

namespace
{

// The stored values of a record (the table's), for comparing records before and after.
QString persistent(const VcpChannel &c)
{
    QStringList values;
    for (const ChannelValue &v : ChannelValues) {
        WithField(v, c, [&values](const auto &f) {
            using T = std::remove_cvref_t<decltype(f)>;
            if constexpr (std::is_same_v<T, QString>)
                values << f;
            else if constexpr (std::is_same_v<T, QByteArray>)
                values << QString::fromLatin1(f);
            else
                values << QString::number(int(f));
        });
    }
    return values.join(u'|');
}

// A window over a rig's engine. The rig's settings file may be prepared before window().
// The window's fixed size: the channel list beside the page.
const QSize FormSize(952, 328);

struct Window {
    // With ownThread the window's engine runs on a thread of its own over the rig's settings
    // file, as in the program; the rig's engine then only prepares that file, and the records
    // are read through record() or inEngine().
    explicit Window(bool onOwnThread = false) : ownThread(onOwnThread) {}

    // Fixed at construction but acted on only when window() first builds the form. Until then
    // engineThread is null, even in a window meant to have its own engine thread.
    bool ownThread;
    // The order of these three members matters: they are destroyed in reverse, so the form goes
    // first while the engine it refers to still exists, then the engine's thread, and last the rig
    // whose settings file both engines use.
    EngineRig rig;
    std::unique_ptr<EngineThread> engineThread;
    std::unique_ptr<TMainForm> form;

    ChannelEngine &engine() { return engineThread ? engineThread->engine() : *rig.engine; }
    TMainForm &window()
    {
        if (!form) {
            if (ownThread)
                engineThread = std::make_unique<EngineThread>(
                    rig.settings, [] { return new EpollEventDispatcher; });
            form = std::make_unique<TMainForm>(engine());
            // The tick's quiet check counts at a short period, as the engine's ticks do.
            form->setQuietCheckPeriod(std::chrono::milliseconds(300));
            form->show();
            if (!QTest::qWaitForWindowExposed(form.get()))
                qWarning("window not exposed");
        }
        return *form;
    }
    template <typename T> T *get(const char *name)
    {
        T *w = window().findChild<T *>(QString::fromLatin1(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
    Channel &live(int i)
    {
        if (engineThread)
            qFatal("an engine on its own thread is read through record() or inEngine()");
        return rig.engine->channel(i);
    }
    VcpChannel &channel(int i) { return live(i).settings(); }
    // Runs f on the engine's thread and returns its result.
    template <typename F> auto inEngine(F f) { return engine().call(f); }
    // A copy of the record of channel i, as the engine holds it now.
    VcpChannel record(int i)
    {
        return inEngine([this, i] { return engine().channel(i).settings(); });
    }
    // Channel index's page by a click on its row of the list; past the last channel, the
    // settings by a click on their tab.
    void choosePage(int index)
    {
        auto *list = get<QTableView>("ChannelListV");
        if (index >= list->model()->rowCount()) {
            QTabBar *tabs = get<QTabBar>("TabControl1");
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(1).center());
            return;
        }
        list->scrollTo(list->model()->index(index, 0));
        const QRect row = list->visualRect(list->model()->index(index, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    }
    // The port names of the list's rows, in order.
    QStringList listNames()
    {
        auto *list = get<QTableView>("ChannelListV");
        QStringList names;
        for (int row = 0; row < list->model()->rowCount(); ++row)
            names << list->model()->index(row, 0).data().toString();
        return names;
    }
    void click(const char *name)
    {
        auto *button = get<QAbstractButton>(name);
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }
    // Replaces the text of an edit by typing, as a user does (select all, then type).
    void type(QWidget *edit, const QString &text)
    {
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        if (text.isEmpty())
            QTest::keyClick(edit, Qt::Key_Delete);
        // One key event per character, also for letters outside Latin-1.
        for (const QChar ch : text) {
            QTest::sendKeyEvent(QTest::Press, edit, Qt::Key_unknown, QString(ch), {});
            QTest::sendKeyEvent(QTest::Release, edit, Qt::Key_unknown, QString(ch), {});
        }
    }
    // Texts of the message boxes now shown over the window; closes them all.
    QStringList takeBoxes()
    {
        QStringList texts;
        for (QMessageBox *box : window().findChildren<QMessageBox *>()) {
            if (box->isVisible())
                texts << box->text();
            box->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return texts;
    }
    // The record as the settings file holds it now.
    VcpChannel saved(int index) { return LoadChannelSettings(index, rig.settings, "MOLVAK"); }
    QStringList gridRows()
    {
        QStringList rows;
        auto *grid = get<QTableWidget>("ConnectionsG");
        for (int r = 0; r < grid->rowCount(); ++r)
            rows << grid->item(r, 0)->text();
        return rows;
    }
};

} // namespace

class TestMainForm : public QObject
{
    Q_OBJECT
private slots:
    void trafficForm_data();
    void trafficForm();
    void designAndAccessibleNames();
    void switchingTabsChangesNothing();
    void settingsTabKeepsPageAndIndication();
    void indicationOnlyWhileLookedAt_data();
    void indicationOnlyWhileLookedAt();
    void directRelaySwitchKeepsBothSets();
    void editsReachRecordAtOnce_data();
    void editsReachRecordAtOnce();
    void rejectedNumberLeavesRecord_data();
    void rejectedNumberLeavesRecord();
    void hexSerialNumberStoredDecimal();
    void comNameRelabelsTabOnly();
    void switchOnTalksToConverter_data();
    void switchOnTalksToConverter();
    void valueLabelsReadAsShown();
    void pageLayout();
    void farEndLineShown();
    void toggleActionDoesWhatTheBoxShows_data();
    void toggleActionDoesWhatTheBoxShows();
    void runningChannelKeepsItsRole_data();
    void runningChannelKeepsItsRole();
    void switchOnFailsForWantOfPort_data();
    void switchOnFailsForWantOfPort();
    void listenerThatCannotBindSavesNothing_data();
    void listenerThatCannotBindSavesNothing();
    void unreadableValueReachesErrorBox_data();
    void unreadableValueReachesErrorBox();
    void peerGridFollowsPeers_data();
    void peerGridFollowsPeers();
    void maxConnectionsShownAsStored();
    void spinBoxesStepWithinTheirRows();
    void whoMayConnectFromThePage_data();
    void whoMayConnectFromThePage();
    void tlsFromItsDialog();
    void formCreateStartsEnabledChannels_data();
    void formCreateStartsEnabledChannels();
    void formCreateReportsPortNotMade_data();
    void formCreateReportsPortNotMade();
    void busResetAndRelayHost();
    void finderButtonFillsChannelFromDialog_data();
    void finderButtonFillsChannelFromDialog();
    void threeChannelsAndTheCountField();
    void manyChannelsKeepTheWindowsSize();
    void channelListActsOnSeveral();
    void exportAndImportThroughTheirDialogs();
    void qtTextsInRussian();
    void withoutDisplayRunsChannels();
};

void TestMainForm::trafficForm_data()
{
    QTest::addColumn<quint32>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0u << "0M 0k 0b";
    QTest::newRow("bytes only") << 1023u << "0M 0k 1023b";
    QTest::newRow("one kibibyte") << 1024u << "0M 1k 0b";
    QTest::newRow("just under a mebibyte") << 1048575u << "0M 1023k 1023b";
    QTest::newRow("one mebibyte") << 1048576u << "1M 0k 0b";
    // 1234567 is 1 x 1048576 with 185991 left; that is 181 x 1024 with 647 left, giving 1M 181k
    // 647b. The parts are split off, not rounded.
    QTest::newRow("all three parts") << 1234567u << "1M 181k 647b";
    // The largest 32-bit count gives 4095M: the M part has no larger unit above it and simply
    // grows, while k and b stay below 1024.
    QTest::newRow("largest count") << 4294967295u << "4095M 1023k 1023b";
}

void TestMainForm::trafficForm()
{
    QFETCH(quint32, bytes);
    QFETCH(QString, text);
    QCOMPARE(TrafficText(bytes), text);
}

void TestMainForm::designAndAccessibleNames()
{
    Window w;
    TMainForm &form = w.window();
    QCOMPARE(form.windowTitle(), QStringLiteral("LINVAR"));
    QCOMPARE(form.size(), FormSize);
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    QTabBar *tabs = w.get<QTabBar>("TabControl1");
    QCOMPARE(tabs->count(), 2);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Виртуальный COM6"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("Настройки"));
    QCOMPARE(w.listNames(), (QStringList{"COM6", "COM7"}));
    QCOMPARE(w.get<QTableView>("ChannelListV")->accessibleName(), QStringLiteral("Каналы"));
    auto *com = w.get<QComboBox>("ComE");
    QCOMPARE(com->count(), 16);
    QCOMPARE(com->itemText(0), QStringLiteral("COM1"));
    QCOMPARE(com->itemText(15), QStringLiteral("COM16"));
    QCOMPARE(w.get<QTableWidget>("ConnectionsG")->horizontalHeaderItem(0)->text(),
             QStringLiteral("IP"));
    QCOMPARE(w.get<QTableWidget>("ConnectionsG")->rowCount(), 8);
    // Showing the window ran the indication at once over the fill's bare text.
    QCOMPARE(w.get<QLabel>("StatusL")->text(), QStringLiteral("TCP: Waiting..."));

    // A port name longer than the record can hold cannot be typed.
    w.type(com->lineEdit(), QString(70, QLatin1Char('x')));
    QCOMPARE(com->currentText().size(), 63);

    // Every control can be found by what the user reads next to it.
    const QList<QWidget *> controls = form.findChildren<QWidget *>();
    int named = 0;
    for (QWidget *control : controls) {
        const bool interactive = qobject_cast<QAbstractButton *>(control) ||
                                 qobject_cast<QAbstractSpinBox *>(control) ||
                                 qobject_cast<QComboBox *>(control) ||
                                 (qobject_cast<QLineEdit *>(control) &&
                                  !qobject_cast<QAbstractSpinBox *>(control->parent()) &&
                                  !qobject_cast<QComboBox *>(control->parent()));
        if (!interactive ||
            control->objectName().isEmpty()) // unnamed: inner parts of Qt's own widgets
            continue;
        QVERIFY2(!control->accessibleName().isEmpty(),
                 qPrintable(control->objectName() + QLatin1Char('/') +
                            control->metaObject()->className() + QLatin1Char('/') +
                            (control->parent() ? control->parent()->objectName() : QString())));
        ++named;
    }
    QVERIFY(named >= 20);
    for (QLabel *label : form.findChildren<QLabel *>()) {
        QWidget *buddy = label->buddy();
        if (!buddy)
            continue;
        // A control is named by its caption; a value label is read by its value and labelled
        // by its caption.
        if (qobject_cast<QLabel *>(buddy))
            QCOMPARE(whatItIs(buddy), label->text());
        else
            QCOMPARE(buddy->accessibleName(), label->text());
    }
}

void TestMainForm::switchingTabsChangesNothing()
{
    Window w;
    w.channel(1).Mode = ModeServer;
    SaveChannelSettings(w.channel(1), 1, w.rig.settings);
    w.window();
    const QString before0 = persistent(w.channel(0));
    const QString before1 = persistent(w.channel(1));
    for (int round = 0; round < 3; ++round) {
        w.choosePage(1);
        QCOMPARE(w.window().currentPage(), 1);
        QVERIFY(w.get<QRadioButton>("ServerRB")->isChecked());
        QVERIFY(w.get<QWidget>("ServerGB")->isVisible());
        QVERIFY(!w.get<QWidget>("ClientGB")->isVisible());
        QCOMPARE(w.get<QComboBox>("ComE")->currentText(), QStringLiteral("COM7"));
        QCOMPARE(w.get<QLineEdit>("LPortE")->text(), QStringLiteral("5001"));
        w.choosePage(0);
        QCOMPARE(w.window().currentPage(), 0);
        QVERIFY(w.get<QWidget>("ClientGB")->isVisible());
        QCOMPARE(w.get<QLineEdit>("RAddrE")->text(), QStringLiteral("192.168.1.100"));
        QCOMPARE(w.get<QLineEdit>("RPortE")->text(), QStringLiteral("1000"));
    }
    QCOMPARE(persistent(w.channel(0)), before0);
    QCOMPARE(persistent(w.channel(1)), before1);
    QVERIFY(!w.live(0).port()->PortCreated());
    QVERIFY(!w.live(1).port()->PortCreated());
    QVERIFY(!w.live(1).listener()->isListening());
    QVERIFY(w.takeBoxes().isEmpty());
}

void TestMainForm::settingsTabKeepsPageAndIndication()
{
    ConverterEmu converter;
    QVERIFY(converter.listen());
    Window w;
    w.window();
    w.choosePage(1);
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("127.0.0.1"));
    w.type(w.get<QLineEdit>("RPortE"), QString::number(converter.port()));
    w.click("EnabledCB");
    QTRY_VERIFY_WITH_TIMEOUT(converter.connection(0), 5000);
    converter.connection(0)->send(QByteArray(1234, 'x'));
    QTRY_COMPARE_WITH_TIMEOUT(w.live(1).bytesIn(), 1234u, 5000);
    // The fill shows the plain count and the bare status; the next tick the traffic form.
    w.choosePage(0);
    w.choosePage(1);
    QCOMPARE(w.get<QLabel>("InL")->text(), QStringLiteral("1234"));
    QCOMPARE(w.get<QLabel>("StatusL")->text(), QStringLiteral("Connected"));
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("InL")->text(), QStringLiteral("0M 1k 210b"), 2000);
    QCOMPARE(w.get<QLabel>("StatusL")->text(), QStringLiteral("TCP: Connected"));
    QCOMPARE(w.get<QLabel>("ComL")->text(), QStringLiteral("COM: Создан"));

    w.choosePage(2);
    QVERIFY(!w.get<QWidget>("Panel1")->isVisible());
    QVERIFY(w.get<QWidget>("CreateCB")->isVisible());
    QCOMPARE(w.window().currentPage(), 1);
    converter.connection(0)->send(QByteArray(814, 'y'));
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("InL")->text(), QStringLiteral("0M 2k 0b"), 5000);
    w.choosePage(1);
    QVERIFY(w.get<QWidget>("Panel1")->isVisible());
    QCOMPARE(w.get<QComboBox>("ComE")->currentText(), QStringLiteral("COM7"));
    w.click("EnabledCB");
    QVERIFY(w.takeBoxes().isEmpty());
}

void TestMainForm::indicationOnlyWhileLookedAt_data()
{
    QTest::addColumn<bool>("ownThread");
    QTest::addColumn<bool>("minimise");
    QTest::newRow("hidden") << false << false;
    QTest::newRow("minimised") << false << true;
    QTest::newRow("hidden, engine on its own thread") << true << false;
    QTest::newRow("minimised, engine on its own thread") << true << true;
}

void TestMainForm::indicationOnlyWhileLookedAt()
{
    QFETCH(bool, ownThread);
    QFETCH(bool, minimise);
    ConverterEmu converter;
    QVERIFY(converter.listen());
    Window w(ownThread);
    TMainForm &form = w.window();
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("127.0.0.1"));
    w.type(w.get<QLineEdit>("RPortE"), QString::number(converter.port()));
    w.type(w.get<QSpinBox>("ReconnectSE"), QStringLiteral("60")); // a lost link stays lost
    w.click("EnabledCB");
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("StatusL")->text(), QStringLiteral("TCP: Connected"),
                              5000);
    QCOMPARE(w.get<QLabel>("OutL")->text(), QStringLiteral("0M 0k 0b"));
    LocalProgram program;
    QVERIFY(program.open(w.get<QLineEdit>("PathE")->text(), LocalProgram::Raw));

    // Nobody looks: the counters and the status change, the page does not follow.
    if (minimise)
        form.setWindowState(Qt::WindowMinimized); // no tray here: it stays on the taskbar
    else
        form.hide();
    QCOMPARE(form.isVisible(), minimise);
    QVERIFY(program.write("hello"));
    QTRY_VERIFY_WITH_TIMEOUT(
        converter.connection(0) && converter.connection(0)->received() == "hello", 5000);
    converter.connection(0)->send("abc");
    QTRY_COMPARE_WITH_TIMEOUT(w.inEngine([&w] { return w.engine().channel(0).bytesIn(); }), 3u,
                              5000);
    converter.stopListening();
    converter.connection(0)->close();
    QTRY_COMPARE_WITH_TIMEOUT(w.inEngine([&w] { return w.engine().channel(0).status(); }),
                              LinkError, 5000);
    QTest::qWait(350); // more than three ticks' time
    QCOMPARE(w.get<QLabel>("OutL")->text(), QStringLiteral("0M 0k 0b"));
    QCOMPARE(w.get<QLabel>("InL")->text(), QStringLiteral("0M 0k 0b"));
    QCOMPARE(w.get<QLabel>("StatusL")->text(), QStringLiteral("TCP: Connected"));

    // Seen again: right at once, before any tick could run, and following from then on.
    if (minimise)
        form.setWindowState(Qt::WindowNoState);
    else
        form.show();
    QCOMPARE(w.get<QLabel>("OutL")->text(), QStringLiteral("0M 0k 5b"));
    QCOMPARE(w.get<QLabel>("InL")->text(), QStringLiteral("0M 0k 3b"));
    QCOMPARE(w.get<QLabel>("StatusL")->text(), QStringLiteral("TCP: Error"));
    QCOMPARE(w.get<QLabel>("ComL")->text(), QStringLiteral("COM: Создан"));
    QVERIFY(program.write("!!"));
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("OutL")->text(), QStringLiteral("0M 0k 7b"), 5000);
    // A page where nothing happens stops looking; the next change brings the tick back.
    const auto *tick = form.findChild<QTimer *>(QStringLiteral("IndicationT"));
    QVERIFY(tick);
    QTRY_VERIFY_WITH_TIMEOUT(!tick->isActive(), 3000);
    QVERIFY(program.write("??"));
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("OutL")->text(), QStringLiteral("0M 0k 9b"), 2000);
    program.close();
    w.click("EnabledCB");
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("ComL")->text(), QStringLiteral("COM: Не создан"),
                              2000);
    QVERIFY(w.takeBoxes().isEmpty());
}

void TestMainForm::directRelaySwitchKeepsBothSets()
{
    Window w;
    w.window();
    auto *addr = w.get<QLineEdit>("RAddrE");
    auto *port = w.get<QLineEdit>("RPortE");
    w.click("MirvoRB");
    QCOMPARE(w.channel(0).ClientType, ClientRelay);
    QCOMPARE(w.get<QLabel>("RAddrL")->text(), QStringLiteral("Серийный номер:"));
    QCOMPARE(w.get<QLabel>("RPortL")->text(), QStringLiteral("Секретное Слово:"));
    QCOMPARE(addr->text(), QStringLiteral("30000"));
    QCOMPARE(port->text(), QStringLiteral("MOLVAK"));
    QCOMPARE(port->echoMode(), QLineEdit::Password);
    QVERIFY(w.get<QWidget>("MirvoI")->isVisible());
    QVERIFY(!w.get<QWidget>("DirectI")->isVisible());
    QCOMPARE(w.channel(0).RemoteIP, QByteArray("192.168.1.100"));
    QCOMPARE(w.channel(0).RemotePort, 1000);
    QCOMPARE(w.channel(0).ConverterSN, 30000);
    QCOMPARE(w.channel(0).MirvoID, QByteArray("MOLVAK"));

    // A fill of a relay page writes the small letter.
    w.choosePage(1);
    w.choosePage(0);
    QVERIFY(w.get<QRadioButton>("MirvoRB")->isChecked());
    QCOMPARE(w.get<QLabel>("RPortL")->text(), QStringLiteral("Секретное слово:"));
    QCOMPARE(port->echoMode(), QLineEdit::Password);

    w.click("DirectRB");
    QCOMPARE(w.channel(0).ClientType, ClientDirect);
    QCOMPARE(addr->text(), QStringLiteral("192.168.1.100"));
    QCOMPARE(port->text(), QStringLiteral("1000"));
    QCOMPARE(port->echoMode(), QLineEdit::Normal);
    QCOMPARE(w.get<QLabel>("RAddrL")->text(), QStringLiteral("IP Адрес:"));
    QCOMPARE(w.get<QLabel>("RPortL")->text(), QStringLiteral("TCP Порт:"));
    QCOMPARE(addr->accessibleName(), QStringLiteral("IP Адрес:"));
    QVERIFY(w.get<QWidget>("DirectI")->isVisible());
    QCOMPARE(w.channel(0).ConverterSN, 30000);
    QCOMPARE(w.channel(0).MirvoID, QByteArray("MOLVAK"));
    QVERIFY(w.takeBoxes().isEmpty());
}

void TestMainForm::editsReachRecordAtOnce_data()
{
    QTest::addColumn<int>("page");
    QTest::newRow("first channel's page") << 0;
    QTest::newRow("second channel's page") << 1;
}

// Each edit reaches the record of the page's channel, and only that one.
void TestMainForm::editsReachRecordAtOnce()
{
    QFETCH(int, page);
    Window w;
    w.window();
    const int other = 1 - page;
    const QString untouched = persistent(w.channel(other));
    const int32_t localPort = w.channel(page).LocalPort;
    w.choosePage(page);
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("converter.local"));
    QCOMPARE(w.channel(page).RemoteIP, QByteArray("converter.local"));
    w.type(w.get<QLineEdit>("RPortE"), QStringLiteral("4001"));
    QCOMPARE(w.channel(page).RemotePort, 4001);
    w.type(w.get<QSpinBox>("ReconnectSE"), QStringLiteral("15"));
    QCOMPARE(w.channel(page).ReconnectTimeout, 15);
    QCOMPARE(w.get<QSpinBox>("ReconnectSE")->suffix(), QStringLiteral(" с"));
    w.click("NvtCB");
    QVERIFY(w.channel(page).UseNVT);
    // What a pty cannot carry is picked from a list; the record takes the stored number.
    auto *dataBits = w.get<QComboBox>("DataBitsCB");
    auto *parity = w.get<QComboBox>("ParityCB");
    QCOMPARE(dataBits->currentText(), QStringLiteral("не менять"));
    for (int k = 0; k < 3; ++k) {
        QTest::keyClick(dataBits, Qt::Key_Down);
        QTest::keyClick(parity, Qt::Key_Down);
    }
    QCOMPARE(w.channel(page).DataBits, 7);
    QCOMPARE(w.channel(page).Parity, 3);
    w.choosePage(other);
    QCOMPARE(parity->currentText(), QStringLiteral("не менять"));
    w.choosePage(page);
    QCOMPARE(dataBits->currentText(), QStringLiteral("7"));
    QCOMPARE(parity->currentText(), QStringLiteral("чёт"));
    w.click("ServerRB");
    QCOMPARE(w.channel(page).Mode, ModeServer);
    QVERIFY(w.get<QWidget>("ServerGB")->isVisible());
    w.click("ClientRB");
    QCOMPARE(w.channel(page).Mode, ModeClient);
    w.click("MirvoRB");
    w.type(w.get<QLineEdit>("RPortE"), QStringLiteral("секрет"));
    QCOMPARE(w.channel(page).MirvoID, QByteArray("\xF1\xE5\xEA\xF0\xE5\xF2")); // Windows-1251
    // Port name, local port and peer limit reach the record only at switch-on.
    w.type(w.get<QLineEdit>("LPortE"), QStringLiteral("6000"));
    QCOMPARE(w.channel(page).LocalPort, localPort);
    // Nothing is saved without a click on the Enabled box.
    QCOMPARE(w.saved(page).RemotePort, 1000);
    QCOMPARE(persistent(w.channel(other)), untouched);
    QVERIFY(w.takeBoxes().isEmpty());
}

void TestMainForm::rejectedNumberLeavesRecord_data()
{
    QTest::addColumn<bool>("relay");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    // The record follows the typing one character at a time, so what remains is the last prefix
    // that was a number. For 12ab: 1 is taken, 12 is taken, 12a and 12ab are refused, so 12 stays.
    // For eleven nines, the first nine digits make 999999999; with the tenth the value passes
    // 2147483647 and is refused.
    QTest::addColumn<int>("kept"); // the field's value after typing, character by character
    QTest::newRow("letters in the TCP port") << false << "RPortE"
                                             << "ab" << 1000;
    QTest::newRow("letters after digits keep the last number") << false << "RPortE"
                                                               << "12ab" << 12;
    // The selected text is deleted, leaving an empty field. That is refused like any other text
    // that is no number, and the default 1000 remains.
    QTest::newRow("empty TCP port") << false << "RPortE"
                                    << "" << 1000;
    QTest::newRow("beyond 32 bits") << false << "RPortE"
                                    << "99999999999" << 999999999;
    // No prefix of SN1 is a number, so the default serial number 30000 survives. This row works on
    // the relay's meaning of the address field.
    QTest::newRow("letters in the serial number") << true << "RAddrE"
                                                  << "SN1" << 30000;
}

void TestMainForm::rejectedNumberLeavesRecord()
{
    QFETCH(bool, relay);
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(int, kept);
    Window w;
    w.window();
    if (relay)
        w.click("MirvoRB");
    auto *edit = w.get<QLineEdit>(control.toLatin1().constData());
    w.type(edit, text);
    QCOMPARE(edit->text(), text); // the control keeps the rejected text
    const QStringList boxes = w.takeBoxes();
    QVERIFY(!boxes.isEmpty());
    // On the way to the full text, shorter prefixes may have been refused as well, so the number
    // of boxes is left open. The last one has to quote the complete text.
    QCOMPARE(boxes.last(), QStringLiteral("'%1' - недопустимое целое значение").arg(text));
    QCOMPARE(relay ? w.channel(0).ConverterSN : w.channel(0).RemotePort, kept);
    // The field of the other connection type is checked against its default: 1000 for the port
    // when the serial number was typed, 30000 for the serial number when the port was.
    QCOMPARE(relay ? w.channel(0).RemotePort : w.channel(0).ConverterSN, relay ? 1000 : 30000);
    // The window goes on working after the error.
    w.type(w.get<QLineEdit>("RPortE"), relay ? QStringLiteral("word") : QStringLiteral("1001"));
    QCOMPARE(relay ? w.channel(0).MirvoID : QByteArray::number(w.channel(0).RemotePort),
             relay ? QByteArray("word") : QByteArray("1001"));
}

void TestMainForm::hexSerialNumberStoredDecimal()
{
    Window w;
    w.window();
    w.click("MirvoRB");
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("0x7531"));
    w.takeBoxes(); // "0x" on the way is not a number
    QCOMPARE(w.channel(0).ConverterSN, 30001);
    w.choosePage(1);
    w.choosePage(0);
    QCOMPARE(w.get<QLineEdit>("RAddrE")->text(), QStringLiteral("30001"));
    // A serial number above the signed range shows unsigned and showing it is no error.
    w.channel(0).ConverterSN = -1;
    w.choosePage(1);
    w.choosePage(0);
    QCOMPARE(w.get<QLineEdit>("RAddrE")->text(), QStringLiteral("4294967295"));
    QCOMPARE(w.channel(0).ConverterSN, -1);
    // So does switching the connection type there and back.
    w.click("DirectRB");
    w.click("MirvoRB");
    QCOMPARE(w.get<QLineEdit>("RAddrE")->text(), QStringLiteral("4294967295"));
    QCOMPARE(w.channel(0).ConverterSN, -1);
    QVERIFY(w.takeBoxes().isEmpty());
}

void TestMainForm::comNameRelabelsTabOnly()
{
    Window w;
    w.window();
    auto *com = w.get<QComboBox>("ComE");
    w.type(com->lineEdit(), QStringLiteral("COM9"));
    QCOMPARE(w.get<QTabBar>("TabControl1")->tabText(0), QStringLiteral("Виртуальный COM9"));
    // The list shows the record's names: the new one is taken at the switch-on.
    QCOMPARE(w.listNames(), (QStringList{"COM6", "COM7"}));
    QCOMPARE(w.channel(0).COMName, QStringLiteral("COM6"));
    // Picking from the list relabels too.
    com->setFocus();
    QTest::keyClick(com, Qt::Key_Down);
    QCOMPARE(w.get<QTabBar>("TabControl1")->tabText(0),
             QStringLiteral("Виртуальный ") + com->currentText());
    QCOMPARE(w.channel(0).COMName, QStringLiteral("COM6"));
}

// Rows for the tests that run the window over an engine on the window's own thread and over
// one on a thread of its own, as the program does.
static void engineThreadRows()
{
    // Only of use when called from a _data slot: addColumn and newRow work on the table of the
    // test being prepared.
    QTest::addColumn<bool>("ownThread");
    QTest::newRow("engine on the window's thread") << false;
    QTest::newRow("engine on its own thread") << true;
}

void TestMainForm::switchOnTalksToConverter_data()
{
    engineThreadRows();
}

void TestMainForm::switchOnTalksToConverter()
{
    QFETCH(bool, ownThread);
    ConverterEmu converter;
    QVERIFY(converter.listen());
    Window w(ownThread);
    w.window();
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("127.0.0.1"));
    w.type(w.get<QLineEdit>("RPortE"), QString::number(converter.port()));
    QCOMPARE(w.get<QLineEdit>("PathE")->text(), w.rig.portPath());
    w.click("EnabledCB");
    QVERIFY(w.get<QCheckBox>("EnabledCB")->isChecked());
    QVERIFY(w.record(0).Enabled);
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("ComL")->text(), QStringLiteral("COM: Создан"), 2000);
    QCOMPARE(w.get<QLabel>("ComL")->toolTip(), w.rig.portPath());
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("StatusL")->text(), QStringLiteral("TCP: Connected"),
                              5000);
    QCOMPARE(w.saved(0).Enabled, true);
    QCOMPARE(w.saved(0).RemotePort, int(converter.port()));

    // The path the page shows is the port a terminal program opens.
    LocalProgram program;
    QVERIFY(program.open(w.get<QLineEdit>("PathE")->text(), LocalProgram::Raw));
    QVERIFY(program.write("hello"));
    QTRY_COMPARE_WITH_TIMEOUT(converter.connection(0) ? converter.connection(0)->received()
                                                      : QByteArray(),
                              QByteArray("hello"), 5000);
    converter.connection(0)->send("ok!");
    QTRY_COMPARE_WITH_TIMEOUT(program.received(), QByteArray("ok!"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("OutL")->text(), QStringLiteral("0M 0k 5b"), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("InL")->text(), QStringLiteral("0M 0k 3b"), 2000);
    program.close();

    w.click("EnabledCB");
    QVERIFY(!w.record(0).Enabled);
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("ComL")->text(), QStringLiteral("COM: Не создан"),
                              2000);
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("StatusL")->text(), QStringLiteral("TCP: Waiting..."),
                              2000);
    QVERIFY(!QFile::exists(w.rig.portPath()));
    QCOMPARE(w.saved(0).Enabled, false);
    QVERIFY(w.takeBoxes().isEmpty());
}

void TestMainForm::valueLabelsReadAsShown()
{
    ConverterEmu converter;
    QVERIFY(converter.listen());
    Window w;
    w.rig.direct(converter.port(), false);
    SaveChannelSettings(w.channel(0), 0, w.rig.settings);
    w.window();
    QVERIFY(doAccessibleAction(w.get<QCheckBox>("EnabledCB"),
                               QAccessibleActionInterface::toggleAction()));
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("StatusL")->text(), QStringLiteral("TCP: Connected"),
                              5000);
    LocalProgram program;
    QVERIFY(program.open(w.rig.portPath(), LocalProgram::Raw));
    QVERIFY(program.write("hello world!"));
    QTRY_COMPARE_WITH_TIMEOUT(converter.connection(0) ? converter.connection(0)->received().size()
                                                      : 0,
                              qsizetype(12), 5000);
    converter.connection(0)->send("ok!");
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("InL")->text(), QStringLiteral("0M 0k 3b"), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("OutL")->text(), QStringLiteral("0M 0k 12b"), 2000);
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("ComL")->text(), QStringLiteral("COM: Создан"), 2000);
    program.close();

    // What a screen reader reads is what the page shows, and something tells what it is.
    struct Row {
        const char *control;
        QString shown;
        QString whatItIs;
    };
    const Row rows[] = {
        {"ComL", QStringLiteral("COM: Создан"), QStringLiteral("Состояние порта")},
        {"StatusL", QStringLiteral("TCP: Connected"), QStringLiteral("Статус соединения")},
        {"OutL", QStringLiteral("0M 0k 12b"), QStringLiteral("Исх:")},
        {"InL", QStringLiteral("0M 0k 3b"), QStringLiteral("Вх:")},
        {"PathE", w.rig.portPath(), QStringLiteral("Путь виртуального порта")},
    };
    for (const Row &row : rows) {
        QWidget *widget = w.get<QWidget>(row.control);
        QVERIFY2(
            readableText(widget) == row.shown,
            qPrintable(QStringLiteral("%1 reads \"%2\"").arg(row.control, readableText(widget))));
        QVERIFY2(whatItIs(widget) == row.whatItIs,
                 qPrintable(QStringLiteral("%1 is \"%2\"").arg(row.control, whatItIs(widget))));
    }

    // The other channel's page reads its own values as they come.
    w.choosePage(1);
    QCOMPARE(readableText(w.get<QLineEdit>("PathE")),
             w.rig.dir.filePath(QStringLiteral("ports/COM7")));
    QCOMPARE(readableText(w.get<QLabel>("StatusL")), QStringLiteral("Waiting..."));
    QTRY_COMPARE_WITH_TIMEOUT(readableText(w.get<QLabel>("ComL")), QStringLiteral("COM: Не создан"),
                              2000);
    QTRY_COMPARE_WITH_TIMEOUT(readableText(w.get<QLabel>("OutL")), QStringLiteral("0M 0k 0b"),
                              2000);
    QVERIFY(w.takeBoxes().isEmpty());
}

// Where a widget is, in the coordinates of another (its group or the window).
static QRect placeIn(QWidget *widget, QWidget *in)
{
    return QRect(widget->mapTo(in, QPoint(0, 0)), widget->size());
}

// The page as laid out: the design's own texts as they are; the data bits and parity on the
// grid of the client fields above them; the server group's columns with every caption the
// same distance above its field; the allowed list wide enough for a few entries; a port
// path longer than its line shown with its start and its end, whole in text and tooltip.
void TestMainForm::pageLayout()
{
    Window w;
    TMainForm &form = w.window();
    QCOMPARE(w.get<QLabel>("Label4")->text(), QStringLiteral("Local Port"));
    QCOMPARE(w.get<QLabel>("Label7")->text(), QStringLiteral("MAX Соединений"));
    QCOMPARE(w.get<QGroupBox>("ServerGB")->title(), QStringLiteral("Установки Сервера"));
    QCOMPARE(w.get<QCheckBox>("AutoRunCB")->text(), QStringLiteral("Запускать вместе с Windows"));

    auto *client = w.get<QGroupBox>("ClientGB");
    const auto inClient = [&](const char *name) { return placeIn(w.get<QWidget>(name), client); };
    QCOMPARE(inClient("DataBitsL").left(), inClient("RAddrL").left());
    QCOMPARE(inClient("DataBitsCB").left(), inClient("RAddrE").left());
    QCOMPARE(inClient("DataBitsCB").left(), inClient("ReconnectSE").left());
    QVERIFY(inClient("ParityL").left() > inClient("DataBitsCB").right());
    QCOMPARE(inClient("ParityL").left(), inClient("DirectI").left());
    QCOMPARE(inClient("ParityCB").center().y(), inClient("DataBitsCB").center().y());
    QVERIFY(client->rect().contains(inClient("ParityCB")));

    w.click("ServerRB");
    auto *server = w.get<QGroupBox>("ServerGB");
    QTRY_VERIFY(server->isVisible());
    const auto inServer = [&](const char *name) { return placeIn(w.get<QWidget>(name), server); };
    const struct {
        const char *caption;
        const char *field;
    } pairs[] = {{"Label4", "LPortE"},
                 {"Label7", "MaxConSE"},
                 {"LAddrL", "LAddrE"},
                 {"AllowedL", "AllowedE"}};
    const int gap = inServer("LPortE").top() - inServer("Label4").bottom();
    for (const auto &[caption, field] : pairs) {
        QCOMPARE(inServer(caption).left(), inServer(field).left());
        QVERIFY2(inServer(field).top() - inServer(caption).bottom() == gap, caption);
        QVERIFY2(server->rect().contains(inServer(field)), field);
    }
    QCOMPARE(inServer("LAddrE").left(), inServer("LPortE").left());
    QCOMPARE(inServer("Label7").top() - inServer("LPortE").bottom(),
             inServer("LAddrL").top() - inServer("MaxConSE").bottom());
    auto *allowed = w.get<QLineEdit>("AllowedE");
    const QString fewEntries = QStringLiteral("192.168.10.0/24, 10.0.0.5, fd00::/8");
    QVERIFY2(allowed->fontMetrics().horizontalAdvance(fewEntries) <
                 allowed->width() -
                     2 * allowed->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) - 4,
             qPrintable(QStringLiteral("%1 px wide for %2 px")
                            .arg(allowed->width())
                            .arg(allowed->fontMetrics().horizontalAdvance(fewEntries))));
    QCOMPARE(form.size(), FormSize);

    // A port path longer than its line: its start and its end shown, the middle elided.
    w.click("ClientRB");
    const QString folder = w.rig.dir.filePath(QStringLiteral("long-folder-name/serial"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/plc-3");
    QVERIFY(path.size() <= ComNameMaxChars);
    w.type(w.get<QComboBox>("ComE")->lineEdit(), path);
    w.click("EnabledCB");
    auto *line = w.get<PathEdit>("PathE");
    QTRY_COMPARE(line->text(), path);
    QCOMPARE(line->toolTip(), path);
    QCOMPARE(readableText(line), path);
    const QString shown = line->shownText();
    QVERIFY2(shown.size() < path.size() && shown.contains(QChar(0x2026)), qPrintable(shown));
    QVERIFY2(shown.startsWith(path.left(6)) && shown.endsWith(QStringLiteral("plc-3")),
             qPrintable(shown));
    QVERIFY(line->fontMetrics().horizontalAdvance(shown) < line->width());
    // Taking the focus, to select and copy it, shows the whole path.
    line->setFocus();
    QCOMPARE(line->shownText(), path);
    w.click("EnabledCB");
    QVERIFY(w.takeBoxes().isEmpty());
}

// With NVT on, the data bits and parity picked on the page go to the converter with the
// speed, a change of them while connected goes at once, and the line the converter confirms
// is shown (and read) on the page.
void TestMainForm::farEndLineShown()
{
    ConverterEmu converter;
    QVERIFY(converter.listen());
    Window w;
    w.rig.direct(converter.port(), true);
    w.rig.c().DataBits = 7;
    w.rig.c().Parity = 3;
    SaveChannelSettings(w.channel(0), 0, w.rig.settings);
    w.window();
    auto *farEnd = w.get<QLabel>("FarEndL");
    auto *farEndCaption = w.get<QLabel>("FarEndCaptionL");
    QCOMPARE(readableText(farEnd), QStringLiteral("нет ответа"));
    QCOMPARE(whatItIs(farEnd), QStringLiteral("Линия, подтверждённая удалённой стороной"));
    // The far end's line only while the channel runs with NVT on.
    QVERIFY(!farEnd->isVisible() && !farEndCaption->isVisible());
    w.click("EnabledCB");
    QTRY_VERIFY(farEnd->isVisible() && farEndCaption->isVisible());
    const QByteArray told = hex("fffa2c0100002580fff0fffa2c0207fff0fffa2c0303fff0");
    QTRY_COMPARE_WITH_TIMEOUT(converter.connection(0) ? converter.connection(0)->received().toHex()
                                                      : QByteArray(),
                              told.toHex(), 5000);
    converter.connection(0)->send(hex("fffa2c6500002580fff0fffa2c6607fff0fffa2c6703fff0"));
    QTRY_COMPARE_WITH_TIMEOUT(farEnd->text(), QStringLiteral("9600 бод, 7E?"), 2000);
    converter.connection(0)->send(hex("fffa2c6801fff0fffa2c6903fff0"));
    QTRY_COMPARE_WITH_TIMEOUT(readableText(farEnd), QStringLiteral("9600 бод, 7E1, RTS/CTS"), 2000);

    QTest::keyClick(w.get<QComboBox>("ParityCB"), Qt::Key_Down); // чёт -> маркер
    QCOMPARE(w.record(0).Parity, 4);
    QTRY_COMPARE_WITH_TIMEOUT(converter.connection(0)->received().toHex(),
                              (told + hex("fffa2c0304fff0")).toHex(), 2000);
    w.click("NvtCB");
    QVERIFY(!w.record(0).UseNVT);
    QVERIFY(!farEnd->isVisible() && !farEndCaption->isVisible());
    w.click("NvtCB");
    QVERIFY(farEnd->isVisible());
    w.click("EnabledCB");
    QTRY_VERIFY(!farEnd->isVisible() && !farEndCaption->isVisible());
    QVERIFY(w.takeBoxes().isEmpty());
}

// Channel 0 as the page shows it, in the words of heldState.
static QString shownState(Window &w)
{
    // Server and relay count as shown only when the button is checked and the page has also
    // changed with it, the group being visible or the caption replaced. A page that was updated by
    // half therefore differs from heldState and is caught.
    return QStringLiteral("on=%1 server=%2 relay=%3 nvt=%4")
        .arg(w.get<QCheckBox>("EnabledCB")->isChecked())
        .arg(w.get<QRadioButton>("ServerRB")->isChecked() &&
             w.get<QWidget>("ServerGB")->isVisible())
        .arg(w.get<QRadioButton>("MirvoRB")->isChecked() &&
             w.get<QLabel>("RAddrL")->text() == QStringLiteral("Серийный номер:"))
        .arg(w.get<QCheckBox>("NvtCB")->isChecked());
}

// Channel 0 as the engine holds it: on means enabled with its port made and its state saved.
static QString heldState(Window &w)
{
    // The file is read before the call, on the calling thread, so the lambda carries only a
    // finished flag over to the engine's thread.
    const bool saved = w.saved(0).Enabled;
    return w.inEngine([&w, saved] {
        const VcpChannel &c = w.engine().channel(0).settings();
        // The enums are printed as numbers to match the 0 and 1 of shownState. This needs client
        // and direct to be 0, server and relay to be 1; new values or another order would break
        // the comparison of the two strings.
        return QStringLiteral("on=%1 server=%2 relay=%3 nvt=%4")
            .arg(c.Enabled && saved && w.engine().channel(0).port()->PortCreated())
            .arg(int(c.Mode))
            .arg(int(c.ClientType))
            .arg(c.UseNVT);
    });
}

void TestMainForm::toggleActionDoesWhatTheBoxShows_data()
{
    QTest::addColumn<QStringList>("toggled"); // controls, in order, toggled through their action
    // The state after the last toggle, in the format of shownState and heldState. Rows that do not
    // touch the Enabled box expect on=0, whatever role they choose.
    QTest::addColumn<QString>("held");
    QTest::newRow("Включен starts the channel")
        << QStringList{"EnabledCB"} << "on=1 server=0 relay=0 nvt=0";
    QTest::newRow("Включен again stops it")
        << QStringList{"EnabledCB", "EnabledCB"} << "on=0 server=0 relay=0 nvt=0";
    QTest::newRow("Сервер, then Включен starts the server")
        << QStringList{"ServerRB", "EnabledCB"} << "on=1 server=1 relay=0 nvt=0";
    QTest::newRow("Клиент after Сервер")
        << QStringList{"ServerRB", "ClientRB"} << "on=0 server=0 relay=0 nvt=0";
    QTest::newRow("Соединение с Mirvo") << QStringList{"MirvoRB"} << "on=0 server=0 relay=1 nvt=0";
    QTest::newRow("Прямое соединение after Mirvo")
        << QStringList{"MirvoRB", "DirectRB"} << "on=0 server=0 relay=0 nvt=0";
    QTest::newRow("Использовать NVT") << QStringList{"NvtCB"} << "on=0 server=0 relay=0 nvt=1";
    QTest::newRow("Использовать NVT cleared again")
        << QStringList{"NvtCB", "NvtCB"} << "on=0 server=0 relay=0 nvt=0";
}

void TestMainForm::toggleActionDoesWhatTheBoxShows()
{
    QFETCH(QStringList, toggled);
    QFETCH(QString, held);
    Window w;
    // Nothing listens on the port the client is pointed at, so the channel can start and make its
    // port without ever being connected. The second closedPort() gives the server row a local port
    // it can listen on.
    w.rig.direct(closedPort(), false);
    w.channel(0).LocalPort = closedPort();
    SaveChannelSettings(w.channel(0), 0, w.rig.settings);
    w.window();
    for (const QString &name : std::as_const(toggled)) {
        auto *control = w.get<QAbstractButton>(name.toLatin1().constData());
        // Found by the text the user reads, offering the one action that ticks it.
        QCOMPARE(accessibleOf(control)->text(QAccessible::Name), control->text());
        QVERIFY2(accessibleActions(control).contains(QAccessibleActionInterface::toggleAction()),
                 qPrintable(name));
        QVERIFY(doAccessibleAction(control, QAccessibleActionInterface::toggleAction()));
        // Compared after each toggle and not just at the end, so a wrong step in the middle is not
        // hidden by a later one that puts it right.
        QCOMPARE(shownState(w), heldState(w));
    }
    QCOMPARE(heldState(w), held);
    QVERIFY(w.takeBoxes().isEmpty());
}

namespace
{
// What the channel runs as when the change is tried; it also decides which far end the test
// listens on.
enum class Runs { Direct, Relay, Server };
// The three ways a user can reach a radio button: mouse, space key, accessible action. They take
// different paths through the widget, so a refusal has to hold for each of them.
enum class By { Click, Key, Toggle };
} // namespace

void TestMainForm::runningChannelKeepsItsRole_data()
{
    QTest::addColumn<Runs>("runs");
    QTest::addColumn<QString>("attempt"); // the radio button the user acts on
    QTest::addColumn<By>("by");
    QTest::addColumn<QString>("refused"); // the error box's text
    // The box names the channel by its port, COM6, and has two wordings: one for the role, one for
    // the connection type.
    const QString role = QStringLiteral("Канал COM6 работает: выключите его, чтобы сменить роль.");
    const QString type =
        QStringLiteral("Канал COM6 работает: выключите его, чтобы сменить тип соединения.");
    // Three ways of acting times four changes make twelve rows. addRow builds the row's name from
    // a format, so a failure names both the change and the way it was made.
    for (const By by : {By::Click, By::Key, By::Toggle}) {
        const char *how = by == By::Click ? ", clicked" : by == By::Key ? ", by key" : ", toggled";
        QTest::addRow("a direct client to Сервер%s", how)
            << Runs::Direct << "ServerRB" << by << role;
        QTest::addRow("a server back to Клиент%s", how) << Runs::Server << "ClientRB" << by << role;
        QTest::addRow("a direct client to Соединение с Mirvo%s", how)
            << Runs::Direct << "MirvoRB" << by << type;
        QTest::addRow("a relay client back to Прямое соединение%s", how)
            << Runs::Relay << "DirectRB" << by << type;
    }
}

// A running channel keeps the role and connection type it started with: the change is refused
// with a word why, the page still shows what runs, nothing is saved, and what the local
// program writes afterwards still reaches the far end. Stopped, the same change is taken.
void TestMainForm::runningChannelKeepsItsRole()
{
    QFETCH(Runs, runs);
    QFETCH(QString, attempt);
    QFETCH(By, by);
    QFETCH(QString, refused);
    ConverterEmu converter;
    QVERIFY(converter.listen());
    RelayEmu relay;
    QVERIFY(relay.listen());
    relay.setReplies({"OK"});
    const quint16 localPort = closedPort();
    Window w;
    w.rig.engine->setRelayPort(relay.port());
    w.rig.direct(converter.port(), false);
    w.channel(0).LocalPort = localPort;
    w.channel(0).Mode = runs == Runs::Server ? ModeServer : ModeClient;
    w.channel(0).ClientType = runs == Runs::Relay ? ClientRelay : ClientDirect;
    SaveChannelSettings(w.channel(0), 0, w.rig.settings);
    w.window();
    w.click("EnabledCB");
    QVERIFY(w.takeBoxes().isEmpty());

    // The far end: the converter, the relay's joined link, or a peer on LocalPort.
    QTcpSocket peer;
    std::function<QByteArray()> received;
    if (runs == Runs::Server) {
        peer.connectToHost(QHostAddress::LocalHost, localPort);
        QVERIFY(peer.waitForConnected(2000));
        QTRY_COMPARE_WITH_TIMEOUT(w.live(0).server()->count(), qsizetype(1), 2000);
        QByteArray got;
        received = [&peer, got]() mutable {
            QCoreApplication::processEvents();
            got += peer.readAll();
            return got;
        };
    } else {
        ConverterEmu &far = runs == Runs::Relay ? relay : converter;
        const LinkStatus joined = runs == Runs::Relay ? LinkConverterConnected : LinkConnected;
        QTRY_COMPARE_WITH_TIMEOUT(w.live(0).status(), joined, 5000);
        QVERIFY(far.connection(0));
        // The relay's link starts with the CONN line, answered before the status moved.
        const qsizetype handshake = far.connection(0)->received().size();
        received = [&far, handshake] { return far.connection(0)->received().mid(handshake); };
    }
    LocalProgram program;
    QVERIFY(program.open(w.rig.portPath(), LocalProgram::Raw));
    QVERIFY(program.write("before"));
    QTRY_COMPARE_WITH_TIMEOUT(received(), QByteArray("before"), 5000);

    const QString shown = shownState(w);
    const QString record = persistent(w.channel(0));
    const QByteArray file = readFile(w.rig.settings);
    auto *button = w.get<QAbstractButton>(attempt.toLatin1().constData());
    const auto choose = [&] {
        if (by == By::Toggle)
            return doAccessibleAction(button, QAccessibleActionInterface::toggleAction());
        if (by == By::Key) {
            button->setFocus();
            QTest::keyClick(button, Qt::Key_Space);
        } else {
            w.click(attempt.toLatin1().constData());
        }
        return true;
    };
    QVERIFY(choose());
    QCOMPARE(w.takeBoxes(), QStringList{refused});
    QVERIFY(!button->isChecked());
    QCOMPARE(shownState(w), shown);
    QCOMPARE(shownState(w), heldState(w));
    QCOMPARE(persistent(w.channel(0)), record);
    QCOMPARE(readFile(w.rig.settings), file);

    QVERIFY(program.write("after"));
    QTRY_COMPARE_WITH_TIMEOUT(received(), QByteArray("beforeafter"), 5000);
    QCOMPARE(w.live(0).runningMode(), w.channel(0).Mode);
    program.close();

    // Stopped, the channel takes the change, as the page shows it.
    w.click("EnabledCB");
    QVERIFY(choose());
    QVERIFY(w.takeBoxes().isEmpty());
    QVERIFY(button->isChecked());
    QCOMPARE(shownState(w), heldState(w));
    QVERIFY(persistent(w.channel(0)) != record);
}

void TestMainForm::switchOnFailsForWantOfPort_data()
{
    QTest::addColumn<bool>("byAction");
    QTest::newRow("clicked") << false;
    QTest::newRow("toggled by assistive technology") << true;
}

void TestMainForm::switchOnFailsForWantOfPort()
{
    QFETCH(bool, byAction);
    Window w;
    w.window();
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("127.0.0.1"));
    w.type(w.get<QLineEdit>("RPortE"), QString::number(closedPort()));
    // A plain file where the port belongs: neither created nor attached.
    QVERIFY(QDir().mkpath(QFileInfo(w.rig.portPath()).path()));
    QVERIFY(writeFile(w.rig.portPath(), "not a port"));
    if (byAction)
        QVERIFY(doAccessibleAction(w.get<QCheckBox>("EnabledCB"),
                                   QAccessibleActionInterface::toggleAction()));
    else
        w.click("EnabledCB");
    QCOMPARE(w.takeBoxes(), QStringList{QStringLiteral("Ошибка создания COM Порта!")});
    QVERIFY(!w.get<QCheckBox>("EnabledCB")->isChecked());
    // A port that cannot be made clears the box but leaves Enabled set, in the record and in the
    // file. Box and record differ here by design of the check, so code that wants to know whether
    // a channel runs has to ask for the port, not for this flag.
    QVERIFY(w.channel(0).Enabled);
    QVERIFY(!w.live(0).port()->PortCreated());
    QVERIFY(w.saved(0).Enabled);
    // The file in the way keeps its content: the attempt neither replaced nor emptied it.
    QCOMPARE(readFile(w.rig.portPath()), QByteArray("not a port"));
}

void TestMainForm::listenerThatCannotBindSavesNothing_data()
{
    engineThreadRows();
}

void TestMainForm::listenerThatCannotBindSavesNothing()
{
    QFETCH(bool, ownThread);
    // Held open for the whole test on all addresses, with a port picked by the system. The
    // channel's own attempt to listen on that number then has to fail, while its virtual port can
    // still be made.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress::Any, 0));
    Window w(ownThread);
    w.window();
    w.click("ServerRB");
    w.type(w.get<QLineEdit>("LPortE"), QString::number(taken.serverPort()));
    // Taken after the edits, just before the switch-on, so the comparison below concerns only what
    // the click did.
    const QByteArray before = readFile(w.rig.settings);
    w.click("EnabledCB");
    const QStringList boxes = w.takeBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(!boxes.first().contains(QStringLiteral("Ошибка создания COM Порта!")));
    // The outcome is the reverse of a failed port: the box stays checked and the record enabled,
    // but the file is unchanged. The channel is half started, with its port made and no listener,
    // and a second click is needed to release it.
    QVERIFY(w.get<QCheckBox>("EnabledCB")->isChecked());
    QVERIFY(w.record(0).Enabled);
    QCOMPARE(readFile(w.rig.settings), before);
    // The port stays held until the box is cleared.
    const auto portCreated = [&w] {
        return w.inEngine([&w] { return w.engine().channel(0).port()->PortCreated(); });
    };
    QVERIFY(portCreated());
    w.click("EnabledCB");
    QVERIFY(!portCreated());
    QVERIFY(w.takeBoxes().isEmpty());
}

void TestMainForm::unreadableValueReachesErrorBox_data()
{
    engineThreadRows();
}

void TestMainForm::unreadableValueReachesErrorBox()
{
    QFETCH(bool, ownThread);
    Window w(ownThread);
    // A number stored as bytes: the load reports it through the engine's signal, the value
    // takes its default and the rest loads.
    QVERIFY(writeFile(
        w.rig.settings,
        settingsText(textValue("PortDirectory", w.rig.dir.filePath(QStringLiteral("ports"))),
                     channelKey(1, "\"Mode\"=hex:01\r\n" + dwordValue("LocalPort", 0x50)))));
    w.window();
    const auto shown = [&w] {
        const QList<QMessageBox *> boxes = w.window().findChildren<QMessageBox *>();
        return std::count_if(boxes.begin(), boxes.end(),
                             [](QMessageBox *b) { return b->isVisible(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(shown() > 0, 2000);
    const QStringList boxes = w.takeBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(QStringLiteral("\"Mode\"")) &&
                 boxes.first().contains(w.rig.settings),
             qPrintable(boxes.first()));
    QVERIFY(w.get<QRadioButton>("ClientRB")->isChecked());
    QCOMPARE(w.get<QLineEdit>("LPortE")->text(), QStringLiteral("80"));
}

void TestMainForm::peerGridFollowsPeers_data()
{
    engineThreadRows();
}

void TestMainForm::peerGridFollowsPeers()
{
    QFETCH(bool, ownThread);
    Window w(ownThread);
    w.window();
    w.click("ServerRB");
    const quint16 port = closedPort();
    w.type(w.get<QLineEdit>("LPortE"), QString::number(port));
    w.click("EnabledCB");
    QVERIFY(w.takeBoxes().isEmpty());
    const auto peerCount = [&w] {
        return w.inEngine([&w] { return w.engine().channel(0).server()->count(); });
    };
    QVERIFY(w.inEngine([&w] { return w.engine().channel(0).listener()->isListening(); }));
    QCOMPARE(w.gridRows(), QStringList(8));

    std::vector<std::unique_ptr<QTcpSocket>> peers;
    for (int k = 0; k < 3; ++k) {
        peers.push_back(std::make_unique<QTcpSocket>());
        peers.back()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(peers.back()->waitForConnected(2000));
        QTRY_COMPARE_WITH_TIMEOUT(peerCount(), qsizetype(k + 1), 2000);
    }
    auto row = [](const QTcpSocket &s) {
        return QStringLiteral("127.0.0.1:%1").arg(s.localPort());
    };
    QStringList three = {row(*peers[0]), row(*peers[1]), row(*peers[2])};
    three.resize(8);
    QTRY_COMPARE_WITH_TIMEOUT(w.gridRows(), three, 3000);
    // A screen reader reads the same rows, under the grid's name.
    auto *grid = w.get<QTableWidget>("ConnectionsG");
    QCOMPARE(accessibleOf(grid)->text(QAccessible::Name), QStringLiteral("Соединения"));
    QCOMPARE(accessibleLines(grid), three);

    peers[1]->disconnectFromHost();
    QStringList two = {row(*peers[0]), row(*peers[2])};
    two.resize(8);
    QTRY_COMPARE_WITH_TIMEOUT(w.gridRows(), two, 3000);
    QCOMPARE(accessibleLines(grid), two);

    // Another channel's tab shows that channel's (empty) list at once, and, with the start-up
    // option clear, whether that channel runs.
    w.choosePage(1);
    QCOMPARE(w.gridRows(), QStringList(8));
    QVERIFY(!w.get<QCheckBox>("EnabledCB")->isChecked());
    w.choosePage(0);
    QCOMPARE(w.gridRows(), two);
    QVERIFY(w.get<QCheckBox>("EnabledCB")->isChecked());
    w.click("EnabledCB");
}

void TestMainForm::whoMayConnectFromThePage_data()
{
    engineThreadRows();
}

// The server group's listening address and allowed list, typed and taken at the switch-on (a
// list with a bad entry refused there, nothing started or saved), reached in tab order, and
// the count of refused peers shown as it grows.
void TestMainForm::whoMayConnectFromThePage()
{
    QFETCH(bool, ownThread);
    Window w(ownThread);
    TMainForm &form = w.window();
    w.click("ServerRB");
    const quint16 port = closedPort();
    auto *address = w.get<QLineEdit>("LAddrE");
    auto *allowed = w.get<QLineEdit>("AllowedE");
    QCOMPARE(address->accessibleName(), QStringLiteral("Локальный адрес"));
    QCOMPARE(allowed->accessibleName(), QStringLiteral("Разрешённые адреса"));
    address->setFocus();
    QTest::keyClick(address, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), allowed);
    QTest::keyClick(allowed, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w.get<QWidget>("ConnectionsG"));
    QCOMPARE(form.size(), FormSize);

    w.type(w.get<QLineEdit>("LPortE"), QString::number(port));
    w.type(address, QStringLiteral("127.0.0.3"));
    w.type(allowed, QStringLiteral("127.0.0.1, 127.0.0.300"));
    const QByteArray before = readFile(w.rig.settings);
    const auto listening = [&w] {
        return w.inEngine([&w] { return w.engine().channel(0).listener()->isListening(); });
    };
    w.click("EnabledCB");
    QStringList boxes = w.takeBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(QStringLiteral("AllowedPeers")) &&
                 boxes.first().contains(QStringLiteral("\"127.0.0.300\"")),
             qPrintable(boxes.first()));
    QVERIFY(!listening());
    QCOMPARE(readFile(w.rig.settings), before);
    QCOMPARE(w.record(0).AllowedPeers, QString());

    w.click("EnabledCB"); // off again
    w.type(allowed, QStringLiteral("127.0.0.1"));
    w.click("EnabledCB");
    QVERIFY(w.takeBoxes().isEmpty());
    QVERIFY(listening());
    QCOMPARE(w.saved(0).LocalAddress, QStringLiteral("127.0.0.3"));
    QCOMPARE(w.saved(0).AllowedPeers, QStringLiteral("127.0.0.1"));

    auto *refused = w.get<QLabel>("RefusedL");
    QCOMPARE(refused->text(), QStringLiteral("Отклонено: 0"));
    QObject owner;
    const QHostAddress here(QStringLiteral("127.0.0.3"));
    RecordingConnection *stranger = RecordingConnection::connectFrom(
        QHostAddress(QStringLiteral("127.0.0.2")), here, port, &owner);
    QVERIFY(stranger);
    QTRY_VERIFY_WITH_TIMEOUT(!stranger->isOpen(), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(refused->text(), QStringLiteral("Отклонено: 1"), 3000);
    QCOMPARE(accessibleOf(refused)->text(QAccessible::Name), QStringLiteral("Отклонено: 1"));
    RecordingConnection *guest = RecordingConnection::connectFrom(
        QHostAddress(QStringLiteral("127.0.0.1")), here, port, &owner);
    QVERIFY(guest);
    QStringList rows = {QStringLiteral("127.0.0.1:%1").arg(guest->localPort())};
    rows.resize(8);
    QTRY_COMPARE_WITH_TIMEOUT(w.gridRows(), rows, 3000);
    QCOMPARE(refused->text(), QStringLiteral("Отклонено: 1"));
    w.click("EnabledCB");
}

// "TLS…" opens the channel's TLS values: the box is taken at once, the files and the pin at
// the switch-on (a start the values refuse names the setting, nothing started or saved), each
// channel's own shown; a server has no name or pin to check.
void TestMainForm::tlsFromItsDialog()
{
    Window w;
    w.window();
    w.click("TlsB");
    auto *dialog = w.get<QDialog>("TlsDialog");
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("TLS: COM6"));
    auto *box = w.get<QCheckBox>("TlsCB");
    QCOMPARE(box->accessibleName(), QStringLiteral("Шифровать соединение (TLS)"));
    auto *pin = w.get<QLineEdit>("TlsPinE");
    QCOMPARE(pin->accessibleName(), QStringLiteral("Отпечаток SHA-256:"));
    w.click("TlsCB");
    QVERIFY(w.record(0).TLS);
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("127.0.0.1"));
    w.type(w.get<QLineEdit>("RPortE"), QString::number(closedPort()));
    w.type(w.get<QLineEdit>("TlsCaE"), QStringLiteral("/nowhere/ca.pem"));
    w.type(pin, QStringLiteral("ab:cd"));
    w.click("EnabledCB");
    QStringList boxes = w.takeBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(QStringLiteral("TLSFingerprint")), qPrintable(boxes.first()));
    w.click("EnabledCB"); // off again
    w.type(pin, QString());
    const QByteArray before = readFile(w.rig.settings);
    w.click("EnabledCB");
    boxes = w.takeBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(QStringLiteral("TLSCAFile: ")) &&
                 boxes.first().contains(QStringLiteral("/nowhere/ca.pem")),
             qPrintable(boxes.first()));
    QCOMPARE(readFile(w.rig.settings), before);
    QCOMPARE(w.record(0).TLSCAFile, QStringLiteral("/nowhere/ca.pem"));
    QVERIFY(!w.record(0).Enabled ||
            !w.inEngine([&w] { return w.engine().channel(0).port()->PortCreated(); }));
    w.click("EnabledCB");

    w.choosePage(1);
    QVERIFY(!box->isChecked());
    QCOMPARE(w.get<QLineEdit>("TlsCaE")->text(), QString());
    w.choosePage(0);
    QVERIFY(box->isChecked());
    QVERIFY(pin->isVisible());
    w.click("ServerRB");
    QVERIFY(!pin->isVisible());
    QVERIFY(w.get<QLineEdit>("TlsCertE")->isVisible());
    w.click("TlsB"); // shown again, it stays one dialog
    QCOMPARE(w.window().findChildren<QDialog *>(QStringLiteral("TlsDialog")).size(), 1);
}

void TestMainForm::maxConnectionsShownAsStored()
{
    Window w;
    w.channel(0).Mode = ModeServer;
    SaveChannelSettings(w.channel(0), 0, w.rig.settings);
    w.window();
    // More than the field steps to (a load brings a stored one into 1..8; the record may hold
    // any): the page shows it as it is.
    w.channel(0).MaxConnection = 12;
    w.choosePage(1);
    w.choosePage(0);
    auto *max = w.get<QAbstractSpinBox>("MaxConSE");
    QCOMPARE(max->text(), QStringLiteral("12"));
    // Leaving the field brings it into range; the buttons step inside it.
    max->setFocus();
    w.get<QLineEdit>("LPortE")->setFocus();
    QCOMPARE(max->text(), QStringLiteral("8"));
    max->stepBy(1);
    QCOMPARE(max->text(), QStringLiteral("8"));
    max->stepBy(-3);
    QCOMPARE(max->text(), QStringLiteral("5"));
    QCOMPARE(w.channel(0).MaxConnection, 12);
}

// Every spin box of the page takes its range from its row of the stored values, so a number
// stored above 99 is never shown as Qt's default maximum.
void TestMainForm::spinBoxesStepWithinTheirRows()
{
    Window w;
    int spins = 0;
    for (const ChannelValue &v : ChannelValues) {
        if (!v.control)
            continue;
        auto *box = w.window().findChild<QAbstractSpinBox *>(QString::fromLatin1(v.control));
        if (!box)
            continue;
        ++spins;
        int low = 0, high = 0;
        if (auto *spin = qobject_cast<QSpinBox *>(box)) {
            low = spin->minimum();
            high = spin->maximum();
        } else {
            auto *edit = qobject_cast<SpinEdit *>(box);
            QVERIFY2(edit, v.control);
            low = edit->minimum();
            high = edit->maximum();
        }
        QCOMPARE(low, v.low);
        QCOMPARE(high, v.high);
    }
    QVERIFY(spins >= 2); // ReconnectSE and MaxConSE at least: the page it means to
    // A stored value past 99 is shown as it is.
    w.channel(0).ReconnectTimeout = 300;
    w.choosePage(1);
    w.choosePage(0);
    QCOMPARE(w.get<QSpinBox>("ReconnectSE")->value(), 300);
}

void TestMainForm::formCreateStartsEnabledChannels_data()
{
    QTest::addColumn<bool>("createOnStartUp");
    QTest::addColumn<bool>("ownThread");
    QTest::newRow("option set") << true << false;
    QTest::newRow("option clear") << false << false;
    QTest::newRow("option set, engine on its own thread") << true << true;
}

void TestMainForm::formCreateStartsEnabledChannels()
{
    QFETCH(bool, createOnStartUp);
    QFETCH(bool, ownThread);
    ConverterEmu converter;
    QVERIFY(converter.listen());
    Window w(ownThread);
    w.rig.direct(converter.port(), false);
    w.channel(0).Enabled = true;
    SaveChannelSettings(w.channel(0), 0, w.rig.settings);
    WriteGlobalOption(w.rig.settings, QStringLiteral("CreateOnStartUp"), createOnStartUp);
    w.window();
    const auto portCreated = [&w](int i) {
        return w.inEngine([&w, i] { return w.engine().channel(i).port()->PortCreated(); });
    };
    QCOMPARE(w.get<QCheckBox>("CreateCB")->isChecked(), createOnStartUp);
    QCOMPARE(portCreated(0), createOnStartUp);
    QVERIFY(!portCreated(1));
    QCOMPARE(w.get<QLineEdit>("PathE")->text(), w.rig.portPath());
    // With the option set the box follows the record; a fill never runs the switch.
    QCOMPARE(w.get<QCheckBox>("EnabledCB")->isChecked(), createOnStartUp);
    w.choosePage(1);
    w.choosePage(0);
    QCOMPARE(portCreated(0), createOnStartUp);
    if (createOnStartUp)
        QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("StatusL")->text(),
                                  QStringLiteral("TCP: Connected"), 5000);
    QVERIFY(w.takeBoxes().isEmpty());
}

void TestMainForm::formCreateReportsPortNotMade_data()
{
    engineThreadRows();
}

// A channel that cannot start at start-up is told, with its reason, and the later channels
// still start: a port that cannot be made, and a listener whose port another program holds.
void TestMainForm::formCreateReportsPortNotMade()
{
    QFETCH(bool, ownThread);
    Window w(ownThread);
    const QString blocker = w.rig.dir.filePath(QStringLiteral("blocker"));
    QVERIFY(writeFile(blocker, "a file where a directory should be"));
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any));
    VcpChannel records[3] = {w.channel(0), w.channel(1), DefaultChannelSettings(2, "MOLVAK")};
    for (VcpChannel &record : records) {
        record.Enabled = true;
        record.Mode = ModeServer;
        record.LocalPort = closedPort();
    }
    records[0].COMName = blocker + QStringLiteral("/COM6");
    records[1].LocalPort = holder.serverPort();
    for (int i = 0; i < 3; ++i)
        SaveChannelSettings(records[i], i, w.rig.settings);
    WriteChannelCount(w.rig.settings, 3);
    WriteGlobalOption(w.rig.settings, QStringLiteral("CreateOnStartUp"), true);
    w.window();
    QTRY_VERIFY_WITH_TIMEOUT(w.window().findChildren<QMessageBox *>().size() >= 2, 2000);
    const QStringList boxes = w.takeBoxes();
    QCOMPARE(boxes.size(), 2);
    QVERIFY2(boxes[0].startsWith(blocker + QStringLiteral("/COM6: ")) &&
                 boxes[0].contains(QString::fromLocal8Bit(std::strerror(ENOTDIR))),
             qPrintable(boxes[0]));
    QVERIFY2(boxes[1].startsWith(QStringLiteral("COM7: ")), qPrintable(boxes[1]));
    QVERIFY(!w.inEngine([&w] { return w.engine().channel(0).port()->PortCreated(); }));
    QVERIFY(!w.inEngine([&w] { return w.engine().channel(1).listener()->isListening(); }));
    QVERIFY(w.inEngine([&w] { return w.engine().channel(2).listener()->isListening(); }));
}

void TestMainForm::busResetAndRelayHost()
{
    Window w;
    w.window();
    w.choosePage(1);
    QVERIFY(w.live(0).port()->CreatePort(QStringLiteral("COM6")));
    const QString device = w.live(0).port()->devicePath();
    w.choosePage(2);
    w.click("Button1");
    QVERIFY(w.live(0).port()->PortCreated());
    QVERIFY(w.live(0).port()->devicePath() != device);
    QCOMPARE(w.window().currentPage(), 1);

    auto *host = w.get<QLineEdit>("RelayHostE");
    QCOMPARE(host->text(), QStringLiteral("localhost"));
    w.type(host, QStringLiteral("relay.example"));
    QTest::keyClick(host, Qt::Key_Return);
    QCOMPARE(w.rig.engine->globals().RelayHostName, QStringLiteral("relay.example"));
    QCOMPARE(LoadGlobalSettings(w.rig.settings).RelayHostName, QStringLiteral("relay.example"));
    QVERIFY(w.takeBoxes().isEmpty());
}

void TestMainForm::finderButtonFillsChannelFromDialog_data()
{
    engineThreadRows();
}

void TestMainForm::finderButtonFillsChannelFromDialog()
{
    QFETCH(bool, ownThread);
    Window w(ownThread);
    // A converter on loopback answering the search's request; the dialog sees one adapter,
    // 127.0.0.1, and its request goes to the converter instead of the broadcast address.
    QUdpSocket converter;
    QVERIFY(converter.bind(QHostAddress::LocalHost, 0));
    QObject::connect(&converter, &QUdpSocket::readyRead, &converter, [&converter] {
        while (converter.hasPendingDatagrams()) {
            const QNetworkDatagram request = converter.receiveDatagram();
            if (request.data() == "SEEK T481QX")
                converter.writeDatagram("T481QX SN4242 L1_Port=4001 L2_Port=4002 ",
                                        request.senderAddress(), quint16(request.senderPort()));
        }
    });
    TSearchIPForm search(&w.window(), w.window().addressEdit(), w.window().portEdit(), [] {
        return AdapterTable{{QStringLiteral("127.0.0.2")}, 0};
    });
    search.setRequestTarget(QHostAddress::LocalHost, converter.localPort());
    search.setReplyPort(freeUdpPort()); // not the program's fixed one, which another run may hold
    TGetMirvoForm relayList(&w.window(), w.window().addressEdit(), w.window().portEdit(), [&w] {
        return w.inEngine([&w] { return w.engine().globals().RelayHostName; });
    });
    w.window().setFinderDialogs(&search, &relayList);
    QCOMPARE(w.window().addressEdit(), w.get<QLineEdit>("RAddrE"));
    QCOMPARE(w.window().portEdit(), w.get<QLineEdit>("RPortE"));

    const auto pick = [](QDialog &dialog, int row) {
        auto *list = dialog.findChild<QListWidget *>(QStringLiteral("ListBox1"));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(row)).center());
        for (QPushButton *b : dialog.findChildren<QPushButton *>())
            if (b->text() == QStringLiteral("Select"))
                QTest::mouseClick(b, Qt::LeftButton);
    };
    const auto lines = [](QDialog &dialog) {
        auto *list = dialog.findChild<QListWidget *>(QStringLiteral("ListBox1"));
        QStringList texts;
        for (int i = 0; i < list->count(); ++i)
            texts << list->item(i)->text();
        return texts;
    };

    // Direct client: "..." opens the search; the second port of the converter is picked.
    w.click("Button2");
    QVERIFY(!w.window().isEnabled());
    QVERIFY(search.isVisible() && search.isEnabled());
    QVERIFY(!relayList.isVisible());
    QTRY_COMPARE(lines(search),
                 (QStringList{"127.0.0.1:4001 (S/N:4242)", "127.0.0.1:4002 (S/N:4242)"}));
    pick(search, 1);
    QVERIFY(w.window().isEnabled());
    QVERIFY(search.isHidden());
    QCOMPARE(w.record(0).RemoteIP, QByteArray("127.0.0.1"));
    QCOMPARE(w.record(0).RemotePort, 4002);

    // Relay client: "..." lists the account's converters through the relay on loopback.
    RelayEmu relay;
    QVERIFY(relay.listen());
    relayList.setRelayPort(relay.port());
    w.choosePage(2);
    w.type(w.get<QLineEdit>("RelayHostE"), QStringLiteral("127.0.0.1"));
    QTest::keyClick(w.get<QLineEdit>("RelayHostE"), Qt::Key_Return);
    w.choosePage(0);
    relay.setListReplies({"LIST 7530 7531"});
    w.click("MirvoRB");
    w.click("Button2");
    QVERIFY(!w.window().isEnabled());
    QVERIFY(relayList.isVisible() && !search.isVisible());
    QTRY_COMPARE(lines(relayList), (QStringList{"30000", "30001"}));
    QCOMPARE(relay.listRequests(), QList<QByteArray>{"LIST " + w.record(0).MirvoID});
    pick(relayList, 1);
    QVERIFY(w.window().isEnabled());
    QVERIFY(relayList.isHidden());
    QCOMPARE(w.record(0).ConverterSN, 30001);
    // The direct values stay for a switch back.
    QCOMPARE(w.record(0).RemotePort, 4002);
    QVERIFY(w.takeBoxes().isEmpty());
}

// Three channels, as the program runs them: the third switched on from its page against a
// converter and saved under its own section; the count raised and lowered from the settings
// page, by a click and by the accessible action; a lowering that would drop a running channel
// refused with its name.
void TestMainForm::threeChannelsAndTheCountField()
{
    ConverterEmu converter;
    QVERIFY(converter.listen());
    Window w(true);
    WriteChannelCount(w.rig.settings, 3);
    w.window();
    QTabBar *tabs = w.get<QTabBar>("TabControl1");
    QCOMPARE(w.listNames(), (QStringList{"COM6", "COM7", "COM8"}));
    auto *count = w.get<QSpinBox>("ChannelCountSE");
    auto *apply = w.get<QPushButton>("ChannelCountB");
    QCOMPARE(count->value(), 3);
    QCOMPARE(count->minimum(), 2);
    QCOMPARE(count->maximum(), 256);

    // The third page, filled and driven like the first two.
    w.choosePage(2);
    QCOMPARE(w.window().currentPage(), 2);
    QCOMPARE(w.get<QComboBox>("ComE")->currentText(), QStringLiteral("COM8"));
    QCOMPARE(w.get<QLineEdit>("RAddrE")->text(), QStringLiteral("192.168.1.102"));
    QCOMPARE(w.get<QLineEdit>("LPortE")->text(), QStringLiteral("5002"));
    w.type(w.get<QComboBox>("ComE")->lineEdit(), QStringLiteral("COM12"));
    QCOMPARE(tabs->tabText(0), QStringLiteral("Виртуальный COM12"));
    QCOMPARE(w.listNames(), (QStringList{"COM6", "COM7", "COM8"}));
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("127.0.0.1"));
    w.type(w.get<QLineEdit>("RPortE"), QString::number(converter.port()));
    auto *enabled = w.get<QCheckBox>("EnabledCB");
    QVERIFY(doAccessibleAction(enabled, QAccessibleActionInterface::toggleAction()));
    QTRY_VERIFY_WITH_TIMEOUT(converter.connection(0), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(w.get<QLabel>("StatusL")->text(), QStringLiteral("TCP: Connected"),
                              5000);
    const VcpChannel third = w.saved(2);
    QVERIFY(third.Enabled);
    QCOMPARE(third.COMName, QStringLiteral("COM12"));
    QCOMPARE(third.RemoteIP, QByteArray("127.0.0.1"));
    QCOMPARE(third.RemotePort, int(converter.port()));
    QVERIFY(!w.saved(0).Enabled); // the others' sections untouched
    QVERIFY(!w.saved(1).Enabled);
    QTRY_COMPARE(w.listNames(), (QStringList{"COM6", "COM7", "COM12"}));

    // Raised by typing and a click: a fourth page with its defaults, not switched on.
    w.choosePage(3);
    w.type(count, QStringLiteral("4"));
    QTest::mouseClick(apply, Qt::LeftButton);
    QCOMPARE(w.listNames(), (QStringList{"COM6", "COM7", "COM12", "COM9"}));
    QCOMPARE(tabs->currentIndex(), 1); // still on the settings page
    QVERIFY(w.get<QWidget>("ChannelCountSE")->isVisible());
    QCOMPARE(w.window().currentPage(), 2);
    QCOMPARE(w.inEngine([&w] { return w.engine().channelCount(); }), 4);
    w.choosePage(3);
    QCOMPARE(w.get<QComboBox>("ComE")->currentText(), QStringLiteral("COM9"));
    QVERIFY(!enabled->isChecked());
    QVERIFY(w.takeBoxes().isEmpty());

    // Lowered by the accessible press while the third runs: refused, named, nothing changes.
    w.choosePage(4);
    w.type(count, QStringLiteral("2"));
    QCOMPARE(count->value(), 2);
    QVERIFY(doAccessibleAction(apply, QAccessibleActionInterface::pressAction()));
    QTRY_VERIFY_WITH_TIMEOUT(!w.window().findChildren<QMessageBox *>().isEmpty(), 2000);
    QStringList boxes = w.takeBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(QStringLiteral("COM12")), qPrintable(boxes.first()));
    QCOMPARE(count->value(), 4);
    QCOMPARE(w.listNames().size(), qsizetype(4));
    QVERIFY(w.inEngine([&w] { return w.engine().channel(2).port()->PortCreated(); }));
    QCOMPARE(converter.connectionCount(), 1);

    // Switched off on its page, the third goes with the fourth; its section stays.
    w.choosePage(2);
    QVERIFY(enabled->isChecked());
    w.click("EnabledCB");
    QVERIFY(!w.saved(2).Enabled);
    w.choosePage(4);
    w.type(count, QStringLiteral("2"));
    QTest::mouseClick(apply, Qt::LeftButton);
    QCOMPARE(w.listNames(), (QStringList{"COM6", "COM7"}));
    QCOMPARE(w.window().currentPage(), 1);
    QCOMPARE(count->value(), 2);
    QVERIFY(w.takeBoxes().isEmpty());
    QCOMPARE(LoadGlobalSettings(w.rig.settings).ChannelCount, 2);
    QCOMPARE(w.saved(2).COMName, QStringLiteral("COM12"));
    QCOMPARE(w.saved(2).RemotePort, int(converter.port()));
    // The pages left are the first two, and the panel follows the one chosen.
    w.choosePage(1);
    QCOMPARE(w.get<QComboBox>("ComE")->currentText(), QStringLiteral("COM7"));

    // Raised again: the third comes back with what its section keeps.
    w.choosePage(2);
    w.type(count, QStringLiteral("3"));
    QTest::mouseClick(apply, Qt::LeftButton);
    QCOMPARE(w.listNames().value(2), QStringLiteral("COM12"));
    w.choosePage(2);
    QCOMPARE(w.get<QLineEdit>("RAddrE")->text(), QStringLiteral("127.0.0.1"));
    QVERIFY(!enabled->isChecked());
    QVERIFY(w.takeBoxes().isEmpty());
}

// The most channels: a row each in the list, the window's size unchanged, every page reached
// from the keyboard (the arrows and Ctrl+End in the list, the current row kept in sight), the
// settings by their tab.
void TestMainForm::manyChannelsKeepTheWindowsSize()
{
    Window w(true);
    WriteChannelCount(w.rig.settings, ChannelEngine::MaxChannelCount);
    TMainForm &form = w.window();
    auto *list = w.get<QTableView>("ChannelListV");
    QCOMPARE(form.size(), FormSize);
    QCOMPARE(list->model()->rowCount(), 256);
    QCOMPARE(w.listNames().value(11), QStringLiteral("COM17"));
    QCOMPARE(form.settingsTab(), 1);
    list->setFocus();
    for (int k = 0; k < 11; ++k)
        QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(form.currentPage(), 11);
    QCOMPARE(w.get<QComboBox>("ComE")->currentText(), QStringLiteral("COM17"));
    QCOMPARE(w.get<QLineEdit>("LPortE")->text(), QStringLiteral("5011"));
    QVERIFY(w.get<QComboBox>("ComE")->isVisible());
    QTest::keyClick(list, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(form.currentPage(), 255);
    QCOMPARE(w.get<QComboBox>("ComE")->currentText(), QStringLiteral("COM261"));
    QCOMPARE(w.get<QLineEdit>("LPortE")->text(), QStringLiteral("5255"));
    QCOMPARE(w.get<QLineEdit>("RAddrE")->text(), QStringLiteral("192.168.2.99"));
    QCOMPARE(w.get<QTabBar>("TabControl1")->tabText(0), QStringLiteral("Виртуальный COM261"));
    QVERIFY(list->viewport()->rect().contains(list->visualRect(list->currentIndex())));
    QTabBar *tabs = w.get<QTabBar>("TabControl1");
    tabs->setFocus();
    QTest::keyClick(tabs, Qt::Key_Right);
    QVERIFY(w.get<QSpinBox>("ChannelCountSE")->isVisible());
    QCOMPARE(w.get<QSpinBox>("ChannelCountSE")->value(), 256);
    QCOMPARE(form.size(), FormSize);
    QVERIFY(w.takeBoxes().isEmpty());
}

namespace
{
// The window-modal dialog of that name, once it is shown.
template <typename T> T *shownDialog(TMainForm &form, const char *name)
{
    T *dialog = nullptr;
    QDeadlineTimer deadline(2000);
    while (!deadline.hasExpired() &&
           !((dialog = form.findChild<T *>(QString::fromLatin1(name))) && dialog->isVisible()))
        QTest::qWait(10);
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

void clickButton(QDialog *dialog, const QString &text)
{
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        if (button->text() == text) {
            QTest::mouseClick(button, Qt::LeftButton);
            return;
        }
    }
    QFAIL(qPrintable("no button " + text));
}
} // namespace

// The list driven as a user does: a range added by its dialog, the first channel's settings
// copied to the new ones through theirs (ticked from the keyboard), the three selected by a
// click and a Shift+click switched on together and connected, two of them off again.
void TestMainForm::channelListActsOnSeveral()
{
    ConverterEmu converter;
    QVERIFY(converter.listen());
    Window w(true);
    TMainForm &form = w.window();
    for (const char *name : {"SwitchOnB", "SwitchOffB", "CopyToB", "AddRangeB"})
        QCOMPARE(w.get<QPushButton>(name)->accessibleName(), w.get<QPushButton>(name)->text());

    w.click("AddRangeB");
    auto *add = shownDialog<QDialog>(form, "AddRangeDialog");
    QVERIFY(add);
    auto *first = add->findChild<QLineEdit *>(QStringLiteral("RangeNameE"));
    auto *count = add->findChild<QSpinBox *>(QStringLiteral("RangeCountSE"));
    auto *port = add->findChild<QSpinBox *>(QStringLiteral("RangePortSE"));
    QCOMPARE(first->text(), QStringLiteral("COM8")); // after the last name
    QCOMPARE(port->value(), 5002);                   // after the highest local port
    QCOMPARE(count->accessibleName(), QStringLiteral("Число каналов"));
    w.type(count, QStringLiteral("3"));
    w.type(first, QStringLiteral("COM20"));
    w.type(port, QStringLiteral("7000"));
    clickButton(add, QStringLiteral("Добавить"));
    QCOMPARE(w.listNames(), (QStringList{"COM6", "COM7", "COM20", "COM21", "COM22"}));
    QCOMPARE(LoadGlobalSettings(w.rig.settings).ChannelCount, 5);
    QCOMPARE(w.saved(4).LocalPort, 7002);

    // The first channel points at the converter; its settings go to the three new ones.
    w.choosePage(0);
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("127.0.0.1"));
    w.type(w.get<QLineEdit>("RPortE"), QString::number(converter.port()));
    w.click("NvtCB");
    w.click("CopyToB");
    auto *copy = shownDialog<QDialog>(form, "CopyToDialog");
    QVERIFY(copy);
    auto *targets = copy->findChild<QListWidget *>(QStringLiteral("CopyTargetsL"));
    QCOMPARE(targets->count(), 5);
    QVERIFY(!(targets->item(0)->flags() & Qt::ItemIsEnabled)); // the source itself
    targets->setFocus();
    for (int row : {2, 3, 4}) {
        targets->setCurrentRow(row);
        QTest::keyClick(targets, Qt::Key_Space);
    }
    clickButton(copy, QStringLiteral("Копировать"));
    for (int i : {2, 3, 4}) {
        const VcpChannel record = w.record(i);
        QCOMPARE(record.RemoteIP, QByteArray("127.0.0.1"));
        QCOMPARE(record.RemotePort, int(converter.port()));
        QVERIFY(record.UseNVT);
        QCOMPARE(record.COMName, QStringLiteral("COM%1").arg(18 + i));
        QCOMPARE(record.LocalPort, 6998 + i);
        QCOMPARE(w.saved(i), record);
    }
    QVERIFY(!w.record(1).UseNVT);
    auto *list = w.get<QTableView>("ChannelListV");
    QTRY_COMPARE(list->model()->index(3, ChannelListModel::FarEndColumn).data().toString(),
                 QStringLiteral("127.0.0.1:%1").arg(converter.port()));

    // Three selected, switched on at once.
    w.choosePage(2);
    const QRect last = list->visualRect(list->model()->index(4, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ShiftModifier, last.center());
    QCOMPARE(list->selectionModel()->selectedRows().size(), qsizetype(3));
    w.click("SwitchOnB");
    QTRY_COMPARE_WITH_TIMEOUT(converter.connectionCount(), 3, 5000);
    for (int i : {2, 3, 4})
        QTRY_COMPARE_WITH_TIMEOUT(
            list->model()->index(i, ChannelListModel::StateColumn).data().toString(),
            QStringLiteral("Connected"), 5000);
    QCOMPARE(list->model()->index(1, ChannelListModel::StateColumn).data().toString(),
             QStringLiteral("Выключен"));
    QVERIFY(w.get<QCheckBox>("EnabledCB")->isChecked()); // the page shown is among them
    QVERIFY(w.saved(3).Enabled);

    // The last two off.
    w.choosePage(3);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ShiftModifier, last.center());
    w.click("SwitchOffB");
    QVERIFY(w.inEngine([&w] { return w.engine().runs(2); }));
    QVERIFY(!w.inEngine([&w] { return w.engine().runs(3) || w.engine().runs(4); }));
    QVERIFY(!w.get<QCheckBox>("EnabledCB")->isChecked());
    QVERIFY(!w.saved(4).Enabled);
    QVERIFY(w.takeBoxes().isEmpty());
}

// The selected channels exported through "Экспорт..." (which says the secret words stay out),
// an edit made, and the file imported through "Импорт..." brings the values back; a file that
// holds no channel is refused in an error box.
void TestMainForm::exportAndImportThroughTheirDialogs()
{
    Window w(true);
    TMainForm &form = w.window();
    // The file picked: the desktop's dialog stands in for the user's choice.
    QString file = w.rig.file("two.reg");
    QList<bool> asked; // save, for each question
    form.setFileChooser([&](bool save, std::function<void(const QString &)> chosen) {
        asked << save;
        chosen(file);
    });
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("10.1.2.3"));
    auto *list = w.get<QTableView>("ChannelListV");
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                      list->visualRect(list->model()->index(1, 0)).center());
    QCOMPARE(list->selectionModel()->selectedRows().size(), qsizetype(2));
    w.click("ExportB");
    QCOMPARE(asked, QList<bool>{true});
    QTRY_VERIFY_WITH_TIMEOUT(!form.findChildren<QMessageBox *>().isEmpty(), 2000);
    QStringList boxes = w.takeBoxes();
    QCOMPARE(boxes.size(), qsizetype(1));
    QVERIFY2(boxes.first().contains(QStringLiteral("Секретные слова в файл не записаны")),
             qPrintable(boxes.first()));
    QVERIFY(readFile(file).contains("\"RemoteIP\"=\"10.1.2.3\""));

    w.choosePage(0);
    w.type(w.get<QLineEdit>("RAddrE"), QStringLiteral("10.9.9.9"));
    QCOMPARE(w.record(0).RemoteIP, QByteArray("10.9.9.9"));
    w.click("ImportB");
    QCOMPARE(asked, (QList<bool>{true, false}));
    QTRY_VERIFY_WITH_TIMEOUT(!form.findChildren<QMessageBox *>().isEmpty(), 2000);
    boxes = w.takeBoxes();
    QCOMPARE(boxes.size(), qsizetype(1));
    QVERIFY2(boxes.first().contains(QStringLiteral("COM6, COM7")), qPrintable(boxes.first()));
    QCOMPARE(w.record(0).RemoteIP, QByteArray("10.1.2.3"));
    QCOMPARE(w.get<QLineEdit>("RAddrE")->text(), QStringLiteral("10.1.2.3")); // the page too
    QCOMPARE(w.saved(0).RemoteIP, QByteArray("10.1.2.3"));
    file = w.rig.file("empty.reg");
    QVERIFY(writeFile(file, "Windows Registry Editor Version 5.00\r\n"));
    w.click("ImportB");
    QTRY_VERIFY_WITH_TIMEOUT(!form.findChildren<QMessageBox *>().isEmpty(), 2000);
    boxes = w.takeBoxes();
    QCOMPARE(boxes.size(), qsizetype(1));
    QVERIFY2(boxes.first().contains(QStringLiteral("в файле нет настроек каналов")),
             qPrintable(boxes.first()));
}

void TestMainForm::qtTextsInRussian()
{
    // The translation comes from a Qt package that may be absent. The test is then skipped and not
    // failed, as nothing in the program could supply the texts.
    if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) +
                       QStringLiteral("/qtbase_ru.qm")))
        QSKIP("qt6-translations-l10n is not installed");
    QVERIFY(LoadQtTranslation(*QCoreApplication::instance()));
    QMessageBox box(QMessageBox::Question, QStringLiteral("LINVAR"), QStringLiteral("?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    // Button texts may contain an & that marks the shortcut letter. It is removed so that only the
    // word is compared.
    QCOMPARE(box.button(QMessageBox::Yes)->text().remove(QLatin1Char('&')), QStringLiteral("Да"));
    QCOMPARE(box.button(QMessageBox::Cancel)->text().remove(QLatin1Char('&')),
             QStringLiteral("Отмена"));
}

void TestMainForm::withoutDisplayRunsChannels()
{
    // The program itself, with no display and no platform chosen.
    EngineRig rig;
    ConverterEmu converter;
    QVERIFY(converter.listen());
    auto run = [&](bool enabled) {
        rig.direct(converter.port(), false);
        rig.c().Enabled = enabled;
        SaveChannelSettings(rig.c(), 0, rig.settings);
        WriteGlobalOption(rig.settings, QStringLiteral("CreateOnStartUp"), true);
        QProcess program;
        program.setProcessEnvironment(ProgramHome(rig.dir.path()).environment());
        // The ports on standard output, why none runs on standard error: both read here.
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(LINVAR_BINARY), {});
        if (!program.waitForStarted(5000))
            return QByteArray("not started");
        QByteArray out;
        for (int k = 0; k < 50 && !out.contains('\n'); ++k) {
            program.waitForReadyRead(100);
            out += program.readAllStandardOutput();
        }
        program.terminate();
        program.waitForFinished(5000);
        return out;
    };
    const QByteArray started = run(true);
    QVERIFY2(started.contains(QFile::encodeName(rig.portPath())), started.constData());
    const QByteArray none = run(false);
    QVERIFY2(none.contains(QFile::encodeName(rig.settings)), none.constData());
}

// Creates the QApplication the widgets need and runs the slots. The .moc file included after it is
// needed because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_MAIN(TestMainForm)
#include "tst_mainform.moc"
