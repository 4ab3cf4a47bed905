// The traffic monitor driven through its real widgets on the offscreen platform, over a trace
// source of the test's own: lines, pause, clear, save, the trace switch, watching while shown;
// then opened from the main window's channel page and from the tray menu.
#include "support/enginerig.h"

#include "app/windowtray.h"
#include "engine/channelengine.h"
#include "ui/mainform.h"
#include "ui/tracesource.h"
#include "ui/trafficmonitor.h"
#include "ui/trayicon.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace
{

// The channels as far as the monitor sees them; every call is logged.
class TestSource : public TraceSource
{
public:
    QString portName(int index) override { return names[size_t(index)]; }
    void watch(int index, bool watched) override
    {
        log << QStringLiteral("watch %1 %2").arg(index).arg(watched);
    }
    void setTrace(int index, bool on) override
    {
        log << QStringLiteral("setTrace %1 %2").arg(index).arg(on);
        if (failSetTrace)
            throw std::runtime_error("trace directory is not writable");
        traceOn[size_t(index)] = on;
    }
    bool isTraceOn(int index) override { return traceOn[size_t(index)]; }
    QString traceFile(int index) override
    {
        return QStringLiteral("/run/user/1000/linvar/trace/%1.log").arg(names[size_t(index)]);
    }

    // Sends lines first..last-1 of channel index as one batch.
    void send(int index, int first, int last)
    {
        QStringList batch;
        for (int n = first; n < last; ++n)
            batch << line(n);
        emit lines(index, batch);
    }
    static QString line(int n)
    {
        return QStringLiteral("12:00:00.%1 port>net 2 31 32  12").arg(n, 6, 10, QLatin1Char('0'));
    }

    std::array<QString, 2> names{QStringLiteral("COM6"), QStringLiteral("COM7")};
    std::array<bool, 2> traceOn{};
    bool failSetTrace = false;
    QStringList log;
};

// A monitor of channel 0 over its own source, shown.
struct Rig {
    Rig()
    {
        monitor.show();
        if (!QTest::qWaitForWindowExposed(&monitor))
            qWarning("monitor not exposed");
    }
    template <typename T> T *get(const char *name)
    {
        T *w = monitor.findChild<T *>(QString::fromLatin1(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
    QPlainTextEdit *view() { return get<QPlainTextEdit>("TrafficV"); }
    QStringList shown()
    {
        QStringList rows;
        if (!view()->document()->isEmpty())
            for (QTextBlock b = view()->document()->begin(); b.isValid(); b = b.next())
                rows << b.text();
        return rows;
    }
    void click(const char *name)
    {
        auto *button = get<QAbstractButton>(name);
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }

    TestSource source;
    TrafficMonitor monitor{source, 0};
};

QStringList expectedLines(int first, int last)
{
    QStringList rows;
    for (int n = first; n < last; ++n)
        rows << TestSource::line(n);
    return rows;
}

// Texts of the critical boxes now shown; closes them.
QStringList takeErrorBoxes()
{
    QStringList texts;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box && box->isVisible() && box->icon() == QMessageBox::Critical) {
            texts << box->text();
            box->close();
        }
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return texts;
}

// Saves through the dialog that "Сохранить…" opens, typing path as a user does.
void saveThroughDialog(Rig &r, const QString &path)
{
    r.click("SaveB");
    QFileDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = r.monitor.findChild<QFileDialog *>()) && dialog->isVisible());
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
    auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    QVERIFY(name);
    // Pasted: typed letter by letter, each would first run the dialog's path completion.
    name->setText(path);
    QTest::keyClick(name, Qt::Key_Return);
    QTRY_VERIFY(!r.monitor.findChild<QFileDialog *>());
}

} // namespace

class TestMonitor : public QObject
{
    Q_OBJECT
private slots:
    void cleanup();

    void linesAppearEachBatchInOneUpdate();
    void viewKeepsTheLastLines();
    void pauseHoldsLinesUntilResumed();
    void clearEmptiesViewAndHeldLines();
    void saveWritesTheShownLines();
    void saveFailureIsShown();
    void traceSwitch();
    void watchingFollowsShowing();
    void offScreenBatchesAreOnlyKept();
    void accessibleNames();
    void openedFromPageAndTray();
};

void TestMonitor::cleanup()
{
    takeErrorBoxes();
}

void TestMonitor::linesAppearEachBatchInOneUpdate()
{
    Rig r;
    QCOMPARE(r.monitor.windowTitle(), QStringLiteral("COM6 — Монитор трафика"));
    QVERIFY(r.monitor.isWindow());
    QVERIFY(!r.monitor.parentWidget());
    QVERIFY(r.view()->isReadOnly());
    // Fixed width, so that the hex and text columns of successive lines stand under each other
    // (fontconfig does not call every monospaced font fixed-pitch, so the widths are compared).
    const QFontMetrics metrics(r.view()->font());
    QCOMPARE(metrics.horizontalAdvance(QStringLiteral("iiii")),
             metrics.horizontalAdvance(QStringLiteral("WWWW")));
    QCOMPARE(metrics.horizontalAdvance(QStringLiteral("....")),
             metrics.horizontalAdvance(QStringLiteral("0F3A")));

    QSignalSpy changes(r.view()->document(), &QTextDocument::contentsChange);
    r.source.send(0, 0, 3);
    QCOMPARE(r.shown(), expectedLines(0, 3));
    QCOMPARE(changes.size(), 1);
    r.source.send(1, 100, 110); // another channel's lines are not this monitor's
    QCOMPARE(r.shown(), expectedLines(0, 3));

    // A flood comes as up to 1000 lines, the last a summary: appended in one go.
    QStringList flood = expectedLines(3, 1002);
    flood << QStringLiteral("12:00:01.000000 … 48213 blocks (2.1 MiB) not shown");
    changes.clear();
    emit r.source.lines(0, flood);
    QCOMPARE(changes.size(), 1);
    QCOMPARE(r.shown(), expectedLines(0, 3) + flood);
    // The newest line is in sight.
    QCOMPARE(r.view()->verticalScrollBar()->value(), r.view()->verticalScrollBar()->maximum());
}

void TestMonitor::viewKeepsTheLastLines()
{
    Rig r;
    const int total = TrafficMonitor::MaxLines + 1500;
    for (int first = 0; first < total; first += 1000)
        r.source.send(0, first, std::min(first + 1000, total));
    QCOMPARE(r.shown(), expectedLines(total - TrafficMonitor::MaxLines, total));
}

void TestMonitor::pauseHoldsLinesUntilResumed()
{
    Rig r;
    r.source.send(0, 0, 2);
    auto *pause = r.get<QPushButton>("PauseB");
    r.click("PauseB");
    QVERIFY(pause->isChecked());
    QCOMPARE(r.get<QLabel>("HeldL")->text(), QStringLiteral("Пауза"));
    r.source.send(0, 2, 5);
    r.source.send(0, 5, 6);
    QCOMPARE(r.shown(), expectedLines(0, 2));
    QCOMPARE(r.get<QLabel>("HeldL")->text(), QStringLiteral("Пауза, задержано строк: 4"));
    QSignalSpy changes(r.view()->document(), &QTextDocument::contentsChange);
    r.click("PauseB");
    QCOMPARE(r.shown(), expectedLines(0, 6));
    QCOMPARE(changes.size(), 1);
    QCOMPARE(r.get<QLabel>("HeldL")->text(), QString());

    // Held lines are bounded as the view is: what the view would have dropped is dropped.
    r.click("PauseB");
    const int total = TrafficMonitor::MaxLines + 2000;
    for (int first = 6; first < total; first += 1000)
        r.source.send(0, first, std::min(first + 1000, total));
    QCOMPARE(r.shown(), expectedLines(0, 6));
    r.click("PauseB");
    QCOMPARE(r.shown(), expectedLines(total - TrafficMonitor::MaxLines, total));
}

void TestMonitor::clearEmptiesViewAndHeldLines()
{
    Rig r;
    r.source.send(0, 0, 5);
    r.click("ClearB");
    QCOMPARE(r.shown(), QStringList());
    r.source.send(0, 5, 7);
    QCOMPARE(r.shown(), expectedLines(5, 7));

    r.click("PauseB");
    r.source.send(0, 7, 9);
    r.click("ClearB");
    QCOMPARE(r.get<QLabel>("HeldL")->text(), QStringLiteral("Пауза"));
    r.click("PauseB");
    QCOMPARE(r.shown(), QStringList());
}

void TestMonitor::saveWritesTheShownLines()
{
    QTemporaryDir dir;
    Rig r;
    // Text beyond ASCII, as a printable column may carry it.
    const QStringList batch{TestSource::line(0),
                            QStringLiteral("12:00:00.000002 соединено с 127.0.0.1:5000"),
                            TestSource::line(2)};
    emit r.source.lines(0, batch);
    r.click("PauseB"); // held lines are not shown, so not saved
    r.source.send(0, 3, 5);
    const QString path = dir.filePath(QStringLiteral("trace.txt"));
    saveThroughDialog(r, path);
    QCOMPARE(readFile(path), (batch.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    QCOMPARE(takeErrorBoxes(), QStringList());

    // An empty view saves an empty file, not an empty line.
    r.click("ClearB");
    const QString empty = dir.filePath(QStringLiteral("empty.txt"));
    saveThroughDialog(r, empty);
    QVERIFY(QFileInfo::exists(empty));
    QCOMPARE(readFile(empty), QByteArray());
}

void TestMonitor::saveFailureIsShown()
{
    QTemporaryDir dir;
    Rig r;
    r.source.send(0, 0, 2);
    // A directory where the file would go: nothing can be written there.
    const QString path = dir.filePath(QStringLiteral("taken"));
    QVERIFY(QDir().mkdir(path));
    r.click("SaveB");
    QFileDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = r.monitor.findChild<QFileDialog *>()) && dialog->isVisible());
    // The dialog itself would step into a directory typed into it; the write is what fails.
    emit dialog->fileSelected(path);
    dialog->close();
    const QStringList boxes = takeErrorBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].startsWith(QStringLiteral("Не удалось сохранить ") + path),
             qPrintable(boxes[0]));
}

void TestMonitor::traceSwitch()
{
    TestSource source;
    source.traceOn[0] = true;
    TrafficMonitor monitor(source, 0);
    monitor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&monitor));
    auto *box = monitor.findChild<QCheckBox *>(QStringLiteral("TraceCB"));
    auto *file = monitor.findChild<QLabel *>(QStringLiteral("TraceFileL"));
    // Showing the stored state switches nothing.
    QVERIFY(box->isChecked());
    QCOMPARE(source.log, QStringList{QStringLiteral("watch 0 1")});
    QCOMPARE(file->text(), source.traceFile(0));
    QVERIFY(file->textInteractionFlags() & Qt::TextSelectableByMouse);

    source.log.clear();
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    QCOMPARE(source.log, QStringList{QStringLiteral("setTrace 0 0")});
    QVERIFY(!source.traceOn[0]);

    // Ticked by assistive technology: its Toggle action switches the trace as a click does.
    source.log.clear();
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(box);
    QVERIFY(accessible && accessible->actionInterface());
    accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QCOMPARE(source.log, QStringList{QStringLiteral("setTrace 0 1")});
    QVERIFY(source.traceOn[0] && box->isChecked());

    // A switch that fails is shown, and the box shows what the channel does.
    source.failSetTrace = true;
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    QVERIFY(box->isChecked());
    QCOMPARE(takeErrorBoxes(), QStringList{QStringLiteral("trace directory is not writable")});
}

void TestMonitor::watchingFollowsShowing()
{
    TestSource source;
    {
        TrafficMonitor monitor(source, 1);
        QCOMPARE(source.log, QStringList());
        monitor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&monitor));
        QCOMPARE(monitor.windowTitle(), QStringLiteral("COM7 — Монитор трафика"));
        monitor.close();
        QCOMPARE(source.log, (QStringList{"watch 1 1", "watch 1 0"}));
        monitor.show();
    }
    // Destroyed while shown: no longer watched.
    QCOMPARE(source.log, (QStringList{"watch 1 1", "watch 1 0", "watch 1 1", "watch 1 0"}));
}

void TestMonitor::offScreenBatchesAreOnlyKept()
{
    Rig r;
    r.source.send(0, 0, 2);
    QSignalSpy changes(r.view()->document(), &QTextDocument::contentsChange);

    r.monitor.showMinimized();
    QTRY_VERIFY(r.monitor.isMinimized());
    r.source.send(0, 2, 4);
    r.source.send(0, 4, 5);
    QCOMPARE(changes.size(), 0);
    QVERIFY(!r.source.log.contains(QStringLiteral("watch 0 0"))); // minimised still watches
    r.monitor.showNormal();
    QTRY_COMPARE(r.shown(), expectedLines(0, 5));
    QCOMPARE(changes.size(), 1);

    // A batch already on its way when the window closes is kept for the next showing.
    r.monitor.hide();
    changes.clear();
    r.source.send(0, 5, 7);
    QCOMPARE(changes.size(), 0);
    r.monitor.show();
    QCOMPARE(r.shown(), expectedLines(0, 7));
}

void TestMonitor::accessibleNames()
{
    Rig r;
    for (const char *name : {"PauseB", "ClearB", "SaveB", "TraceCB", "TrafficV"})
        QVERIFY2(!r.get<QWidget>(name)->accessibleName().isEmpty(), name);
    for (QLabel *label : r.monitor.findChildren<QLabel *>())
        if (QWidget *buddy = label->buddy())
            QCOMPARE(buddy->accessibleName(), label->text());
    // Value labels: the text is what is read, so they carry no name of their own.
    QCOMPARE(r.get<QLabel>("TraceFileL")->accessibleName(), QString());
    QCOMPARE(r.get<QLabel>("HeldL")->accessibleName(), QString());

    // The view's lines reach a screen reader as text.
    r.source.send(0, 0, 2);
    QAccessibleInterface *view = QAccessible::queryAccessibleInterface(r.view());
    QVERIFY(view && view->textInterface());
    const QString text = view->textInterface()->text(0, view->textInterface()->characterCount());
    QVERIFY2(text.contains(TestSource::line(1)), qPrintable(text));
    QCOMPARE(view->text(QAccessible::Name), QStringLiteral("Трафик:"));
}

void TestMonitor::openedFromPageAndTray()
{
    TrayControl::TrayAvailable = [] { return true; };
    EngineRig rig;
    TestSource source;
    TMainForm form(*rig.engine);
    TrayControl &trayControl = AddTray(form, *rig.engine);
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *button = form.findChild<QToolButton *>(QStringLiteral("MonitorB"));
    QVERIFY(button);
    QMenu *tray = trayControl.popupMenu();
    QVERIFY(!button->isEnabled()); // nothing to watch yet
    QCOMPARE(tray->actions().size(), 3);

    form.setTraceSource(&source);
    AddMonitorEntries(trayControl, form);
    QVERIFY(button->isEnabled());
    QCOMPARE(button->accessibleName(), QStringLiteral("Монитор трафика"));
    QTest::mouseClick(button, Qt::LeftButton);
    TrafficMonitor *first = form.monitor(0);
    QVERIFY(first && first->isVisible());
    QCOMPARE(first->channel(), 0);
    QCOMPARE(source.log, QStringList{QStringLiteral("watch 0 1")});

    // The monitor stays on its channel when the page changes, and stays usable while a
    // finder dialog holds the main window disabled.
    auto *list = form.findChild<QTableView *>(QStringLiteral("ChannelListV"));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(list->model()->index(1, 0)).center());
    QCOMPARE(form.currentPage(), 1);
    QVERIFY(first->isVisible());
    QCOMPARE(form.monitor(1), nullptr);
    form.setEnabled(false);
    QVERIFY(first->isEnabled());
    form.setEnabled(true);
    // The second channel's page opens the second channel's monitor beside the first.
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(form.monitor(1) && form.monitor(1)->isVisible());
    QCOMPARE(form.monitor(1)->windowTitle(), QStringLiteral("COM7 — Монитор трафика"));
    QCOMPARE(source.log, (QStringList{"watch 0 1", "watch 1 1"}));
    form.monitor(1)->close();
    first->close();
    QCOMPARE(source.log, (QStringList{"watch 0 1", "watch 1 1", "watch 1 0", "watch 0 0"}));

    // The tray menu: a submenu after "Показать linvar" with each channel's port name as it is
    // when the menu opens.
    source.names[1] = QStringLiteral("ttyLAB");
    tray->popup(QPoint(100, 100));
    QVERIFY(QTest::qWaitForWindowExposed(tray));
    const QList<QAction *> items = tray->actions();
    QCOMPARE(items.size(), 4);
    QCOMPARE(items[0]->text(), QStringLiteral("Показать linvar"));
    QCOMPARE(items[1]->text(), QStringLiteral("Монитор трафика"));
    QVERIFY(items[2]->isSeparator());
    QMenu *sub = items[1]->menu();
    QVERIFY(sub);
    QTest::mouseClick(tray, Qt::LeftButton, {}, tray->actionGeometry(items[1]).center());
    QTRY_VERIFY(sub->isVisible());
    QCOMPARE(sub->actions().size(), 2);
    QCOMPARE(sub->actions()[0]->text(), QStringLiteral("COM6"));
    // Named by the channel's port as the engine publishes it.
    QCOMPARE(sub->actions()[1]->text(), QStringLiteral("COM7"));
    QTest::mouseClick(sub, Qt::LeftButton, {}, sub->actionGeometry(sub->actions()[1]).center());
    QTRY_VERIFY(form.monitor(1)->isVisible());
    QCOMPARE(form.monitor(1)->windowTitle(), QStringLiteral("ttyLAB — Монитор трафика"));
    QVERIFY(!form.monitor(0)->isVisible());
    QCOMPARE(source.log.last(), QStringLiteral("watch 1 1"));
    QCOMPARE(takeErrorBoxes(), QStringList());
    TrayControl::TrayAvailable = nullptr;
}

QTEST_MAIN(TestMonitor)
#include "tst_monitor.moc"
