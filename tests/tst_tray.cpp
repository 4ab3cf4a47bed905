// The main window in the notification area: the option boxes and what they write, the
// autostart entry, the start-up options, hiding on minimise, the tray's double click and menu,
// the exit question answered both ways, the end of the session, a later start of the program
// bringing the window forward, and the tip and link notices that tell the channels' state
// without the window. Offscreen: the desktop's tray is stood in for by
// TrayControl::TrayAvailable, what the tray is asked to show is recorded through
// TrayControl::ShowTip and ShowNotice, and every message box is answered by the test.
#include "support/converteremu.h"
#include "support/enginerig.h"
#include "support/settingsfile.h"

#include "app/windowtray.h"
#include "engine/channelengine.h"
#include "engine/notice/linknotice.h"
#include "engine/settings/settings.h"
#include "platform/autostart.h"
#include "platform/regstore.h"
#include "platform/singleinstance.h"
#include "support/accessible.h"
#include "ui/enginetracesource.h"
#include "ui/mainform.h"
#include "ui/trafficmonitor.h"
#include "ui/trayicon.h"
#include "ui/traynotice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTranslator>

#include <memory>
#include <optional>
#include <tuple>

namespace
{
const QString kGlobalKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Tamrisk\\linvar");

// A user's home of its own: settings file, autostart folder and runtime directory, and the
// main window built on them.
class Home
{
public:
    // options: value lines of the global key, such as textValue("AutoRun", "1"); channels: the
    // channels' keys (channelKey pieces) after it.
    explicit Home(const QByteArray &options = {}, const QByteArray &channels = {})
    {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir()));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path()));
        QDir().mkpath(configDir() + "/linvar");
        QFile f(settingsFile());
        if (f.open(QIODevice::WriteOnly))
            f.write(settingsText(textValue("PortDirectory", m_dir.filePath("ports")) + options,
                                 channels));
    }

    QString configDir() const { return m_dir.filePath("config"); }
    QString settingsFile() const { return configDir() + "/linvar/settings.reg"; }
    QString autostartEntry() const { return configDir() + "/autostart/linvar.desktop"; }
    QString runtimeDir() const { return m_dir.path(); }

    // withMonitors: the window gets a trace source, so the tray has its monitor submenu.
    TMainForm &open(bool withMonitors = false)
    {
        m_engine = std::make_unique<ChannelEngine>(settingsFile());
        if (withMonitors)
            m_traceSource = std::make_unique<EngineTraceSource>(*m_engine);
        m_form = std::make_unique<TMainForm>(*m_engine);
        m_tray = &AddTray(*m_form, *m_engine);
        if (withMonitors) {
            m_form->setTraceSource(m_traceSource.get());
            AddMonitorEntries(*m_tray, *m_form);
        }
        return *m_form;
    }
    ChannelEngine &engine() { return *m_engine; }
    // The tray joined to the window as the program joins it; owned by the window.
    TrayControl &tray() { return *m_tray; }

    // The option as it stands in the file: "1", "0", or the type when it is not text.
    QString option(const QString &name) const
    {
        const RegistryFile file = LoadRegistryFile(settingsFile());
        const RegValue *v = file.value(kGlobalKey, name);
        if (!v)
            return QStringLiteral("missing");
        return v->isText() ? v->text : v->typeName();
    }

private:
    QTemporaryDir m_dir;
    std::unique_ptr<ChannelEngine> m_engine;
    std::unique_ptr<EngineTraceSource> m_traceSource; // outlives the window's monitors
    std::unique_ptr<TMainForm> m_form;
    TrayControl *m_tray = nullptr;
};

// What the tray was asked to show, in order (TrayControl::ShowTip and ShowNotice).
QStringList g_tips;
QStringList g_notices;

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QString execLine(const QString &entry)
{
    for (const QByteArray &line : readAll(entry).split('\n'))
        if (line.startsWith("Exec="))
            return QString::fromUtf8(line.mid(5));
    return {};
}

// What the exit question looked like when the test answered it.
struct Question {
    bool asked = false;
    QString text, title;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QString> buttons;
    QString defaultButton;
    bool ownedByNoWindow = false;
};

// Answers the next modal message box with button, from the event loop of whatever waits for
// it; gives up after about five seconds.
QObject *g_answerers = nullptr; // parent of the answering timers; cleanup() ends them

std::shared_ptr<Question> answerNextQuestion(QMessageBox::StandardButton button)
{
    auto seen = std::make_shared<Question>();
    auto *timer = new QTimer(g_answerers);
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, seen, tries, button] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            if (++*tries > 250)
                timer->deleteLater();
            return;
        }
        timer->deleteLater();
        seen->asked = true;
        seen->text = box->text();
        seen->title = box->windowTitle();
        seen->icon = box->icon();
        for (QAbstractButton *b : box->buttons())
            seen->buttons.append(b->text());
        seen->defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        seen->ownedByNoWindow = box->parentWidget() == nullptr;
        QTest::mouseClick(box->button(button), Qt::LeftButton);
    });
    timer->start(20);
    return seen;
}

// The error boxes shown (not modal: they never wait), closed after reading.
QStringList takeErrorBoxes()
{
    QStringList texts;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box && box->isVisible() && box->icon() == QMessageBox::Critical) {
            texts.append(box->text());
            box->close();
        }
    }
    return texts;
}

// On the box's mark: a check box takes clicks on its mark and its text only.
void click(QCheckBox *box)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

// Ticks or clears the box as a user does: a click, or the accessible "Toggle" action that
// assistive technology uses, after finding the box by the text it shows.
void use(QCheckBox *box, bool byAction)
{
    if (!byAction)
        return click(box);
    QCOMPARE(accessibleOf(box)->text(QAccessible::Name), box->text());
    QVERIFY(doAccessibleAction(box, QAccessibleActionInterface::toggleAction()));
}

void byClickOrAction()
{
    QTest::addColumn<bool>("byAction");
    QTest::newRow("clicked") << false;
    QTest::newRow("toggled by assistive technology") << true;
}

void showSettingsPage(TMainForm &form)
{
    auto *tabs = form.findChild<QTabBar *>("TabControl1");
    QVERIFY(tabs);
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(form.settingsTab()).center());
    QVERIFY(form.autoRunBox()->isVisible());
}

void chooseFromTrayMenu(TrayControl &tray, const QString &text)
{
    QMenu *menu = tray.popupMenu();
    menu->popup(QPoint(100, 100));
    QVERIFY(QTest::qWaitForWindowExposed(menu));
    QAction *item = nullptr;
    for (QAction *a : menu->actions())
        if (a->text() == text)
            item = a;
    QVERIFY2(item, qPrintable(text));
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
}
} // namespace

class TestTray : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void trayIconAndMenu();
    void trayTip_data();
    void trayTip();
    void optionBoxesWriteAtOnce_data();
    void optionBoxesWriteAtOnce();
    void autoRunBoxWritesAndRemovesTheEntry_data();
    void autoRunBoxWritesAndRemovesTheEntry();
    void foreignAutostartEntryIsLeftAndReported();
    void tickedOptionsRunTheirHandlersAtStart();
    void minimizeAtStart_data();
    void minimizeAtStart();
    void minimisingHidesToTheTray();
    void withoutTrayMinimisingDoesNotHide();
    void exitQuestionNoKeepsRunning();
    void exitQuestionYesEnds();
    void exitFromTrayWhileHiddenAnsweredNo();
    void sessionEndClosesWithoutQuestion();
    void sessionEndWhileQuestionIsOpen();
    void laterStartShowsTheWindow();
    void tipLines_data();
    void tipLines();
    void monitorGroups();
    void linkNotices_data();
    void linkNotices();
    void tipAndNoticesFollowARealLink();
    void tipWithManyChannels_data();
    void tipWithManyChannels();
    void noticesTogether_data();
    void noticesTogether();
    void moreChannelsThanTipLines();
    void noNotificationAreaShowsNoNotice();

private:
    QTranslator m_russian;
};

void TestTray::initTestCase()
{
    // Qt's own Russian button texts, as the program loads them.
    if (!m_russian.load(QLocale(QLocale::Russian), "qtbase", "_",
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QSKIP("qt6-translations-l10n is not installed");
    QApplication::installTranslator(&m_russian);
}

void TestTray::init()
{
    g_answerers = new QObject;
    TrayControl::TrayAvailable = [] { return true; };
    g_tips.clear();
    g_notices.clear();
    TrayControl::ShowTip = [](const QString &tip) { g_tips.append(tip); };
    TrayControl::ShowNotice = [](const QString &message) { g_notices.append(message); };
}

void TestTray::cleanup()
{
    delete g_answerers; // an answer left over must not answer the next test's question
    g_answerers = nullptr;
    takeErrorBoxes();
    TrayControl::TrayAvailable = nullptr;
    TrayControl::ShowTip = nullptr;
    TrayControl::ShowNotice = nullptr;
    TrayControl::NoticeInterval = LinkNoticeInterval;
}

void TestTray::trayIconAndMenu()
{
    Home home;
    TMainForm &form = home.open();
    QSystemTrayIcon *icon = home.tray().trayIcon();
    QVERIFY(icon->isVisible());
    QVERIFY(!icon->icon().isNull());
    // No channel is enabled: the tip is the title alone.
    QTRY_VERIFY(!g_tips.isEmpty());
    QCOMPARE(g_tips.last(), TrayControl::TrayTip(QCoreApplication::applicationFilePath()));
    QCOMPARE(icon->contextMenu(), home.tray().popupMenu());
    const QList<QAction *> items = home.tray().popupMenu()->actions();
    QCOMPARE(items.size(), 3);
    QCOMPARE(items[0]->text(), QStringLiteral("Показать linvar"));
    QVERIFY(items[1]->isSeparator());
    QCOMPARE(items[2]->text(), QStringLiteral("Выход"));

    // A single click does nothing; a double click shows the window.
    emit icon->activated(QSystemTrayIcon::Trigger);
    QVERIFY(!form.isVisible());
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(form.isVisible());
    QCOMPARE(form.windowState(), Qt::WindowNoState);
}

void TestTray::trayTip_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("tip");
    QTest::newRow("installed") << "/usr/local/bin/linvar"
                               << "linvar";
    QTest::newRow("upper case, extension") << "C:/Program Files/LINVAR.EXE"
                                           << "Linvar";
    QTest::newRow("first letter kept") << "/opt/lINVAR"
                                       << "linvar";
    QTest::newRow("only the last extension goes") << "/x/lin.Var.bin"
                                                  << "lin.var";
}

void TestTray::trayTip()
{
    QFETCH(QString, executable);
    QFETCH(QString, tip);
    QCOMPARE(TrayControl::TrayTip(executable), tip);
}

void TestTray::optionBoxesWriteAtOnce_data()
{
    byClickOrAction();
}

void TestTray::optionBoxesWriteAtOnce()
{
    QFETCH(bool, byAction);
    Home home;
    TMainForm &form = home.open();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    showSettingsPage(form);

    // The engine's copy follows too: it decides the start-up and the hiding.
    const GlobalSettings &held = home.engine().globals();
    const QList<std::tuple<QCheckBox *, QString, const bool *>> boxes = {
        {form.createBox(), "CreateOnStartUp", &held.CreateOnStartUp},
        {form.minimizeBox(), "Minimize", &held.Minimize},
    };
    for (const auto &[box, option, inEngine] : boxes) {
        QCOMPARE(home.option(option), QStringLiteral("missing")); // off: not written at start
        use(box, byAction);
        QCOMPARE(home.option(option), QStringLiteral("1"));
        QVERIFY(*inEngine);
        use(box, byAction);
        QCOMPARE(home.option(option), QStringLiteral("0"));
        QVERIFY(!*inEngine);
    }
    QCOMPARE(home.option("AutoRun"), QStringLiteral("missing"));
    QVERIFY(takeErrorBoxes().isEmpty());
}

void TestTray::autoRunBoxWritesAndRemovesTheEntry_data()
{
    byClickOrAction();
}

void TestTray::autoRunBoxWritesAndRemovesTheEntry()
{
    QFETCH(bool, byAction);
    Home home;
    TMainForm &form = home.open();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    showSettingsPage(form);
    QCOMPARE(form.autoRunBox()->text(), QStringLiteral("Запускать вместе с Windows"));

    use(form.autoRunBox(), byAction);
    QCOMPARE(home.option("AutoRun"), QStringLiteral("1"));
    QVERIFY(IsOurAutostartEntry(home.autostartEntry()));
    QCOMPARE(execLine(home.autostartEntry()),
             DesktopExecQuote(QCoreApplication::applicationFilePath()));

    use(form.autoRunBox(), byAction);
    QCOMPARE(home.option("AutoRun"), QStringLiteral("0"));
    QVERIFY(!QFile::exists(home.autostartEntry()));

    // Ticked and cleared again after the entry went away by other means: nothing to see.
    use(form.autoRunBox(), byAction);
    QVERIFY(QFile::remove(home.autostartEntry()));
    use(form.autoRunBox(), byAction);
    QVERIFY(!QFile::exists(home.autostartEntry()));
    QCOMPARE(takeErrorBoxes(), QStringList());
}

void TestTray::foreignAutostartEntryIsLeftAndReported()
{
    Home home;
    QVERIFY(QDir().mkpath(home.configDir() + "/autostart"));
    const QByteArray theirs = "[Desktop Entry]\nType=Application\nName=mine\nExec=/usr/bin/true\n";
    {
        QFile f(home.autostartEntry());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(theirs);
    }
    TMainForm &form = home.open();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    showSettingsPage(form);

    click(form.autoRunBox());
    QCOMPARE(home.option("AutoRun"), QStringLiteral("1")); // the option itself is written
    QVERIFY(form.autoRunBox()->isChecked());
    QCOMPARE(readAll(home.autostartEntry()), theirs);
    const QStringList reported = takeErrorBoxes();
    QCOMPARE(reported.size(), 1);
    QVERIFY2(reported[0].contains(home.autostartEntry()) &&
                 reported[0].contains(QStringLiteral("создан не LINVAR")),
             qPrintable(reported[0]));

    click(form.autoRunBox());
    QCOMPARE(readAll(home.autostartEntry()), theirs);
    QCOMPARE(takeErrorBoxes().size(), 1);
}

void TestTray::tickedOptionsRunTheirHandlersAtStart()
{
    // Stored as numbers by hand; a handler that runs writes each back as the text "1".
    Home home(dwordValue("AutoRun", 1) + dwordValue("Minimize", 1) +
              dwordValue("CreateOnStartUp", 1));
    // The entry an earlier run wrote from where the program was then.
    QCOMPARE(WriteAutostartEntry(home.autostartEntry(), "/old/place/linvar"),
             AutostartResult::Written);

    TMainForm &form = home.open();
    QVERIFY(form.autoRunBox()->isChecked());
    QVERIFY(form.minimizeBox()->isChecked());
    QVERIFY(form.createBox()->isChecked());
    QCOMPARE(home.option("AutoRun"), QStringLiteral("1"));
    QCOMPARE(home.option("Minimize"), QStringLiteral("1"));
    QCOMPARE(home.option("CreateOnStartUp"), QStringLiteral("1"));
    QCOMPARE(execLine(home.autostartEntry()),
             DesktopExecQuote(QCoreApplication::applicationFilePath()));
    QVERIFY(takeErrorBoxes().isEmpty());

    // Options that are off are not written at start.
    Home quiet;
    quiet.open();
    QCOMPARE(quiet.option("AutoRun"), QStringLiteral("missing"));
    QVERIFY(!QFile::exists(quiet.autostartEntry()));
}

void TestTray::minimizeAtStart_data()
{
    QTest::addColumn<bool>("minimize");
    QTest::addColumn<bool>("trayAvailable");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("option off") << false << true << false;
    QTest::newRow("option on") << true << true << true;
    // Without a tray nothing could bring the window back: it is shown.
    QTest::newRow("option on, no tray") << true << false << false;
}

void TestTray::minimizeAtStart()
{
    QFETCH(bool, minimize);
    QFETCH(bool, trayAvailable);
    QFETCH(bool, hidden);
    TrayControl::TrayAvailable = [trayAvailable] { return trayAvailable; };
    Home home(minimize ? textValue("Minimize", "1") : QByteArray());
    TMainForm &form = home.open();
    QCOMPARE(StartHidden(form, home.tray()), hidden);
    if (hidden) {
        chooseFromTrayMenu(home.tray(), "Показать linvar");
        QTRY_VERIFY(form.isVisible());
        QCOMPARE(form.windowState(), Qt::WindowNoState);
    }
}

void TestTray::minimisingHidesToTheTray()
{
    Home home;
    TMainForm &form = home.open();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.setWindowState(Qt::WindowMinimized); // the title bar's minimise button
    QVERIFY(!form.isVisible());
    QVERIFY(form.isMinimized());
    QVERIFY(home.tray().trayIcon()->isVisible());

    emit home.tray().trayIcon()->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(form.isVisible());
    QVERIFY(!form.isMinimized());

    // Other state changes leave the window where it is.
    form.setWindowState(Qt::WindowNoState);
    QVERIFY(form.isVisible());
}

void TestTray::withoutTrayMinimisingDoesNotHide()
{
    TrayControl::TrayAvailable = [] { return false; };
    Home home;
    TMainForm &form = home.open();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.setWindowState(Qt::WindowMinimized);
    QVERIFY(form.isVisible()); // stays on the taskbar, the only way back
    QVERIFY(form.isMinimized());
}

void TestTray::exitQuestionNoKeepsRunning()
{
    Home home;
    TMainForm &form = home.open();
    QSignalSpy exits(&home.tray(), &TrayControl::exitConfirmed);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    const auto question = answerNextQuestion(QMessageBox::No);
    QVERIFY(!form.close()); // as the title bar's close button does
    QVERIFY(question->asked);
    QCOMPARE(question->text, QStringLiteral("Выйти из LINVAR?"));
    QCOMPARE(question->title, QStringLiteral("Подтверждение выхода"));
    QCOMPARE(question->icon, QMessageBox::Question);
    QCOMPARE(question->buttons.size(), 2);
    QVERIFY(question->buttons.contains(QStringLiteral("&Да")));
    QVERIFY(question->buttons.contains(QStringLiteral("&Нет")));
    QCOMPARE(question->defaultButton, QStringLiteral("&Да"));
    QVERIFY(question->ownedByNoWindow);
    QVERIFY(form.isVisible());
    QCOMPARE(exits.size(), 0);
}

void TestTray::exitQuestionYesEnds()
{
    Home home;
    TMainForm &form = home.open();
    QSignalSpy exits(&home.tray(), &TrayControl::exitConfirmed);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    const auto question = answerNextQuestion(QMessageBox::Yes);
    QVERIFY(form.close());
    QVERIFY(question->asked);
    QVERIFY(!form.isVisible());
    QCOMPARE(exits.size(), 1);
}

void TestTray::exitFromTrayWhileHiddenAnsweredNo()
{
    Home home;
    TMainForm &form = home.open();
    QSignalSpy exits(&home.tray(), &TrayControl::exitConfirmed);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.setWindowState(Qt::WindowMinimized);
    QVERIFY(!form.isVisible());

    const auto no = answerNextQuestion(QMessageBox::No);
    chooseFromTrayMenu(home.tray(), "Выход");
    QTRY_VERIFY(no->asked);
    QCOMPARE(no->text, QStringLiteral("Выйти из LINVAR?"));
    QVERIFY(!form.isVisible()); // still in the tray
    QCOMPARE(exits.size(), 0);

    const auto yes = answerNextQuestion(QMessageBox::Yes);
    chooseFromTrayMenu(home.tray(), "Выход");
    QTRY_COMPARE(exits.size(), 1);
    QVERIFY(yes->asked);
}

void TestTray::sessionEndClosesWithoutQuestion()
{
    Home home;
    TMainForm &form = home.open();
    QSignalSpy exits(&home.tray(), &TrayControl::exitConfirmed);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    const auto question = answerNextQuestion(QMessageBox::No);
    home.tray().SessionEnd(); // what the session manager's request runs
    QVERIFY(home.tray().sessionEnding());
    QVERIFY(!form.isVisible());
    QCOMPARE(exits.size(), 1);
    QTest::qWait(100);
    QVERIFY(!question->asked);
}

void TestTray::sessionEndWhileQuestionIsOpen()
{
    Home home;
    TMainForm &form = home.open();
    QSignalSpy exits(&home.tray(), &TrayControl::exitConfirmed);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // The user was asked and has not answered when the session ends.
    QTimer::singleShot(200, &home.tray(), &TrayControl::SessionEnd);
    form.close();
    QVERIFY(!form.isVisible());
    QCOMPARE(exits.size(), 1);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
}

void TestTray::laterStartShowsTheWindow()
{
    Home home(textValue("Minimize", "1"));
    TMainForm &form = home.open();
    QVERIFY(StartHidden(form, home.tray()));
    SingleInstance instance(home.runtimeDir());
    QCOMPARE(instance.claim(), SingleInstance::Role::Primary);
    connect(&instance, &SingleInstance::showRequested, &home.tray(), &TrayControl::ShowMainWindow);

    QProcess later;
    later.start(INSTANCE_PEER, {home.runtimeDir(), "5000", "5000"});
    QTRY_VERIFY_WITH_TIMEOUT(later.state() == QProcess::NotRunning, 15000);
    QCOMPARE(later.readAllStandardOutput().trimmed(), QByteArray("HandedOver"));
    QVERIFY(form.isVisible());
    QCOMPARE(form.windowState(), Qt::WindowNoState);
}

void TestTray::tipLines_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<bool>("portCreated");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("peers");
    QTest::addColumn<QString>("line"); // empty: the channel has no line
    QTest::addColumn<int>("refused");  // peers the allowed list refused
    QTest::newRow("client connected") << true << true << false << 2 << 0 << "COM6: Connected" << 0;
    QTest::newRow("client retrying") << true << true << false << 3 << 0 << "COM6: Error" << 0;
    QTest::newRow("relay client") << true << true << false << 5 << 0 << "COM6: Converter Connected"
                                  << 0;
    QTest::newRow("port not held") << true << false << false << 0 << 0 << "COM6: Не создан" << 0;
    QTest::newRow("server, no peers")
        << true << true << true << 0 << 0 << "COM6: Сервер, 0 подключений" << 0;
    QTest::newRow("server, 1 peer")
        << true << true << true << 0 << 1 << "COM6: Сервер, 1 подключение" << 0;
    QTest::newRow("server, 2 peers")
        << true << true << true << 0 << 2 << "COM6: Сервер, 2 подключения" << 0;
    QTest::newRow("server, 5 peers")
        << true << true << true << 0 << 5 << "COM6: Сервер, 5 подключений" << 0;
    QTest::newRow("server, 11 peers")
        << true << true << true << 0 << 11 << "COM6: Сервер, 11 подключений" << 0;
    QTest::newRow("server, 21 peers")
        << true << true << true << 0 << 21 << "COM6: Сервер, 21 подключение" << 0;
    QTest::newRow("server, 1 peer, 12 refused")
        << true << true << true << 0 << 1 << "COM6: Сервер, 1 подключение, отклонено 12" << 12;
    QTest::newRow("not enabled") << false << true << false << 2 << 0 << "" << 0;
}

// The monitor submenu at the most channels: submenus of 32 entries, each titled by its ports.
void TestTray::monitorGroups()
{
    QStringList names;
    for (int n = 6; n < 6 + 256; ++n)
        names << QStringLiteral("COM%1").arg(n);
    const std::vector<MonitorGroup> flat = MonitorGroups(names.mid(0, 32));
    QCOMPARE(flat.size(), size_t(1));
    QVERIFY(flat[0].title.isEmpty());
    QCOMPARE(flat[0].count, 32);
    const std::vector<MonitorGroup> groups = MonitorGroups(names);
    QCOMPARE(groups.size(), size_t(8));
    QCOMPARE(groups[0].title, QStringLiteral("COM6 – COM37"));
    QCOMPARE(groups[7].title, QStringLiteral("COM230 – COM261"));
    QCOMPARE(groups[7].first, 224);
    const std::vector<MonitorGroup> uneven = MonitorGroups(names.mid(0, 33));
    QCOMPARE(uneven.size(), size_t(2));
    QCOMPARE(uneven[1].title, QStringLiteral("COM38 – COM38"));
    QCOMPARE(uneven[1].count, 1);
}

void TestTray::tipLines()
{
    QFETCH(bool, enabled);
    QFETCH(bool, portCreated);
    QFETCH(bool, listening);
    QFETCH(int, status);
    QFETCH(int, peers);
    QFETCH(QString, line);
    QFETCH(int, refused);
    ChannelView first{enabled, "COM6", portCreated, listening, LinkStatus(status), {}, refused, {}};
    for (int k = 0; k < peers; ++k)
        first.peers << QStringLiteral("127.0.0.1:%1").arg(40000 + k);
    const ChannelView off{false, "COM7", false, false, LinkWaiting, {}, {}, {}};
    const ChannelView second{true, "COM7", true, false, LinkConnecting, {}, {}, {}};
    const QString head = line.isEmpty() ? QStringLiteral("linvar") : "linvar\n" + line;
    QCOMPARE(TrayTipText("linvar", {first, off}), head);
    QCOMPARE(TrayTipText("linvar", {first, second}), head + "\nCOM7: Connecting...");
    // A reload's value the channel could not use is named after its state, as long as it runs
    // on without it.
    if (enabled) {
        first.notApplied = QStringLiteral("LocalPort: порт занят");
        QCOMPARE(TrayTipText("linvar", {first, off}),
                 head + "; не применено LocalPort: порт занят");
    }
}

void TestTray::linkNotices_data()
{
    // script: one look per step, "<state>@<ms>": state is a status code of an enabled client
    // channel (suffix v: its page is in view), "off" (switched off), "s" (a running server
    // channel) or "look" (the same view again, as the held notice's timer looks).
    // notices: "Lost@<ms>", "Restored@<ms>", and "hold:<ms>" for a notice held back until then.
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("notices");
    QTest::newRow("start-up connects") << "1@0 2@50"
                                       << "";
    QTest::newRow("start-up refused, retrying") << "1@0 3@50 1@1000 3@1050"
                                                << "";
    QTest::newRow("lost, retried, back") << "1@0 2@50 3@1000 1@2000 3@2050 1@40000 2@40050"
                                         << "Lost@1000 Restored@40050";
    QTest::newRow("back within 30 s: told when the time is up")
        << "2@0 3@1000 1@2000 2@2050 look@31000"
        << "Lost@1000 hold:31000 Restored@31000";
    QTest::newRow("back and lost again before that: nothing more")
        << "2@0 3@1000 2@5000 3@6000 look@31000"
        << "Lost@1000 hold:31000";
    QTest::newRow("switched off by the user") << "2@0 off@1000"
                                              << "";
    QTest::newRow("switched off while lost, on again")
        << "2@0 3@1000 off@2000 1@3000 2@3050 3@40000"
        << "Lost@1000 Lost@40000";
    QTest::newRow("the interval counts across a switch-off") << "2@0 3@1000 off@2000 2@3000 3@4000"
                                                             << "Lost@1000 hold:31000";
    QTest::newRow("seen on the page") << "2@0 3v@1000 2v@2000 3v@3000"
                                      << "";
    QTest::newRow("seen lost on the page, back while hidden") << "2@0 3v@1000 2@2000"
                                                              << "Restored@2000";
    QTest::newRow("relay link") << "1@0 4@50 5@100 3@1000 4@2000 5@2100"
                                << "Lost@1000 hold:31000";
    QTest::newRow("server channel") << "s@0 s@1000 off@2000"
                                    << "";
}

void TestTray::linkNotices()
{
    QFETCH(QString, script);
    QFETCH(QString, notices);
    LinkWatch watch;
    ChannelView view{true, "COM6", true, false, LinkWaiting, {}, {}, {}};
    bool inView = false;
    QStringList seen;
    for (const QString &step : script.split(' ')) {
        const QString state = step.section('@', 0, 0);
        const int64_t ms = step.section('@', 1).toLongLong();
        if (state != "look") {
            inView = state.endsWith('v');
            view.enabled = state != "off";
            view.listening = state == "s";
            view.status = LinkStatus(
                view.enabled && !view.listening ? QString(state).remove('v').toInt() : 0);
        }
        const LinkNoticeStep next = NextLinkNotice(watch, view, inView, ms);
        watch = next.watch;
        if (next.recheckAtMs)
            seen << QStringLiteral("hold:%1").arg(*next.recheckAtMs);
        if (next.show == LinkNotice::Lost)
            seen << QStringLiteral("Lost@%1").arg(ms);
        if (next.show == LinkNotice::Restored)
            seen << QStringLiteral("Restored@%1").arg(ms);
    }
    QCOMPARE(seen.join(' '), notices);
    QCOMPARE(LinkNoticeText("COM6", LinkNotice::Lost), QStringLiteral("COM6: связь потеряна"));
    QCOMPARE(LinkNoticeText("COM6", LinkNotice::Restored),
             QStringLiteral("COM6: связь восстановлена"));
}

namespace
{
// Channel 1 a client of 127.0.0.1:converterPort, channel 2 a server on localPort, both
// enabled (started at start-up with startOptions).
const QByteArray startOptions = textValue("CreateOnStartUp", "1");

QByteArray twoChannels(quint16 converterPort, quint16 localPort)
{
    return channelKey(1, dwordValue("Enabled", 1) + textValue("RemoteIP", "127.0.0.1") +
                             dwordValue("RemotePort", converterPort)) +
           channelKey(2, dwordValue("Enabled", 1) + dwordValue("Mode", 1) +
                             dwordValue("LocalPort", localPort));
}

QString tipLine(int k)
{
    return g_tips.isEmpty() ? QString() : g_tips.last().split('\n').value(k);
}

// The converter goes away: its connection closed, no more accepted.
void dropLink(ConverterEmu &converter)
{
    converter.stopListening();
    for (int k = 0; k < converter.connectionCount(); ++k)
        converter.connection(k)->close();
}
} // namespace

void TestTray::tipAndNoticesFollowARealLink()
{
    TrayControl::NoticeInterval = std::chrono::milliseconds(1500);
    ConverterEmu converter;
    QVERIFY(converter.listen());
    const quint16 serverPort = closedPort();
    Home home(startOptions, twoChannels(converter.port(), serverPort));
    TMainForm &form = home.open(); // not shown, as when started minimised
    const QString title = TrayControl::TrayTip(QCoreApplication::applicationFilePath());

    QTRY_COMPARE_WITH_TIMEOUT(tipLine(1), QStringLiteral("COM6: Connected"), 5000);
    QCOMPARE(tipLine(0), title);
    QCOMPARE(tipLine(2), QStringLiteral("COM7: Сервер, 0 подключений"));
    QTcpSocket peer;
    peer.connectToHost(QHostAddress::LocalHost, serverPort);
    QVERIFY(peer.waitForConnected(2000));
    QTRY_COMPARE_WITH_TIMEOUT(tipLine(2), QStringLiteral("COM7: Сервер, 1 подключение"), 3000);
    QCOMPARE(g_notices, QStringList()); // none at start-up

    // Shown on the channel's page, the user sees the loss there: no notice.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    dropLink(converter);
    QTRY_VERIFY_WITH_TIMEOUT(tipLine(1) != QStringLiteral("COM6: Connected"), 3000);
    QVERIFY(converter.listen(converter.port()));
    QTRY_COMPARE_WITH_TIMEOUT(tipLine(1), QStringLiteral("COM6: Connected"), 5000);
    QCOMPARE(g_notices, QStringList());

    // Hidden in the tray: the loss is told; the link back within the interval is told when
    // the interval is over.
    form.setWindowState(Qt::WindowMinimized);
    QVERIFY(!form.isVisible());
    dropLink(converter);
    QTRY_COMPARE_WITH_TIMEOUT(g_notices, QStringList{"COM6: связь потеряна"}, 3000);
    QVERIFY(converter.listen(converter.port()));
    QTRY_COMPARE_WITH_TIMEOUT(tipLine(1), QStringLiteral("COM6: Connected"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(
        g_notices, (QStringList{"COM6: связь потеряна", "COM6: связь восстановлена"}), 5000);
    QVERIFY(takeErrorBoxes().isEmpty());
}

void TestTray::tipWithManyChannels_data()
{
    // channels: one letter per channel, e: enabled (connected), -: not. lines: the tip's lines
    // after the title, "|" between them; a number n stands for "COMn: Connected".
    QTest::addColumn<QString>("channels");
    QTest::addColumn<QString>("lines");
    QTest::newRow("none enabled") << "------"
                                  << "";
    QTest::newRow("five of five") << "eeeee"
                                  << "6|7|8|9|10";
    QTest::newRow("five of twelve") << "-e-e-e-e-e--"
                                    << "7|9|11|13|15";
    QTest::newRow("six: four and the rest") << "eeeeee"
                                            << "6|7|8|9|... и ещё 2";
    QTest::newRow("thirty-two") << QString(32, QLatin1Char('e')) << "6|7|8|9|... и ещё 28";
}

void TestTray::tipWithManyChannels()
{
    QFETCH(QString, channels);
    QFETCH(QString, lines);
    std::vector<ChannelView> views;
    for (int i = 0; i < channels.size(); ++i)
        views.push_back({channels[i] == 'e',
                         QStringLiteral("COM%1").arg(i + 6),
                         true,
                         false,
                         LinkConnected,
                         {},
                         {},
                         {}});
    QStringList expected{"linvar"};
    for (const QString &line : lines.split('|', Qt::SkipEmptyParts))
        expected << (line.at(0).isDigit() ? "COM" + line + ": Connected" : line);
    QCOMPARE(TrayTipText("linvar", views), expected.join('\n'));
}

void TestTray::noticesTogether_data()
{
    // due: "<port>:<L|R>" for each channel with a notice due, in channel order.
    QTest::addColumn<QString>("due");
    QTest::addColumn<QStringList>("notices");
    QTest::newRow("one") << "COM6:L" << QStringList{"COM6: связь потеряна"};
    QTest::newRow("two lost together")
        << "COM6:L COM8:L" << QStringList{"COM6, COM8: связь потеряна"};
    QTest::newRow("lost and back at one look")
        << "COM6:R COM7:L COM9:R"
        << QStringList{"COM7: связь потеряна", "COM6, COM9: связь восстановлена"};
    QTest::newRow("five named") << "C1:L C2:L C3:L C4:L C5:L"
                                << QStringList{"C1, C2, C3, C4, C5: связь потеряна"};
    QTest::newRow("six: four named and the rest counted")
        << "C1:L C2:L C3:L C4:L C5:L C6:L" << QStringList{"C1, C2, C3, C4 и ещё 2: связь потеряна"};
    QTest::newRow("none") << "" << QStringList{};
}

void TestTray::noticesTogether()
{
    QFETCH(QString, due);
    QFETCH(QStringList, notices);
    std::vector<std::pair<QString, LinkNotice>> list;
    for (const QString &item : due.split(' ', Qt::SkipEmptyParts))
        list.emplace_back(item.section(':', 0, 0),
                          item.endsWith('L') ? LinkNotice::Lost : LinkNotice::Restored);
    QCOMPARE(LinkNoticeTexts(list), notices);
}

namespace
{
// Channels 1..count enabled clients of 127.0.0.1:converterPort.
QByteArray clientChannels(int count, quint16 converterPort)
{
    QByteArray keys;
    for (int n = 1; n <= count; ++n)
        keys += channelKey(n, dwordValue("Enabled", 1) + textValue("RemoteIP", "127.0.0.1") +
                                  dwordValue("RemotePort", converterPort));
    return keys;
}

// The ports the notices name, the ones left out counted: "COM6, COM7 и ещё 3: ..." gives 5.
int portsNamed(const QStringList &notices, const QString &ending)
{
    int ports = 0;
    for (const QString &notice : notices) {
        if (!notice.endsWith(ending))
            continue;
        const QString names = notice.left(notice.size() - ending.size());
        const QStringList parts = names.split(QStringLiteral(" и ещё "));
        ports += int(parts[0].split(QStringLiteral(", ")).size());
        if (parts.size() == 2)
            ports += parts[1].toInt();
    }
    return ports;
}
} // namespace

// Seven client channels on one converter, more than the tip has lines: the tip stays short,
// the notices of a loss and of the return cover every channel, the monitor submenu lists
// each channel and follows the number of channels set on the settings page.
void TestTray::moreChannelsThanTipLines()
{
    TrayControl::NoticeInterval = std::chrono::milliseconds(1500);
    ConverterEmu converter;
    QVERIFY(converter.listen());
    Home home(startOptions + dwordValue("ChannelCount", 7), clientChannels(7, converter.port()));
    TMainForm &form = home.open(true);
    const QString title = TrayControl::TrayTip(QCoreApplication::applicationFilePath());
    const QString connected = title + "\nCOM6: Connected\nCOM7: Connected\nCOM8: Connected\n"
                                      "COM9: Connected\n... и ещё 3";
    QTRY_COMPARE_WITH_TIMEOUT(converter.connectionCount(), 7, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(g_tips.last(), connected, 5000);

    QMenu *monitors = home.tray().monitorMenu();
    QVERIFY(monitors);
    const auto entries = [monitors] {
        QStringList names;
        for (QAction *a : monitors->actions())
            names << a->text();
        return names;
    };
    QCOMPARE(entries(), (QStringList{"COM6", "COM7", "COM8", "COM9", "COM10", "COM11", "COM12"}));
    monitors->actions().last()->trigger();
    QVERIFY(form.monitor(6));
    QVERIFY(form.monitor(6)->windowTitle().startsWith("COM12"));
    form.monitor(6)->close();

    // Hidden in the tray: the converter goes away, every channel's loss is told, in notices
    // of a few names each.
    dropLink(converter);
    QTRY_COMPARE_WITH_TIMEOUT(portsNamed(g_notices, ": связь потеряна"), 7, 5000);
    QVERIFY(converter.listen(converter.port()));
    QTRY_COMPARE_WITH_TIMEOUT(portsNamed(g_notices, ": связь восстановлена"), 7, 10000);
    for (const QString &notice : std::as_const(g_notices))
        QVERIFY2(notice.count(',') < TipChannelLines, qPrintable(notice));
    QTRY_COMPARE_WITH_TIMEOUT(g_tips.last(), connected, 5000);

    // One more channel from the settings page: one more entry, the tip as it was (not enabled).
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    showSettingsPage(form);
    auto *count = form.findChild<QSpinBox *>("ChannelCountSE");
    QVERIFY(count);
    count->setFocus();
    QTest::keyClick(count, Qt::Key_Up);
    QTest::mouseClick(form.findChild<QPushButton *>("ChannelCountB"), Qt::LeftButton);
    QTRY_COMPARE(entries().size(), 8);
    QCOMPARE(entries().last(), QStringLiteral("COM13"));
    QCOMPARE(g_tips.last(), connected);

    // One fewer again ("Применить" after the spin box): the entry of the channel gone goes too.
    count->setFocus();
    QTest::keyClick(count, Qt::Key_Down);
    QTest::mouseClick(form.findChild<QPushButton *>("ChannelCountB"), Qt::LeftButton);
    QTRY_COMPARE(entries(),
                 (QStringList{"COM6", "COM7", "COM8", "COM9", "COM10", "COM11", "COM12"}));
    QVERIFY(takeErrorBoxes().isEmpty());
}

void TestTray::noNotificationAreaShowsNoNotice()
{
    TrayControl::TrayAvailable = [] { return false; };
    TrayControl::ShowTip = nullptr; // the tip goes to the icon itself
    ConverterEmu converter;
    QVERIFY(converter.listen());
    Home home(startOptions, twoChannels(converter.port(), closedPort()));
    home.open();
    QSystemTrayIcon *icon = home.tray().trayIcon();
    QTRY_COMPARE_WITH_TIMEOUT(icon->toolTip().split('\n').value(1),
                              QStringLiteral("COM6: Connected"), 5000);
    dropLink(converter);
    QTRY_VERIFY_WITH_TIMEOUT(icon->toolTip().split('\n').value(1) != "COM6: Connected", 3000);
    QTest::qWait(200);
    QCOMPARE(g_notices, QStringList());
    QVERIFY(takeErrorBoxes().isEmpty());
}

QTEST_MAIN(TestTray)
#include "tst_tray.moc"
