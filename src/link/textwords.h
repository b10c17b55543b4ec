#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

// The word handling that both records share: lines simplified as QString::simplified() does,
// and cut at single blanks, without regular expressions and without copying a line that is
// simplified already.
namespace TextWords {

// True when simplified() would leave text as it is: no white space at either end, and none
// inside but single blanks.
inline bool IsSimplified(QStringView text)
{
    bool afterSpace = true; // white space at the start is not allowed either
    for (const QChar c : text) {
        if (c.isSpace()) {
            if (afterSpace || c != QLatin1Char(' '))
                return false;
            afterSpace = true;
        } else {
            afterSpace = false;
        }
    }
    return !afterSpace || text.isEmpty();
}

// text.simplified(), sharing text itself when nothing would change.
inline QString Simplified(const QString &text)
{
    return IsSimplified(text) ? text : text.simplified();
}

// Appends the blank-separated words of text to words, empty ones included, as split(' ')
// would give them.
inline void Append(QStringList &words, QStringView text)
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype blank = text.indexOf(QLatin1Char(' '), start);
        if (blank < 0) {
            words.append(text.sliced(start).toString());
            return;
        }
        words.append(text.sliced(start, blank - start).toString());
        start = blank + 1;
    }
}

} // namespace TextWords
