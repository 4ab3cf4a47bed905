#pragma once

class ChannelEngine;
class TMainForm;
class TrayControl;

// Makes the tray of window, owned by window: its tip and link notices follow the channels of
// engine, queued even with the engine on the window's thread, so the tray never runs inside an
// engine operation; a notice of the page the user has in view is not shown.
TrayControl &AddTray(TMainForm &window, ChannelEngine &engine);

// The tray's "Монитор трафика" entries, opening window's monitors. For a window that has its
// trace source.
void AddMonitorEntries(TrayControl &tray, TMainForm &window);

// Whether window stays hidden at start: its Minimize option is on and the desktop has a
// notification area to bring it back from.
bool StartHidden(const TMainForm &window, const TrayControl &tray);
