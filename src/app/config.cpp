/*
 * Turns the text of ARIES.cfg into lines, and the lines into a value map, two axis maps and a
 * table of limits, and lists the mistakes in them. ReadLines does the reading from the device; the
 * later steps work on its list or on the map that Values makes of it. ReadAxisKey settles for
 * BuildAxisTable, BuildLimits and Check alike what counts as an axis key, so a change of that form
 * belongs there. Check builds the same tables again, so that its messages can name the channel,
 * axis or limits that win.
 */
#include "app/config.h"

#include "aries/axes.h"

#include <QDebug>
#include <QIODevice>
#include <QRegularExpression>
#include <QSet>
#include <QTextStream>

#include <algorithm>
#include <climits>
#include <vector>

namespace Config {

namespace {

const QLatin1String namePrefix("AX_NAME");
const QLatin1String limitsPrefix("AX_LIMITS");

// The keys the program reads, as the README's table and the manual page list them; n stands
// for an axis number.
const char *const knownKeys[] = {"TITLE_NAME",    "NAME_ON_STARS", "KEY_FILE_NAME",
                                 "ARIES_IP",      "ARIES_PORT",    "ARIES_TIMEOUT",
                                 "STARS_IP",      "STARS_PORT",    "STARS_RECONNECT",
                                 "STARS_TIMEOUT", "AX_NAME_n",     "AX_LIMITS_n",
                                 "TRACE"};

enum class AxisKey { Other, Malformed, Axis };

// An axis key: prefix, one separator that is not a digit, and a decimal number. A digit where
// the separator belongs (AX_NAME12) or a number part that is no number is a typo; read in some
// other way it would reach another axis than the one meant. inRange is false for a number
// outside the axes (beyond the range of int is beyond them too).
AxisKey ReadAxisKey(const QString &key, QLatin1String prefix, int *axis, bool *inRange)
{
    // The pattern separates a typo from a number that is merely too large: AX_NAME_99999999999
    // matches, fails in toInt and ends as Axis with inRange false, while AX_NAME_X is Malformed.
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (!key.startsWith(prefix))
        return AxisKey::Other;
    const QString numberText = key.mid(prefix.size() + 1);
    if (key.size() <= prefix.size() || key.at(prefix.size()).isDigit()
        || !decimal.match(numberText).hasMatch())
        return AxisKey::Malformed;
    // A failed toInt leaves 0 in axis, which is a real axis, so callers must look at inRange
    // before they use the number. Leading zeros and signs are read: AX_NAME_03 is axis 3, and
    // AX_NAME_-1 is well formed but out of range.
    bool ok = false;
    *axis = numberText.toInt(&ok, 10);
    *inRange = ok && *axis >= 0 && *axis <= Axes::Highest;
    return AxisKey::Axis;
}

QString SkippedText(const QString &key, QLatin1String prefix)
{
    // One arg call fills both places at once; with a chained second call a key that itself holds
    // %2, such as AX_NAME%2, would have the prefix put into it.
    return QStringLiteral("Axis key [%1] is not %2, one separator and an axis number: skipped")
        .arg(key, prefix);
}

bool WholeNumber(const QString &text, int *value)
{
    bool ok = false;
    *value = text.toInt(&ok, 10);
    return ok;
}

bool ReadLimitWords(const QStringList &words, Limits *limits)
{
    // Words after the second are ignored. On failure limits can be half filled: the words "5 x"
    // leave 5 in low.
    return words.size() >= 2 && WholeNumber(words.at(0), &limits->low)
        && WholeNumber(words.at(1), &limits->high);
}

bool Known(const QString &key)
{
    // Any key with an axis prefix passes, malformed ones too: Check reports those by their form,
    // and would otherwise list them twice.
    if (key.startsWith(namePrefix) || key.startsWith(limitsPrefix))
        return true;
    return std::any_of(std::begin(knownKeys), std::end(knownKeys),
                       [&key](const char *known) { return key == QLatin1String(known); });
}

// Edits that turn one text into the other, a swap of two neighbours counting as one; three rows
// of the table are enough, however long a key is.
int Distance(const QString &a, const QString &b)
{
    const qsizetype m = b.size();
    // Rows i-2, i-1 and i of the table; column j stands for the first j characters of b. The first
    // row is 0 to m, the insertions that build b from nothing. before is read from the second
    // round on, when it holds a real row.
    std::vector<int> before(size_t(m + 1));
    std::vector<int> previous(size_t(m + 1));
    std::vector<int> current(size_t(m + 1));
    for (qsizetype j = 0; j <= m; ++j)
        previous[size_t(j)] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        current[0] = int(i);
        for (qsizetype j = 1; j <= m; ++j) {
            const int cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            int best = std::min({previous[size_t(j)] + 1, current[size_t(j - 1)] + 1,
                                 previous[size_t(j - 1)] + cost});
            // The swap step: for ARIES_PI against ARIES_IP the last cell takes the 0 of the common
            // ARIES_ and adds 1, where two substitutions would cost 2.
            if (i > 1 && j > 1 && a.at(i - 1) == b.at(j - 2) && a.at(i - 2) == b.at(j - 1))
                best = std::min(best, before[size_t(j - 2)] + 1);
            current[size_t(j)] = best;
        }
        // The row just filled becomes previous, and the oldest buffer becomes current, to be
        // overwritten. The result is therefore in previous, also when a is empty and the loop
        // never ran: the distance is then m.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    return previous[size_t(m)];
}

QString LineList(const QList<int> &numbers)
{
    QStringList texts;
    for (const int number : numbers)
        texts << QString::number(number);
    return texts.join(QStringLiteral(", "));
}

} // namespace

QList<Line> ReadLines(QIODevice &device)
{
    QList<Line> lines;
    QTextStream in(&device);
    in.setEncoding(QStringConverter::Utf8);
    QString raw;
    int number = 0;
    while (in.readLineInto(&raw)) {
        ++number;
        // Trims the line and makes each run of blanks or tabs one space, so that the split below
        // gives no empty words.
        const QString text = raw.simplified();
        if (text.isEmpty() || text.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype space = text.indexOf(QLatin1Char(' '));
        // A key alone on its line leaves no trace, so Check takes it for absent; "ARIES_IP #none"
        // does make a Line, without words but with its number.
        if (space < 0)
            continue;
        Line line;
        line.number = number;
        line.key = text.left(space).toUpper();
        const QStringList words = text.mid(space + 1).split(QLatin1Char(' '));
        for (const QString &word : words) {
            if (word.startsWith(QLatin1Char('#')))
                break;
            line.words << word;
        }
        lines << line;
    }
    return lines;
}

QMap<QString, QString> Values(const QList<Line> &lines)
{
    // insert replaces, so a later line wins even when it is empty: "STARS_IP host" followed by
    // "STARS_IP #host" leaves STARS_IP empty.
    QMap<QString, QString> values;
    for (const Line &line : lines)
        values.insert(line.key, line.words.value(0));
    return values;
}

QMap<QString, QString> ReadValues(QIODevice &device)
{
    return Values(ReadLines(device));
}

// The maps are added to, not cleared, and need not mirror each other. Keys come in text order,
// AX_NAME_10 before AX_NAME_2, and the later insert wins: if both name th, axisNames keeps both
// axes but axisNumbers sends th to 2. If AX_NAME_03 and AX_NAME_3 give different names, axisNames
// keeps the second, while axisNumbers leads both names to axis 3.
void BuildAxisTable(const QMap<QString, QString> &cfgValues, QMap<int, QString> &axisNames,
                    QMap<QString, int> &axisNumbers, QStringList *skippedKeys)
{
    for (auto it = cfgValues.constBegin(); it != cfgValues.constEnd(); ++it) {
        const QString &key = it.key();
        int number = 0;
        bool inRange = false;
        switch (ReadAxisKey(key, namePrefix, &number, &inRange)) {
        case AxisKey::Other:
            continue;
        case AxisKey::Malformed:
            if (skippedKeys)
                *skippedKeys << key;
            else
                qWarning().noquote() << SkippedText(key, namePrefix);
            continue;
        case AxisKey::Axis:
            break;
        }
        if (!inRange)
            continue;
        axisNames.insert(number, it.value());
        axisNumbers.insert(it.value(), number);
    }
}

QString Limits::Text() const
{
    return QStringLiteral("%1..%2").arg(low).arg(high);
}

QMap<int, Limits> BuildLimits(const QList<Line> &lines)
{
    // The last line of each key, the keys in ascending order as for the names.
    QMap<QString, QStringList> words;
    // Lines are replaced before their words are looked at, so a broken last line also cancels a
    // good earlier one: after "AX_LIMITS_1 0 50", a line "AX_LIMITS_1 x" leaves that key without
    // limits.
    for (const Line &line : lines)
        words.insert(line.key, line.words);
    QMap<int, Limits> limits;
    for (auto it = words.constBegin(); it != words.constEnd(); ++it) {
        int axis = 0;
        bool inRange = false;
        Limits axisLimits;
        // Limits with low above high are kept: Allows then refuses every target, whereas leaving
        // them out would mean no limits at all.
        if (ReadAxisKey(it.key(), limitsPrefix, &axis, &inRange) == AxisKey::Axis && inRange
            && ReadLimitWords(it.value(), &axisLimits))
            limits.insert(axis, axisLimits);
    }
    return limits;
}

int PositiveNumber(const QMap<QString, QString> &cfgValues, const QString &key)
{
    bool ok = false;
    const int number = cfgValues.value(key).toInt(&ok, 10);
    return ok && number > 0 ? number : 0;
}

QList<Problem> Check(const QList<Line> &lines)
{
    QList<Problem> problems;
    QMap<QString, Line> last;
    for (const Line &line : lines)
        last.insert(line.key, line);
    const QMap<QString, QString> values = Values(lines);

    for (const Line &line : lines) {
        if (!Known(line.key))
            problems << Problem{line.number,
                                QStringLiteral("unknown key %1, ignored; the known key most like "
                                               "it is %2")
                                    .arg(line.key, NearestKey(line.key))};
    }

    // Values that are not set, or not what their key needs. Each says what the program does
    // with it instead.
    const auto notSet = [&](const char *key, const QString &consequence) {
        // For an absent key last.value gives a default Line, number 0, so the problem belongs to
        // no line; a key with an empty value keeps its line. The result lets the port loop skip
        // its number tests.
        const QString name = QLatin1String(key);
        if (values.value(name).isEmpty())
            problems << Problem{last.value(name).number,
                                QStringLiteral("%1 is not set: %2").arg(name, consequence)};
        return values.value(name).isEmpty();
    };
    notSet("ARIES_IP", QStringLiteral("no connection to the controller can be made"));
    notSet("STARS_IP", QStringLiteral("no connection to the Stars server can be made"));
    for (const char *key : {"ARIES_PORT", "STARS_PORT"}) {
        if (notSet(key, QStringLiteral("port 0, where no connection can be made")))
            continue;
        const QString name = QLatin1String(key);
        int port = 0;
        if (!WholeNumber(values.value(name), &port))
            problems << Problem{last.value(name).number,
                                QStringLiteral("%1 [%2] is not a whole number: port 0 is tried")
                                    .arg(name, values.value(name))};
        else if (port < 1 || port > 65535)
            problems << Problem{last.value(name).number,
                                QStringLiteral("%1 [%2] is outside 1 to 65535")
                                    .arg(name, values.value(name))};
    }
    const struct
    {
        const char *key;
        const char *otherwise;
    } seconds[] = {{"ARIES_TIMEOUT", "the default of 5 s counts"},
                   {"STARS_TIMEOUT", "the default of 30 s counts"},
                   {"STARS_RECONNECT", "the Stars server is not joined again"}};
    for (const auto &[key, otherwise] : seconds) {
        const QString name = QLatin1String(key);
        int number = 0;
        if (!values.value(name).isEmpty() && !WholeNumber(values.value(name), &number))
            problems << Problem{last.value(name).number,
                                QStringLiteral("%1 [%2] is not a whole number of seconds: %3")
                                    .arg(name, values.value(name), QLatin1String(otherwise))};
    }

    // Axis keys: their form, the limits' two numbers.
    for (auto it = last.constBegin(); it != last.constEnd(); ++it) {
        const QString &key = it.key();
        for (const QLatin1String prefix : {namePrefix, limitsPrefix}) {
            int axis = 0;
            bool inRange = false;
            const AxisKey form = ReadAxisKey(key, prefix, &axis, &inRange);
            if (form == AxisKey::Malformed)
                problems << Problem{it->number, SkippedText(key, prefix)};
            if (form != AxisKey::Axis || !inRange || prefix != limitsPrefix)
                continue;
            Limits limits;
            if (!ReadLimitWords(it->words, &limits))
                problems << Problem{it->number,
                                    QStringLiteral("%1 [%2] is not two whole numbers, low and "
                                                   "high: skipped, axis %3 has no limits")
                                        .arg(key, it->words.join(QLatin1Char(' ')),
                                             QString::number(axis))};
            else if (limits.low > limits.high)
                problems << Problem{it->number,
                                    QStringLiteral("%1 [%2]: low above high, every move of axis "
                                                   "%3 is refused")
                                        .arg(key, limits.Text(), QString::number(axis))};
        }
    }

    // An axis named, or limited, on more than one line with different values: all but one of
    // them count for nothing, or for less than the file seems to say.
    QMap<int, QString> axisNames;
    QMap<QString, int> axisNumbers;
    // Passing a list keeps BuildAxisTable from logging these keys as warnings; the loop above has
    // already reported them with their lines.
    QStringList skipped;
    BuildAxisTable(values, axisNames, axisNumbers, &skipped);
    const QMap<int, Limits> axisLimits = BuildLimits(lines);
    for (const QLatin1String prefix : {namePrefix, limitsPrefix}) {
        QMap<int, QList<int>> linesOf;
        QMap<int, QSet<QString>> valuesOf;
        for (const Line &line : lines) {
            int axis = 0;
            bool inRange = false;
            if (ReadAxisKey(line.key, prefix, &axis, &inRange) != AxisKey::Axis || !inRange)
                continue;
            // Gathered by axis and not by key, so that AX_NAME_3 and AX_NAME_03 meet here. Equal
            // values on all the lines make a set of one, which is no problem.
            linesOf[axis] << line.number;
            valuesOf[axis] << line.words.join(QLatin1Char(' '));
        }
        for (auto it = linesOf.constBegin(); it != linesOf.constEnd(); ++it) {
            if (valuesOf.value(it.key()).size() < 2)
                continue;
            const QString text = prefix == namePrefix
                ? QStringLiteral("axis %1 is named on more than one line (%2): its channel is "
                                 "[%3]")
                      .arg(QString::number(it.key()), LineList(it.value()),
                           axisNames.value(it.key()))
                : QStringLiteral("axis %1 has limits on more than one line (%2): they are %3")
                      .arg(QString::number(it.key()), LineList(it.value()),
                           axisLimits.contains(it.key()) ? axisLimits.value(it.key()).Text()
                                                         : QStringLiteral("none"));
            problems << Problem{it.value().last(), text};
        }
    }

    // A channel name on two axes reaches one of them only.
    QMap<QString, QList<int>> axesOf;
    QMap<QString, int> lineOf;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        int axis = 0;
        bool inRange = false;
        if (ReadAxisKey(it.key(), namePrefix, &axis, &inRange) != AxisKey::Axis || !inRange)
            continue;
        QList<int> &axes = axesOf[it.value()];
        // Two spellings of one number, such as 3 and 03, are still one axis and no clash.
        if (!axes.contains(axis))
            axes << axis;
        lineOf[it.value()] = std::max(lineOf.value(it.value()), last.value(it.key()).number);
    }
    for (auto it = axesOf.constBegin(); it != axesOf.constEnd(); ++it) {
        if (it.value().size() < 2)
            continue;
        // The list is in key order, where 10 comes before 2. Once sorted it no longer shows which
        // axis won, so that is taken from axisNumbers.
        QList<int> axes = it.value();
        std::sort(axes.begin(), axes.end());
        problems << Problem{lineOf.value(it.key()),
                            QStringLiteral("channel [%1] is named for axes %2: it reaches axis %3 "
                                           "only")
                                .arg(it.key(), LineList(axes),
                                     QString::number(axisNumbers.value(it.key())))};
    }

    // By line; what belongs to no line last.
    std::stable_sort(problems.begin(), problems.end(), [](const Problem &a, const Problem &b) {
        return (a.line == 0 ? INT_MAX : a.line) < (b.line == 0 ? INT_MAX : b.line);
    });
    return problems;
}

QString Describe(const Problem &problem)
{
    if (problem.line > 0)
        return QStringLiteral(" line %1: %2").arg(QString::number(problem.line), problem.text);
    return QStringLiteral(": ") + problem.text;
}

QStringList KnownKeys()
{
    QStringList keys;
    for (const char *key : knownKeys)
        keys << QLatin1String(key);
    return keys;
}

QString NearestKey(const QString &key)
{
    static const QRegularExpression trailingNumber(QStringLiteral("[0-9]+$"));
    const QRegularExpressionMatch number = trailingNumber.match(key);
    // The key's own number takes the place of n: for AXNAME_12 the candidate is AX_NAME_12, one
    // edit away, where AX_NAME_n would cost further edits for the digits.
    const QString n = number.hasMatch() ? number.captured() : QStringLiteral("n");
    QString nearest;
    int best = INT_MAX;
    for (QString candidate : KnownKeys()) {
        if (candidate.endsWith(QLatin1String("_n")))
            candidate = candidate.chopped(1) + n;
        const int distance = Distance(key, candidate);
        // A tie stays with the key that comes first in knownKeys. There is no upper bound on the
        // distance, so some key is named however unlike it is.
        if (distance < best) {
            best = distance;
            nearest = candidate;
        }
    }
    return nearest;
}

} // namespace Config
