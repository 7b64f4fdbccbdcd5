/*
 * Formats whole numbers as decimal text, with or without a blank for the sign.
 */
#include "number_text.h"

namespace beluta
{

QString SignBlankText(long long value)
{
    return value < 0 ? QString::number(value) : QLatin1Char(' ') + QString::number(value);
}

QString PlainNumberText(long long value)
{
    return QString::number(value);
}

} // namespace beluta
