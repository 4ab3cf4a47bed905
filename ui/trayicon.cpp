#include "ui/trayicon.h"

#include "ui/errorbox.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <utility>

TrayControl::TrayControl(QWidget *mainWindow, QObject *parent)
    : QObject(parent), m_mainWindow(mainWindow)
{
    PopupMenu1 = new QMenu(mainWindow);
    PopupMenu1->setAccessibleName(QStringLiteral("linvar"));
    Showlinvar1 = PopupMenu1->addAction(QStringLiteral("Показать linvar"));
    PopupMenu1->addSeparator();
    Exit1 = PopupMenu1->addAction(QStringLiteral("Выход"));
    connect(Showlinvar1, &QAction::triggered, this, &TrayControl::Showlinvar1Click);
    connect(Exit1, &QAction::triggered, this, &TrayControl::Exit1Click);

    TrayIcon1 = new QSystemTrayIcon(mainWindow->windowIcon(), this);
    TrayIcon1->setToolTip(TrayTip(QCoreApplication::applicationFilePath()));
    TrayIcon1->setContextMenu(PopupMenu1);
    connect(TrayIcon1, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick) // a single click does nothing
                    TrayIcon1DblClick();
            });
    TrayIcon1->show();

    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this,
                [this](QSessionManager &) { SessionEnd(); });

    mainWindow->installEventFilter(this);
}

TrayControl::~TrayControl()
{
    m_mainWindow->removeEventFilter(this);
}

QString TrayControl::TrayTip(const QString &executablePath)
{
    const QString name = QFileInfo(executablePath).completeBaseName();
    return name.left(1) + name.mid(1).toLower();
}

void TrayControl::followChannels(ViewsSource views, std::function<int()> pageInView)
{
    m_views = std::move(views);
    m_pageInView = std::move(pageInView);
    m_clock.start();
    for (QTimer *&recheck : m_recheck) {
        recheck = new QTimer(this);
        recheck->setSingleShot(true);
        connect(recheck, &QTimer::timeout, this, &TrayControl::channelsChanged);
    }
    channelsChanged();
}

void TrayControl::channelsChanged()
{
    if (!m_views)
        return;
    const std::array<ChannelView, 2> views = m_views();
    showTip(TrayTipText(TrayTip(QCoreApplication::applicationFilePath()), views));
    const int inView = m_pageInView ? m_pageInView() : -1;
    const int64_t now = m_clock.elapsed();
    for (int i = 0; i < 2; ++i) {
        const LinkNoticeStep step =
            NextLinkNotice(m_watch[size_t(i)], views[size_t(i)], inView == i, now, NoticeInterval);
        m_watch[size_t(i)] = step.watch;
        if (step.show != LinkNotice::None)
            showNotice(LinkNoticeText(views[size_t(i)].comName, step.show));
        if (step.recheckAtMs && !m_recheck[size_t(i)]->isActive())
            m_recheck[size_t(i)]->start(int(std::max<int64_t>(0, *step.recheckAtMs - now)));
    }
}

void TrayControl::showTip(const QString &tip)
{
    if (tip == m_tip)
        return;
    m_tip = tip;
    if (ShowTip)
        ShowTip(tip);
    else
        TrayIcon1->setToolTip(tip);
}

void TrayControl::showNotice(const QString &message)
{
    // Without a notification area there is nowhere to show it.
    if (!canHide())
        return;
    if (ShowNotice)
        ShowNotice(message);
    else
        TrayIcon1->showMessage(TrayTip(QCoreApplication::applicationFilePath()), message);
}

bool TrayControl::canHide() const
{
    return TrayAvailable ? TrayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayControl::addMonitorMenu(int channels, const std::function<QString(int)> &portName,
                                 const std::function<void(int)> &open)
{
    auto *menu = new QMenu(QStringLiteral("Монитор трафика"), PopupMenu1);
    menu->setAccessibleName(menu->title());
    for (int index = 0; index < channels; ++index) {
        QAction *entry = menu->addAction(QString());
        connect(entry, &QAction::triggered, this,
                [this, open, index] { RunShowingErrors(m_mainWindow, [&] { open(index); }); });
    }
    const auto name = [this, menu, portName] {
        RunShowingErrors(m_mainWindow, [&] {
            const QList<QAction *> entries = menu->actions();
            for (qsizetype index = 0; index < entries.size(); ++index)
                entries[index]->setText(portName(int(index)));
        });
    };
    // Before the menu opens, so the submenu carries the names of the moment.
    connect(PopupMenu1, &QMenu::aboutToShow, menu, name);
    const QList<QAction *> items = PopupMenu1->actions();
    PopupMenu1->insertMenu(items.value(items.indexOf(Showlinvar1) + 1), menu);
    name();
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
    if (m_question) // already asking; the open question decides
        return false;
    QMessageBox question(QMessageBox::Question, QStringLiteral("Подтверждение выхода"),
                         QStringLiteral("Выйти из LINVAR?"), QMessageBox::Yes | QMessageBox::No,
                         nullptr);
    question.setDefaultButton(QMessageBox::Yes);
    m_question = &question;
    const int answer = question.exec();
    m_question = nullptr;
    return m_sessionEnding || answer == QMessageBox::Yes;
}

void TrayControl::SessionEnd()
{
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
                event->ignore();
                return true;
            }
            emit exitConfirmed();
        }
    }
    return QObject::eventFilter(watched, event);
}
