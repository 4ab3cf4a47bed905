/*
 * Turns text into a signed 32-bit number in one left-to-right scan that gives up at the first
 * character that does not fit. Both public parsers share that scan and differ in the upper bound
 * for text without a sign; the throwing variant builds on the stricter one.
 */
#include "engine/settings/wholenumber.h"

#include "engine/errors.h"

namespace
{
// unsignedToo: without a sign, a magnitude up to 2^32-1 is taken and wraps.
std::optional<int32_t> parseNumber(QStringView text, bool unsignedToo)
{
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    bool hasSign = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        hasSign = true;
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == u'$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // At least one digit is required, so empty or blank text, a lone sign and a bare prefix such
    // as "-$" end here.
    if (i == n)
        return std::nullopt;
    // The largest magnitude: -2^31 is allowed, +2^31 only as an unsigned number.
    const int64_t limit = negative                  ? int64_t(1) << 31
                          : unsignedToo && !hasSign ? (int64_t(1) << 32) - 1
                                                    : (int64_t(1) << 31) - 1;
    int64_t value = 0;
    for (; i < n; ++i) {
        const char16_t ch = text[i].unicode();
        int digit;
        if (ch >= u'0' && ch <= u'9')
            digit = ch - u'0';
        else if (base == 16 && ch >= u'a' && ch <= u'f')
            digit = ch - u'a' + 10;
        else if (base == 16 && ch >= u'A' && ch <= u'F')
            digit = ch - u'A' + 10;
        else
            return std::nullopt;
        // Testing the limit after each digit keeps value below 2^32 on entry to this step, so
        // value * 16 + 15 cannot overflow 64 bits however long the text is.
        value = value * base + digit;
        if (value > limit)
            return std::nullopt;
    }
    // The step through uint32_t wraps modulo 2^32: 4294967295 becomes -1.
    return int32_t(uint32_t(negative ? -value : value));
}
} // namespace

std::optional<int32_t> ParseWholeNumber(QStringView text)
{
    return parseNumber(text, false);
}

std::optional<int32_t> ParseStoredNumber(QStringView text)
{
    return parseNumber(text, true);
}

int32_t ToWholeNumber(const QString &text)
{
    if (const auto value = ParseWholeNumber(text))
        return *value;
    throw LinvarError(QStringLiteral("'%1' - недопустимое целое значение").arg(text));
}
