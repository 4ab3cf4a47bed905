/*
 * Ties the main window's visibility and closing to a tray icon, and reports channel states there.
 * Window events arrive through eventFilter: minimising may hide the window, and closing has to
 * pass FormCloseQuery before exitConfirmed is emitted. Channel news arrives through
 * channelsChanged, which takes one snapshot of the views and derives the tip, the monitor submenu
 * and the link notices from it. Notices held back by the interval bring control back there through
 * m_recheck. followChannels and addMonitorMenu may be called in either order, since the later one
 * fills the submenu.
 */
#include "ui/trayicon.h"

#include "ui/errorbox.h"
#include "ui/traynotice.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>
#include <utility>

TrayControl::TrayControl(QWidget *mainWindow, QObject *parent)
    : QObject(parent), m_mainWindow(mainWindow)
{
    m_popupMenu1 = new QMenu(mainWindow);
    m_popupMenu1->setAccessibleName(QStringLiteral("linvar"));
    m_showlinvar1 = m_popupMenu1->addAction(QStringLiteral("Показать linvar"));
    m_popupMenu1->addSeparator();
    m_exit1 = m_popupMenu1->addAction(QStringLiteral("Выход"));
    connect(m_showlinvar1, &QAction::triggered, this, &TrayControl::Showlinvar1Click);
    connect(m_exit1, &QAction::triggered, this, &TrayControl::Exit1Click);

    m_trayIcon1 = new QSystemTrayIcon(mainWindow->windowIcon(), this);
    m_trayIcon1->setToolTip(TrayTip(QCoreApplication::applicationFilePath()));
    // The icon does not take ownership of the menu; the main window, its parent, deletes it.
    m_trayIcon1->setContextMenu(m_popupMenu1);
    connect(m_trayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick) // a single click does nothing
                    TrayIcon1DblClick();
            });
    m_trayIcon1->show();

    // Session requests exist only in a GUI application, so the cast leaves them out under a plain
    // QCoreApplication.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager &) { SessionEnd(); });

    mainWindow->installEventFilter(this);
}

TrayControl::~TrayControl()
{
    // The window is reached through a plain pointer, so it must still exist when this runs.
    m_mainWindow->removeEventFilter(this);
}

QString TrayControl::TrayTip(const QString &executablePath)
{
    // Only the last extension is cut: "LINVAR.exe" gives "Linvar", and "My.Tool.exe" gives
    // "My.tool".
    const QString name = QFileInfo(executablePath).completeBaseName();
    return name.left(1) + name.mid(1).toLower();
}

void TrayControl::followChannels(ViewsSource views, std::function<int()> pageInView)
{
    m_views = std::move(views);
    m_pageInView = std::move(pageInView);
    channelsChanged();
}

void TrayControl::channelsChanged()
{
    // Until followChannels has supplied a source there is nothing to show.
    if (!m_views)
        return;
    const std::vector<ChannelView> views = m_views();
    showTip(TrayTipText(TrayTip(QCoreApplication::applicationFilePath()), views));
    showMonitorEntries(views);
    // A channel beyond the count is gone: a later one of that index starts afresh.
    m_notices.keep(int(views.size()));
    // -1 equals no index, so without a page source every channel counts as out of view.
    const int inView = m_pageInView ? m_pageInView() : -1;
    // One time serves the whole pass, read from the same clock that the recheck times are handed
    // to below.
    const int64_t now = m_recheck.now();
    // Notices are gathered before any is shown, so channels that drop together share one message
    // instead of raising one each.
    std::vector<std::pair<QString, LinkNotice>> due;
    for (size_t i = 0; i < views.size(); ++i) {
        const LinkNoticeStep step =
            m_notices.look(int(i), views[i], inView == int(i), now, NoticeInterval);
        if (step.show != LinkNotice::None)
            due.emplace_back(views[i].comName, step.show);
        if (step.recheckAtMs)
            m_recheck.at(*step.recheckAtMs);
    }
    for (const QString &notice : LinkNoticeTexts(due))
        showNotice(notice);
}

void TrayControl::showTip(const QString &tip)
{
    if (tip == m_tip)
        return;
    // Remembered before it is shown, so the frequent calls with an unchanged text never reach the
    // tray.
    m_tip = tip;
    if (ShowTip)
        ShowTip(tip);
    else
        m_trayIcon1->setToolTip(tip);
}

void TrayControl::showNotice(const QString &message)
{
    // Without a notification area there is nowhere to show it.
    if (!canHide())
        return;
    if (ShowNotice)
        ShowNotice(message);
    else
        m_trayIcon1->showMessage(TrayTip(QCoreApplication::applicationFilePath()), message);
}

bool TrayControl::canHide() const
{
    return TrayAvailable ? TrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayControl::addMonitorMenu(const std::function<void(int)> &open)
{
    m_openMonitor = open;
    m_monitorMenu = new QMenu(QStringLiteral("Монитор трафика"), m_popupMenu1);
    m_monitorMenu->setAccessibleName(m_monitorMenu->title());
    const QList<QAction *> items = m_popupMenu1->actions();
    // The action after "Показать linvar" is the separator, so the submenu lands between them. Were
    // there no such action, value() would give null and insertMenu would append.
    m_popupMenu1->insertMenu(items.value(items.indexOf(m_showlinvar1) + 1), m_monitorMenu);
    if (m_views)
        showMonitorEntries(m_views());
}

void TrayControl::showMonitorEntries(const std::vector<ChannelView> &views)
{
    if (!m_monitorMenu)
        return;
    QStringList names;
    for (const ChannelView &view : views)
        names << view.comName;
    // Entries carry channel indexes, and an equal list of names in the same order means the
    // existing entries still point at the right channels.
    if (names == m_monitorNames)
        return;
    m_monitorNames = names;
    // Made again as a whole: the number or a name changed, which is rare. Hundreds of
    // channels go into submenus of a screenful each.
    for (QMenu *group : m_monitorMenu->findChildren<QMenu *>(Qt::FindDirectChildrenOnly))
        delete group;
    // clear() removes the entries but not the submenu objects, which belong to m_monitorMenu as
    // children; without the loop above they would pile up with each rebuild.
    m_monitorMenu->clear();
    for (const MonitorGroup &group : MonitorGroups(names)) {
        QMenu *menu = m_monitorMenu;
        if (!group.title.isEmpty()) {
            menu = m_monitorMenu->addMenu(group.title);
            menu->setAccessibleName(group.title);
        }
        for (int index = group.first; index < group.first + group.count; ++index) {
            QAction *entry = menu->addAction(names[index]);
            // The index is captured by value because the entry outlives this loop. Errors are
            // caught inside the handler, since an exception must not travel through Qt's event
            // delivery.
            connect(entry, &QAction::triggered, this, [this, index] {
                RunShowingErrors(m_mainWindow, [&] { m_openMonitor(index); });
            });
        }
    }
}

void TrayControl::TrayIcon1DblClick()
{
    ShowMainWindow();
}

void TrayControl::Showlinvar1Click()
{
    ShowMainWindow();
}

void TrayControl::Exit1Click()
{
    m_mainWindow->close(); // asks the exit question
}

void TrayControl::ShowMainWindow()
{
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
    // FormResize hides the window with its minimised state kept, so showing it alone would leave
    // it minimised. Clearing just that bit lets a maximised window come back maximised.
    m_mainWindow->setWindowState(m_mainWindow->windowState() & ~Qt::WindowMinimized);
}

void TrayControl::FormResize()
{
    // Without a notification area a hidden window could not be brought back.
    if (m_mainWindow->isMinimized() && canHide())
        m_mainWindow->hide(); // the state stays minimised
}

bool TrayControl::FormCloseQuery()
{
    if (m_sessionEnding)
        return true;
    // exec() below runs a nested event loop, so another close can arrive while the box is open; it
    // is refused instead of opening a second box.
    if (m_question) // already asking; the open question decides
        return false;
    QMessageBox question(QMessageBox::Question, QStringLiteral("Подтверждение выхода"),
                         QStringLiteral("Выйти из LINVAR?"), QMessageBox::Yes | QMessageBox::No,
                         nullptr);
    question.setDefaultButton(QMessageBox::Yes);
    m_question = &question;
    const int answer = question.exec();
    m_question = nullptr;
    // SessionEnd closes the box with No, so the flag has to outweigh the answer.
    return m_sessionEnding || answer == QMessageBox::Yes;
}

void TrayControl::SessionEnd()
{
    // Set before the box is ended and the window closed, because FormCloseQuery reads it in both
    // paths.
    m_sessionEnding = true;
    if (m_question)
        m_question->done(QMessageBox::No); // the close below (or the one asking) goes ahead
    m_mainWindow->close();
}

bool TrayControl::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_mainWindow) {
        if (event->type() == QEvent::WindowStateChange) {
            FormResize();
        } else if (event->type() == QEvent::Close) {
            if (!FormCloseQuery()) {
                // A close event starts out accepted, so it must be ignored explicitly for close()
                // to fail; returning true keeps it from the window's own handler.
                event->ignore();
                return true;
            }
            emit exitConfirmed();
        }
    }
    return QObject::eventFilter(watched, event);
}
