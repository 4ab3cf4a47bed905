#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class TraceSource;

// The live view of one channel's trace: the last MaxLines lines, hex and text side by side as
// the lines carry them, with pause, clear and save, and the switch of the channel's trace
// file. A window of its own with no parent, so it stays usable while the main window is
// disabled by a finder dialog. It is watching its channel (source.watch) exactly while it
// is shown. Lines that arrive while it is paused, hidden or minimised are only kept (at most
// MaxLines, the oldest dropped first, as the view itself would drop them) and are shown in
// one go when it is resumed or shown again.
class TrafficMonitor : public QWidget
{
    Q_OBJECT
public:
    // source: must outlive the monitor. index: the channel, fixed for the monitor's life.
    TrafficMonitor(TraceSource &source, int index, QWidget *parent = nullptr);
    ~TrafficMonitor() override;

    int channel() const { return m_index; }

    // Lines the view keeps, and lines kept meanwhile while paused or hidden.
    static constexpr int MaxLines = 5000;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void connectControls();
    // Runs handler, unless the window is showing its own state (ShowOnly); an error leaving
    // it is shown over this window.
    void guarded(const std::function<void()> &handler);
    void take(int index, const QStringList &lines);
    void hold(const QStringList &lines);
    // Appends lines to the view with one update.
    void draw(const QStringList &lines);
    // Draws what was held, unless paused or off screen.
    void release();
    bool onScreen() const;
    void setWatched(bool watched);
    // Title, trace switch and its file, as the source has them now.
    void refresh();
    void showHeldCount();

    void pauseToggled(bool paused);
    void clearClicked();
    void saveClicked();
    void saveTo(const QString &path);
    void traceToggled(bool on);

    TraceSource &m_source;
    const int m_index;
    QPlainTextEdit *m_view = nullptr;
    QPushButton *m_pause = nullptr;
    QPushButton *m_clear = nullptr;
    QPushButton *m_save = nullptr;
    QLabel *m_heldL = nullptr;
    QCheckBox *m_traceCB = nullptr;
    QLabel *m_fileL = nullptr;
    QString m_portName; // as of the last refresh
    QStringList m_held; // arrived while paused or off screen, oldest first
    bool m_watched = false;
    bool m_showOnly = false; // see ShowOnly (ui/showonly.h)
};
