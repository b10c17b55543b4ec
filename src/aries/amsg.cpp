#include "aries/amsg.h"

#include "link/textwords.h"

#include <algorithm>

namespace {
const int registered = qRegisterMetaType<AMsg>("AMsg");

// The command words the program sends; their answers share these texts instead of each
// allocating its own copy.
const QString knownMnemonics[] = {
    QStringLiteral("RDP"), QStringLiteral("APS"), QStringLiteral("RPS"),
    QStringLiteral("MPI"), QStringLiteral("MPS"), QStringLiteral("STP"),
    QStringLiteral("STR"), QStringLiteral("RTB"), QStringLiteral("WTB"),
};

QString Mnemonic(QStringView word)
{
    for (const QString &known : knownMnemonics)
        if (word == known)
            return known;
    return word.toString();
}
} // namespace

void AMsg::Parse(const QString &text)
{
    Q_UNUSED(registered);
    status.clear();
    command.clear();
    mnemonic.clear();
    axis.clear();
    value.clear();
    params.clear();
    reason.clear();

    // The link hands over lines with single blanks already; those are not copied again.
    line = TextWords::Simplified(text);
    const QStringView words(line);

    // Tokens are separated by single blanks now; an empty line is one empty status token.
    qsizetype end = words.indexOf(QLatin1Char(' '));
    if (end < 0) {
        status = line;
        return;
    }
    status = words.first(end).toString();

    const qsizetype start = end + 1;
    end = words.indexOf(QLatin1Char(' '), start);
    const QStringView word = end < 0 ? words.sliced(start) : words.sliced(start, end - start);
    command = word.toString();
    mnemonic = Mnemonic(word.first(std::min<qsizetype>(3, word.size())));
    if (word.size() > 3)
        axis = word.sliced(3).toString();
    if (end < 0)
        return;

    TextWords::Append(params, words.sliced(end + 1));
    value = params.first();
}
