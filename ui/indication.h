#pragma once

#include <QString>

#include <cstdint>

// Traffic form of a byte count: whole mebibytes, then the next ten bits in kibibytes, then
// the remaining bytes, e.g. 1234567 -> "1M 181k 647b". All three parts always appear.
QString TrafficText(uint32_t bytes);
// The server group's count of peers its allowed list refused: "Отклонено: 12".
QString RefusedText(qint64 count);
