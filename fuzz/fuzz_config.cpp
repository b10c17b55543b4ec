// The configuration reader on any file content, the axis table and the limits built from what
// it read, and the check of it.
#include "app/config.h"
#include "aries/axes.h"
#include "fuzzsupport.h"

#include <QBuffer>

#include <cstdint>

using Fuzz::Check;

// Two routes over the same bytes are held against each other: ReadValues, and ReadLines followed
// by Values. Check aborts at the first broken expectation, so reaching the return means that all
// of them held.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QBuffer file;
    file.setData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    file.open(QIODevice::ReadOnly | QIODevice::Text);
    const QMap<QString, QString> values = Config::ReadValues(file);

    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        const QString &key = it.key();
        Check(!key.isEmpty() && key == key.toUpper(), "a key is empty or not upper case");
        Check(!key.startsWith(QLatin1Char('#')), "a comment line was read as a key");
        // Both halves are needed: simplified() changes a key with a tab or an outer blank, but
        // leaves "A B" as it is, and only the second test catches that.
        Check(key.simplified() == key && !key.contains(QLatin1Char(' ')), "a key holds a blank");
        Check(!it.value().contains(QLatin1Char(' ')) && !it.value().startsWith(QLatin1Char('#')),
              "a value is not one word");
        // Runs for every key whatever its value, so words that are no number go through it too; 0
        // is an accepted result.
        Check(Config::PositiveNumber(values, key) >= 0, "a negative positive number");
    }

    QMap<int, QString> axisNames;
    QMap<QString, int> axisNumbers;
    Config::BuildAxisTable(values, axisNames, axisNumbers);
    for (auto it = axisNames.cbegin(); it != axisNames.cend(); ++it)
        Check(it.key() >= 0 && it.key() <= Axes::Highest, "an axis number outside the table");
    for (auto it = axisNumbers.cbegin(); it != axisNumbers.cend(); ++it) {
        Check(it.value() >= 0 && it.value() <= Axes::Highest,
              "a name on an axis outside the table");
        // Several names may share one axis, so only the number is looked up; the name stored there
        // may be another one.
        Check(axisNames.contains(it.value()), "a name points at an axis without a name");
    }

    // The lines behind the values, the limits and the check on the same bytes.
    file.seek(0);
    const QList<Config::Line> lines = Config::ReadLines(file);
    Check(Config::Values(lines) == values, "the lines give other values than the reader");
    // Starting at 0 makes 1 the lowest number a first line can have. After the loop this is the
    // last line's number, or still 0 when nothing was read, and it bounds the problems below.
    int lastNumber = 0;
    for (const Config::Line &line : lines) {
        Check(line.number > lastNumber, "line numbers do not grow");
        lastNumber = line.number;
        for (const QString &word : line.words)
            Check(!word.isEmpty() && !word.startsWith(QLatin1Char('#')) && !word.contains(u' '),
                  "a word is empty, a comment or holds a blank");
    }
    const QMap<int, Config::Limits> limits = Config::BuildLimits(lines);
    for (auto it = limits.cbegin(); it != limits.cend(); ++it)
        Check(it.key() >= 0 && it.key() <= Axes::Highest, "limits on an axis outside the table");
    for (const Config::Problem &problem : Config::Check(lines)) {
        Check(problem.line >= 0 && problem.line <= lastNumber, "a problem on a line not read");
        Check(!problem.text.isEmpty(), "a problem without a text");
    }
    for (const Config::Line &line : lines)
        Check(!Config::NearestKey(line.key).isEmpty(), "no nearest key");
    return 0;
}
