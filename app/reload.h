#pragma once

class ChannelEngine;

// SIGHUP without a window: reads the settings file again, without writing anything over it,
// tells on standard error what each channel's reload comes to and has engine apply it (see
// ChannelEngine::applyReload), between the service manager's reloading and ready states. A
// file that cannot be read keeps everything as it runs.
void ReloadSettings(ChannelEngine &engine);
