#include "engine/notice/counttext.h"

QString RussianCountText(qsizetype count, const char *one, const char *few, const char *many)
{
    const qsizetype lastTwo = count % 100;
    const qsizetype last = count % 10;
    const char *word = many;
    if (lastTwo < 11 || lastTwo > 14) {
        if (last == 1)
            word = one;
        else if (last >= 2 && last <= 4)
            word = few;
    }
    return QString::number(count) + QLatin1Char(' ') + QString::fromUtf8(word);
}
