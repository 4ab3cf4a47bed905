#pragma once

#include <QString>

// Pure: a count and its noun in the Russian form for it: one for 1, 21, 101 ("1 канал"), few
// for 2..4, 22..24 ("2 канала"), many for 0, 5..20, 111..114 ("5 каналов", "11 каналов"). The
// tray's tip and the service's status line both count with it.
QString RussianCountText(qsizetype count, const char *one, const char *few, const char *many);
