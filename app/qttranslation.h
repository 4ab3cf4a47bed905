#pragma once

class QCoreApplication;

// Installs Qt's own Russian texts into app when the system has them (qt6-translations-l10n):
// the standard buttons of the window's boxes, and the reasons Qt gives for a socket or file
// that fails, which the window's error boxes, the journal and the trace quote. False when
// they are absent and Qt's English stays.
bool LoadQtTranslation(QCoreApplication &app);
