#pragma once

#include "ui/errorbox.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

class ChannelEngine;
class ChannelListModel;
struct ChannelPage;
enum ChannelMode : int32_t;
enum ClientKind : int32_t;
class QCheckBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableView;
class QTimer;
class TraceSource;
class TrafficMonitor;

class QDialog;

namespace Ui
{
class TMainForm;
class TlsDialog;
} // namespace Ui

// The main window: the list of channels (a row each: name, role, far end, state, counters;
// several may be selected) and beside it two tabs, the selected channel's page and the
// settings. One channel panel serves every channel and is refilled from the channel's record
// whenever another row becomes the current one; every edit goes into that record at once.
// Under the list, what acts on the selected rows: switching them on or off, copying the
// current channel's settings to others, adding a range of channels. The engine's records are the
// only state: the window keeps no copy beyond one page fill or one indication tick, only the index
// of the channel it shows (the current page). The engine may run on another thread: the window
// reaches it only through ChannelEngine::call, and its signals arrive queued.
class TMainForm : public QWidget
{
    Q_OBJECT
public:
    // Builds the window and runs FormCreate: loads the channels into engine, reads the
    // options, fills channel 1's page and starts the enabled channels when the option says
    // so. An error in one of those steps is shown and skips the steps after it.
    explicit TMainForm(ChannelEngine &engine, QWidget *parent = nullptr);
    ~TMainForm() override;

    // Channel (from 0) that the channel panel shows and its handlers act on.
    int currentPage() const { return m_currentPage; }
    // The channel whose page the user can see now: the current page while the window is
    // shown, not minimised and not on the settings tab; otherwise -1.
    int pageInView() const;
    // True when the window's creation asks it to stay hidden at start: the Minimize option
    // is on and the creation reached that step (an error before it leaves the window shown).
    bool minimizeAtStart() const { return m_minimizeAtStart; }

    // The address and port edits the finder dialogs write into; their change handlers carry
    // a pick into the record.
    QLineEdit *addressEdit() const;
    QLineEdit *portEdit() const;
    // The dialogs "..." opens: udpSearch for a direct channel, relayList for a relay channel.
    // Each must enable this window again when it closes or a pick is made.
    void setFinderDialogs(QWidget *udpSearch, QWidget *relayList);

    // What "Экспорт..." and "Импорт..." ask for a file with: save tells which, chosen is run
    // with the path picked (not at all when the user cancels). The window's own shows Qt's
    // file dialog; tests bring theirs, as the desktop's dialog is not this program's.
    using FileChooser = std::function<void(bool save, std::function<void(const QString &)> chosen)>;
    void setFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }

    // Where the traffic monitors get their lines; source must outlive the window. Until it is
    // set the channel page's monitor button is disabled.
    void setTraceSource(TraceSource *source);
    // Shows the traffic monitor of channel index (from 0), made on first use. Each channel has
    // its own monitor, which stays on that channel whatever page the window shows.
    void openMonitor(int index);
    // The traffic monitor of channel index, or nullptr while it has never been opened.
    TrafficMonitor *monitor(int index) const;

    // The three option boxes of the settings page, for the code that stores and acts on them.
    QCheckBox *createBox() const;
    QCheckBox *autoRunBox() const;
    QCheckBox *minimizeBox() const;

    // The settings tab's index: after the channel page's tab.
    int settingsTab() const;
    static constexpr auto IndicationPeriod = std::chrono::milliseconds(100);
    // After a tick that found nothing new: one more look this much later (QuietCheckPeriod
    // unless set), then none until the engine tells a change.
    static constexpr auto QuietCheckPeriod = std::chrono::milliseconds(1000);
    void setQuietCheckPeriod(std::chrono::milliseconds period) { m_quietCheckPeriod = period; }

protected:
    // The indication runs only while the window can be seen: showing it (or bringing it back
    // from minimised) refreshes the page at once and starts the tick; hiding or minimising it
    // stops the tick.
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void changeEvent(QEvent *event) override;

    // The steps of FormCreate, in their order; each may throw.
    void formCreateGridHeader();
    void formCreateLoadChannels();
    void formCreateReadOptions();
    void formCreateLabelTabs();
    void formCreateFirstPage();
    void formCreateMinimize();
    void formCreateStartChannels();

private:
    void FormCreate();
    void connectControls();
    // Connects a control's signal to a handler, which runs unless the window is writing its
    // controls itself (ShowOnly); an error leaving the handler ends it and is shown in the
    // error box (the one place where handler errors are caught).
    template <typename Sender, typename Signal, typename Handler>
    void handle(Sender *sender, Signal signal, Handler handler);

    void TabControl1Change(int index);
    void ClientRBClick();
    void ServerRBClick();
    void DirectRBClick();
    void MirvoRBClick();
    // An edit of a control bound to a stored value that the record takes at every change.
    void fieldChanged(const QString &control, const QString &text);
    void fieldChanged(const QString &control, bool checked);
    void ComEChange(const QString &text);
    void EnabledCBClick(bool checked);
    void Button1Click();
    void Button2Click();
    void RelayHostEChange();
    void MonitorBClick();
    // "TLS…": the channel's TLS values in a dialog of their own (the page has no room), bound
    // to the table's rows like the page's other controls.
    void TlsBClick();
    void CreateCBClick(bool checked);
    void AutoRunCBClick(bool checked);
    void MinimizeCBClick(bool checked);
    void ChannelCountBClick();
    void IndicationTimer();
    // One look at the current page's indicators (counters, port state, link status, peers);
    // true when any of them changed.
    bool refreshIndication();
    // The tick runs at IndicationPeriod (not the slower quiet check, not stopped).
    bool tickingAtFullRate() const;
    // The engine told a change: a look at once, and the tick again while changes go on.
    void indicationChanged();
    // Whether someone can see the page: on, one look at once and the tick; off, no tick.
    void setIndicationRunning(bool run);

    // The page fill of channel index, the current page from now on (the panel itself is
    // shown or not by the tab).
    void fillPage(int index);
    // The page's controls of the stored values, found by the object names of the table of
    // stored values (ChannelValues), with when their values are taken.
    void bindFieldControls();
    QWidget *fieldControl(const QString &name) const;
    // Shows the page's stored values, those that depend on the client kind or the others.
    void showFields(const ChannelPage &page, bool byKind);
    // The channels as the engine has them now, their port names in order: a tab for each,
    // labelled by its name (the tabs beyond the count removed, with the traffic monitors of
    // their channels), the count in its field, and the current page within them.
    void showChannels(const QStringList &names);
    // The channels' tabs and the count field from the engine: at creation and after a change of
    // the count.
    void showChannelCount();
    void showRole(bool server);
    // Sets the current channel's role and shows it; a running channel refuses a change of
    // role (LinvarError), and the buttons stay as they were.
    void setRole(ChannelMode mode);
    // Runs change; when the engine refuses it (LinvarError), previous is checked again, shown
    // only, and the error goes on to the error box.
    template <typename Change>
    void keepChoiceIfRefused(QRadioButton *previous, const Change &change);
    // Sets the current channel's connection type; returns a copy of its record afterwards. A
    // running client refuses a change of type (LinvarError), and the buttons stay as they were.
    ChannelPage setClientType(ClientKind kind);
    // Captions, texts, masking and picture for the channel's connection type, shown only;
    // secretCaption labels the secret word's edit in the relay type. c: a copy of the record
    // taken from the engine.
    void showConnectionFields(const ChannelPage &page, const QString &secretCaption);
    // rows: "address:port" of each peer in the listener's order.
    // Returns true when a row changed.
    bool refreshPeers(const QStringList &rows);
    // path: where the channel's port is, or will be once created.
    // "Линия на том конце:" only while the channel runs (portCreated) with NVT on.
    void showFarEnd(bool portCreated);
    void showPortPath(const QString &path);

    // ---- the channel list (mainformlist.cpp) ----
    static constexpr int ChannelListWidth = 470; // pixels, the list and its buttons
    // Makes the list and its buttons and puts them beside the tabs.
    void buildChannelList();
    // The rows selected in the list, in order (the current one when none is).
    QList<int> selectedChannels() const;
    // Makes row the list's current and only selected row, shown only.
    void showCurrentRow(int row);
    void listCurrentChanged(int row);
    void SwitchSelectedClick(bool on);
    void CopyToBClick();
    void AddRangeBClick();
    void ExportBClick();
    void ImportBClick();
    // The file dialog of "Экспорт..." and "Импорт..." (Qt's own, so that it looks and is
    // driven alike everywhere), shown window-modal; chosen runs with the path picked.
    void chooseSettingsFile(bool save, const QString &title,
                            const std::function<void(const QString &)> &chosen);

    std::unique_ptr<Ui::TMainForm> m_ui;
    // The TLS values' dialog, a child of the window so that its controls are the page's.
    QDialog *m_tlsDialog = nullptr;
    std::unique_ptr<Ui::TlsDialog> m_tlsUi;
    QTableView *m_list = nullptr;
    ChannelListModel *m_listModel = nullptr;
    FileChooser m_chooseFile;
    ChannelEngine &m_engine;
    struct FieldControl {
        QString name; // object name, the control column of ChannelValues
        QWidget *control = nullptr;
        bool live = false;       // the record takes every change
        bool atSwitchOn = false; // its text is handed over when "Включен" becomes ticked
    };
    std::vector<FieldControl> m_fields; // in table order
    QTimer *m_indicationT = nullptr;
    QWidget *m_udpSearch = nullptr;
    QWidget *m_relayList = nullptr;
    TraceSource *m_traceSource = nullptr;
    // No parent: a finder dialog disables the main window, and a monitor must stay usable.
    std::vector<std::unique_ptr<TrafficMonitor>> m_monitors; // index: channel

    int m_currentPage = 0;
    bool m_looking = false; // the window is shown and not minimised
    bool m_minimizeAtStart = false;
    std::chrono::milliseconds m_quietCheckPeriod = QuietCheckPeriod;
    bool m_showOnly = false; // see ShowOnly (ui/showonly.h)
};

template <typename Sender, typename Signal, typename Handler>
void TMainForm::handle(Sender *sender, Signal signal, Handler handler)
{
    connect(sender, signal, this, [this, handler](auto &&...args) {
        if (m_showOnly)
            return;
        RunShowingErrors(this, [&] {
            if constexpr (std::is_invocable_v<Handler, decltype(args)...>)
                handler(std::forward<decltype(args)>(args)...);
            else
                handler();
        });
    });
}
