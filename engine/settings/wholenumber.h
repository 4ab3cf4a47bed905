#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <optional>

// The standard text-to-integer conversion of every whole-number field: optional leading
// blanks (space or tab), an optional sign, then decimal digits or hexadecimal digits after
// a "$" or "0x"/"0X" prefix. The value must fit signed 32 bits; nothing may follow the
// digits. Returns nothing for any other text.
std::optional<int32_t> ParseWholeNumber(QStringView text);

// A whole number as the settings file holds it in text: ParseWholeNumber's spellings, and also
// a magnitude up to 4294967295 without a sign ("4294967295", "0xFFFFFFFF"), which wraps to the
// negative range of the field: serial numbers are written unsigned.
std::optional<int32_t> ParseStoredNumber(QStringView text);

// As ParseWholeNumber, but a rejected text throws LinvarError whose message quotes it.
int32_t ToWholeNumber(const QString &text);
