#pragma once

class ChannelEngine;

// SIGHUP without a window: the engine reloads the settings file (ChannelEngine::reload, which
// never writes it) between the service manager's reloading and ready states, and each line of
// its report goes to standard error.
void ReloadSettings(ChannelEngine &engine);
