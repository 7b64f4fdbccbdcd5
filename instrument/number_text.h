#pragma once

#include <QString>

namespace beluta
{

/// Decimal text with one leading blank for zero and positives, "-" for negatives.
QString SignBlankText(long long value);

/// Decimal text with "-" for negatives and no leading blank.
QString PlainNumberText(long long value);

} // namespace beluta
