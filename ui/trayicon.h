#pragma once

#include "engine/channel/channelview.h"
#include "engine/notice/laterlook.h"
#include "engine/notice/linknotice.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <vector>

class QAction;
class QMenu;
class QMessageBox;
class QSystemTrayIcon;
class QWidget;

// The program's life in the notification area and its exit: the tray icon with its menu,
// hiding the main window when it is minimised, the exit question for every way of closing the
// main window, and the end of the session. It watches the main window through an event filter.
class TrayControl : public QObject
{
    Q_OBJECT

public:
    // mainWindow: the window the tray brings back and whose closing ends the program.
    explicit TrayControl(QWidget *mainWindow, QObject *parent = nullptr);
    ~TrayControl() override;

    // Whether the desktop has a notification area now. Hiding the window is only done when
    // it has: otherwise nothing would bring the window back. Empty: Qt's answer
    // (QSystemTrayIcon::isSystemTrayAvailable); tests set their own.
    static inline std::function<bool()> TrayAvailable;
    // Where the icon's tip and the notices go. Empty: to the tray icon (a notice only where
    // there is a notification area). Tests record here what the tray was asked to show.
    static inline std::function<void(const QString &tip)> ShowTip;
    static inline std::function<void(const QString &message)> ShowNotice;
    // The least time between two notices of one channel; tests shorten it.
    static inline std::chrono::milliseconds NoticeInterval = LinkNoticeInterval;

    // Makes the tip, the link notices and the monitor entries follow the channels (beyond the
    // title the tip names each enabled channel and its state; see traynotice.h for the
    // notices). views: every channel as it is now, in order, as many as there are;
    // pageInView: the channel whose page the user sees, or -1. Looks at once and then at
    // every channelsChanged.
    using ViewsSource = std::function<std::vector<ChannelView>()>;
    void followChannels(ViewsSource views, std::function<int()> pageInView);

    // True when there is a notification area to bring a hidden window back from.
    bool canHide() const;
    // Set once the session ends; closing then asks nothing.
    bool sessionEnding() const { return m_sessionEnding; }

    QSystemTrayIcon *trayIcon() const { return m_trayIcon1; }
    QMenu *popupMenu() const { return m_popupMenu1; }

    // Adds the "Монитор трафика" submenu after "Показать linvar": one entry for each channel
    // the views show, named by its port, made again whenever their number or names change;
    // choosing one calls open(index). An error leaving it is shown.
    void addMonitorMenu(const std::function<void(int)> &open);
    QMenu *monitorMenu() const { return m_monitorMenu; }

    // The text of the tray icon's tip for an executable: its file name without the
    // extension, the first letter as it is and the rest in lower case.
    static QString TrayTip(const QString &executablePath);

public slots:
    // The session ends (the session manager asks to commit data): close at once, no question.
    void SessionEnd();
    // Show the main window: shown, in front, in the normal state. Also for a later start of
    // the program that hands over to this one.
    void ShowMainWindow();
    // A channel's view may have changed: updates the tip and shows the notices now due.
    void channelsChanged();

signals:
    // The main window closed for good (confirmed or at the session's end): the program ends.
    void exitConfirmed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void TrayIcon1DblClick();
    void Showlinvar1Click();
    void Exit1Click();
    void FormResize();
    bool FormCloseQuery();
    void showTip(const QString &tip);
    void showNotice(const QString &message);
    void showMonitorEntries(const std::vector<ChannelView> &views);

    QWidget *m_mainWindow;
    // TrayIcon1, PopupMenu1 and its items Showlinvar1 and Exit1 of the design.
    QSystemTrayIcon *m_trayIcon1 = nullptr;
    QMenu *m_popupMenu1 = nullptr;
    QAction *m_showlinvar1 = nullptr;
    QAction *m_exit1 = nullptr;
    QPointer<QMessageBox> m_question; // the exit question while it is open
    bool m_sessionEnding = false;     // SessionEnding
    ViewsSource m_views;
    std::function<int()> m_pageInView;
    QString m_tip;         // as last shown
    LinkNotices m_notices; // each channel's link as the notices know it
    LaterLook m_recheck{this, [this] { channelsChanged(); }}; // notices held back; their clock
    QMenu *m_monitorMenu = nullptr;
    QStringList m_monitorNames; // as the entries show them now
    std::function<void(int)> m_openMonitor;
};
