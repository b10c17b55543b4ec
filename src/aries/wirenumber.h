#pragma once

#include <QStringView>

// Numbers as the controller link reads them from command texts and answers.
namespace WireNumber {

// Anything that is not a decimal int counts as 0.
inline int Or0(QStringView text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// Digits, perhaps after a minus sign, that fit an int: an axis or slot as the program and the
// controller write them; no blanks, no plus sign.
inline bool Decimal(QStringView text, int *value)
{
    const qsizetype digitsFrom = text.startsWith(u'-') ? 1 : 0;
    if (text.size() == digitsFrom)
        return false;
    for (qsizetype i = digitsFrom; i < text.size(); ++i)
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return false;
    bool ok = false;
    *value = text.toInt(&ok, 10);
    return ok;
}

} // namespace WireNumber
