/*
 * Shows one channel's trace and decides, batch by batch, whether lines go straight into the text
 * view or wait in m_held. Batches enter through take, and release is how waiting lines reach the
 * view; it runs when the pause button is toggled, the window is shown or its state changes. The
 * source is asked for lines from a show until a hide that is not spontaneous. Outside the
 * destructor, calls to the source run inside guarded, which shows an exception as an error and
 * ignores controls changed by refresh itself.
 */
#include "ui/trafficmonitor.h"

#include "ui/errorbox.h"
#include "ui/showonly.h"
#include "ui/tracesource.h"

#include <QCheckBox>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QShowEvent>
#include <QTextBlock>
#include <QVBoxLayout>

namespace
{
// Default client size, device-independent pixels: room for a line of 16 bytes in hex and text.
constexpr QSize DefaultSize(860, 460);
} // namespace

TrafficMonitor::TrafficMonitor(TraceSource &source, int index, QWidget *parent)
    : QWidget(parent, Qt::Window), m_source(source), m_index(index)
{
    setWindowIcon(QIcon(QStringLiteral(":/images/linvar.svg")));

    m_pause = new QPushButton(QStringLiteral("Пауза"), this);
    m_pause->setObjectName(QStringLiteral("PauseB"));
    m_pause->setCheckable(true);
    m_pause->setAccessibleName(m_pause->text());
    m_clear = new QPushButton(QStringLiteral("Очистить"), this);
    m_clear->setObjectName(QStringLiteral("ClearB"));
    m_clear->setAccessibleName(m_clear->text());
    m_save = new QPushButton(QStringLiteral("Сохранить…"), this);
    m_save->setObjectName(QStringLiteral("SaveB"));
    m_save->setAccessibleName(QStringLiteral("Сохранить"));
    m_heldL = new QLabel(this); // a value: its text is what a screen reader reads
    m_heldL->setObjectName(QStringLiteral("HeldL"));

    auto *viewL = new QLabel(QStringLiteral("Трафик:"), this);
    m_view = new QPlainTextEdit(this);
    m_view->setObjectName(QStringLiteral("TrafficV"));
    viewL->setBuddy(m_view);
    m_view->setAccessibleName(viewL->text());
    m_view->setReadOnly(true);
    // A caret that the keyboard moves lets a screen reader read the lines one by one.
    m_view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_view->setUndoRedoEnabled(false);
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    // The document drops its oldest blocks beyond this count. hold uses the same limit, so a long
    // pause ends with the same lines as drawing them live.
    m_view->setMaximumBlockCount(MaxLines);
    m_view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    m_traceCB = new QCheckBox(QStringLiteral("Записывать в файл"), this);
    m_traceCB->setObjectName(QStringLiteral("TraceCB"));
    m_traceCB->setAccessibleName(m_traceCB->text());
    m_fileL = new QLabel(this);
    m_fileL->setObjectName(QStringLiteral("TraceFileL"));
    m_fileL->setTextFormat(Qt::PlainText);
    m_fileL->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_pause);
    buttons->addWidget(m_clear);
    buttons->addWidget(m_save);
    buttons->addSpacing(12);
    buttons->addWidget(m_heldL, 1);
    auto *trace = new QHBoxLayout;
    trace->addWidget(m_traceCB);
    trace->addWidget(m_fileL, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(viewL);
    layout->addWidget(m_view, 1);
    layout->addLayout(trace);
    // Never larger than the screen: at a large scale the default would not fit.
    QSize size = DefaultSize;
    // Width and height are bounded separately: an available area of 900 by 500 gives a limit of
    // 810 by 450. primaryScreen is null without a screen, and the default then stands.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableSize() * 0.9);
    resize(size);

    setWindowTitle(QStringLiteral("Монитор трафика"));
    connectControls();
}

TrafficMonitor::~TrafficMonitor()
{
    // A window destroyed while shown never reaches hideEvent here, as the override is gone once
    // the base destructor runs, so the watch is ended now. It is also tried again if the source
    // threw at the hide.
    if (!m_watched)
        return;
    try {
        m_source.watch(m_index, false);
    } catch (...) { // nothing left to show it in
    }
}

void TrafficMonitor::connectControls()
{
    connect(&m_source, &TraceSource::lines, this, &TrafficMonitor::take);
    // toggled, not clicked: the accessible "Toggle" action runs the handler too.
    connect(m_pause, &QPushButton::toggled, this, &TrafficMonitor::pauseToggled);
    connect(m_clear, &QPushButton::clicked, this, &TrafficMonitor::clearClicked);
    connect(m_save, &QPushButton::clicked, this, &TrafficMonitor::saveClicked);
    connect(m_traceCB, &QCheckBox::toggled, this, &TrafficMonitor::traceToggled);
}

void TrafficMonitor::guarded(const std::function<void()> &handler)
{
    // Without this, the setChecked in refresh would come back through traceToggled as a setTrace
    // call.
    if (m_showOnly)
        return;
    RunShowingErrors(this, handler);
}

// ---- lines ----

void TrafficMonitor::take(int index, const QStringList &lines)
{
    // The signal carries every channel's batches. An empty one would still append a blank
    // paragraph.
    if (index != m_index || lines.isEmpty())
        return;
    // A batch drawn while older lines wait in m_held would overtake them, so whatever ends the
    // waiting has to call release first.
    if (m_pause->isChecked() || !onScreen()) {
        hold(lines);
        return;
    }
    draw(lines);
}

void TrafficMonitor::hold(const QStringList &lines)
{
    // With 4990 lines held and 30 arriving, the list grows to 5020 and the oldest 20 go.
    m_held += lines;
    // What the view would have pushed out anyway.
    if (m_held.size() > MaxLines)
        m_held.remove(0, m_held.size() - MaxLines);
    if (onScreen())
        showHeldCount();
}

void TrafficMonitor::draw(const QStringList &lines)
{
    // One paragraph insertion for the whole batch: one layout and one repaint, and the view
    // follows the end while it is scrolled to the end.
    m_view->appendPlainText(lines.join(QLatin1Char('\n')));
}

void TrafficMonitor::release()
{
    // The conditions are tested here, so callers need not know which one changed. The label is
    // redone even when nothing is drawn, because pausing alone changes its text.
    if (!m_held.isEmpty() && !m_pause->isChecked() && onScreen()) {
        draw(m_held);
        m_held.clear();
    }
    showHeldCount();
}

bool TrafficMonitor::onScreen() const
{
    // A minimised window still counts as visible in Qt, hence both tests.
    return isVisible() && !isMinimized();
}

void TrafficMonitor::showHeldCount()
{
    QString text;
    if (m_pause->isChecked())
        text = m_held.isEmpty() ? QStringLiteral("Пауза")
                                : QStringLiteral("Пауза, задержано строк: %1").arg(m_held.size());
    if (m_heldL->text() != text)
        m_heldL->setText(text);
}

// ---- showing and watching ----

void TrafficMonitor::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // If watching fails, refresh is skipped, but release stays outside the guard so that lines
    // already held are still drawn.
    guarded([this] {
        setWatched(true);
        refresh();
    });
    release();
}

void TrafficMonitor::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A spontaneous hide is the window being minimised: it keeps watching and holds the lines.
    if (!event->spontaneous())
        guarded([this] { setWatched(false); });
}

void TrafficMonitor::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        release();
    else if (event->type() == QEvent::ActivationChange && isActiveWindow())
        guarded([this] { refresh(); }); // the trace may have been switched elsewhere
}

void TrafficMonitor::setWatched(bool watched)
{
    if (m_watched == watched)
        return;
    // The flag changes only after the source has accepted the call; after a throw the next show or
    // hide tries again.
    m_source.watch(m_index, watched);
    m_watched = watched;
}

void TrafficMonitor::refresh()
{
    m_portName = m_source.portName(m_index);
    const QString title = m_portName + QStringLiteral(" — Монитор трафика");
    if (windowTitle() != title)
        setWindowTitle(title);
    {
        const ShowOnly showOnly(m_showOnly); // showing the state switches nothing
        m_traceCB->setChecked(m_source.isTraceOn(m_index));
    }
    const QString file = m_source.traceFile(m_index);
    if (m_fileL->text() != file)
        m_fileL->setText(file);
}

// ---- controls ----

void TrafficMonitor::pauseToggled(bool)
{
    release();
}

void TrafficMonitor::clearClicked()
{
    m_view->clear();
    // Held lines go too, or resuming would bring back lines older than the clearing.
    m_held.clear();
    showHeldCount();
}

void TrafficMonitor::saveClicked()
{
    auto *dialog =
        new QFileDialog(this, QStringLiteral("Сохранить трафик"),
                        QDir::home().filePath(m_portName + QStringLiteral("-трафик.txt")));
    dialog->setObjectName(QStringLiteral("SaveDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this,
            [this](const QString &path) { saveTo(path); });
    dialog->open();
}

void TrafficMonitor::saveTo(const QString &path)
{
    // Only lines already drawn are saved; those held by a pause are not in the document.
    QByteArray text;
    // An empty document still has one block, which would be written as a lone line end.
    if (!m_view->document()->isEmpty())
        for (QTextBlock b = m_view->document()->begin(); b.isValid(); b = b.next())
            text += b.text().toUtf8() + '\n';
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target only in commit, so a failed or
    // short write leaves an existing file as it was.
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit())
        return;
    ShowErrorBox(this, QStringLiteral("Не удалось сохранить %1: %2").arg(path, file.errorString()));
}

void TrafficMonitor::traceToggled(bool on)
{
    guarded([this, on] {
        try {
            m_source.setTrace(m_index, on);
        } catch (...) {
            refresh(); // the box shows what the channel does, not what was asked
            throw;
        }
        refresh();
    });
}
