/*
 * Reads ARIES.cfg once and turns its lines into a report text and an exit status. Run takes the
 * values, problems, axis maps and limits from the same lines through Config, so that the table and
 * the problems shown agree. KeySource does two jobs: it returns the text for the key file's row
 * and appends to the list of key problems, so it has to run before Run counts them. The report is
 * put together in a local text and handed over at the end, except when the file cannot be opened.
 */
#include "app/configcheck.h"

#include "app/config.h"
#include "aries/axes.h"
#include "stars/starskeyexchange.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <algorithm>

namespace ConfigCheck {

namespace {

const QString defaultName = QStringLiteral("Quorvant");

// A key's value; fallback when the file has no such key (a key with no value stays empty).
QString ValueOr(const QMap<QString, QString> &values, const char *key, const QString &fallback)
{
    // constFind tells an absent key from an empty one: "KEY_FILE_NAME #x" is present and stays
    // empty, which KeySource treats as a case of its own, while a line with KEY_FILE_NAME alone
    // was left out by ReadLines and gets the fallback.
    const auto it = values.constFind(QLatin1String(key));
    return it == values.constEnd() ? fallback : *it;
}

QString Shown(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("(not set)") : value;
}

QString Address(const QMap<QString, QString> &values, const char *host, const char *port)
{
    return QStringLiteral("%1, port %2")
        .arg(Shown(values.value(QLatin1String(host))), Shown(values.value(QLatin1String(port))));
}

// Where the keys come from, as the Stars client looks for them: the key file named by
// KEY_FILE_NAME, else the one built into the program under the node's name. Never the keys.
QString KeySource(const QMap<QString, QString> &values, QStringList *problems)
{
    const QString fileName = ValueOr(values, "KEY_FILE_NAME", defaultName);
    const QString nodeName = ValueOr(values, "NAME_ON_STARS", defaultName);
    const QString file = fileName + QStringLiteral(".key");
    // The leading colon names a Qt resource inside the program. This name follows the node, not
    // KEY_FILE_NAME, so the two can differ.
    const QString builtIn = QStringLiteral(":") + nodeName + QStringLiteral(".key");

    QString why;
    // With an empty name the file tried would be a bare ".key", so the disk is left out
    // altogether.
    if (!fileName.isEmpty()) {
        QStringList words;
        if (StarsKeyExchange::ReadKeyWords(file, &words, &why) && !words.isEmpty())
            return QStringLiteral("%1 (%2 keys)").arg(file).arg(words.size());
        // An empty reason is taken to mean that the file was read but gave no words. The text set
        // here is compared below, so the wording must stay the same in each place.
        if (why.isEmpty())
            why = QStringLiteral("holds no key");
    }
    QStringList words;
    // A key file that cannot be opened is not reported as long as the built-in one has keys; only
    // the returned text shows which one counts.
    if (StarsKeyExchange::ReadKeyWords(builtIn, &words) && !words.isEmpty()) {
        // An empty key file on disk is a warning at start too: someone meant it to count.
        if (why == QLatin1String("holds no key"))
            problems->append(QStringLiteral("key file %1 holds no key: the one built into the "
                                            "program counts")
                                 .arg(file));
        return QStringLiteral("%1, built into the program (%2 keys)").arg(builtIn).arg(words.size());
    }
    const QString tried = fileName.isEmpty()
        ? QStringLiteral("KEY_FILE_NAME is empty")
        : why == QLatin1String("holds no key")
        ? QStringLiteral("%1 holds no key").arg(file)
        : QStringLiteral("%1 cannot be opened (%2)").arg(file, why);
    problems->append(QStringLiteral("no key file: %1, and no %2 is built into the program: it "
                                    "would exit with status 1")
                         .arg(tried, builtIn));
    return QStringLiteral("none");
}

struct Row
{
    QString channel;
    int axis = 0;
    QString limits;
};

QString Padded(const QString &text, qsizetype width)
{
    return text + QString(std::max<qsizetype>(width - text.size(), 0), QLatin1Char(' '));
}

} // namespace

int Run(const QString &folder, QString *report)
{
    // folder serves for the shown path only; the name opened is relative, so the caller has to
    // make folder the working directory first.
    QFile file(QStringLiteral("ARIES.cfg"));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *report = QStringLiteral("cannot read %1: %2\n")
                      .arg(QDir(folder).filePath(file.fileName()), file.errorString());
        return 2;
    }
    const QList<Config::Line> lines = Config::ReadLines(file);
    file.close();
    const QMap<QString, QString> values = Config::Values(lines);
    const QList<Config::Problem> problems = Config::Check(lines);
    QStringList keyProblems;
    QMap<int, QString> axisNames;
    QMap<QString, int> axisNumbers;
    QStringList skipped; // among the problems already
    Config::BuildAxisTable(values, axisNames, axisNumbers, &skipped);
    const QMap<int, Config::Limits> limits = Config::BuildLimits(lines);

    QString text = QDir(folder).filePath(QStringLiteral("ARIES.cfg")) + QLatin1Char('\n');
    text += QStringLiteral("Controller:    %1\n").arg(Address(values, "ARIES_IP", "ARIES_PORT"));
    const QString node = ValueOr(values, "NAME_ON_STARS", defaultName);
    text += QStringLiteral("Stars server:  %1, node %2\n")
                .arg(Address(values, "STARS_IP", "STARS_PORT"), node);
    text += QStringLiteral("Key file:      %1\n").arg(KeySource(values, &keyProblems));

    // Every axis that is named or limited, with the channels that reach it: none for one whose
    // name another axis took.
    QList<Row> rows;
    for (int axis = 0; axis <= Axes::Highest; ++axis) {
        if (!axisNames.contains(axis) && !limits.contains(axis))
            continue;
        const QString limitsText =
            limits.contains(axis) ? limits.value(axis).Text() : QStringLiteral("none");
        // Several channels when keys such as AX_NAME_3 and AX_NAME_03 give one axis different
        // names. None when the axis has limits only, or when it lost its name: if AX_NAME_2 and
        // AX_NAME_10 share one, it leads to 2, and axis 10 shows (none).
        const QStringList channels = axisNumbers.keys(axis);
        if (channels.isEmpty())
            rows.append({QStringLiteral("(none)"), axis, limitsText});
        for (const QString &channel : channels)
            rows.append({channel.isEmpty() ? QStringLiteral("(empty)") : channel, axis, limitsText});
    }
    // Starts at the length of the heading "channel", so that the columns stay in line when all
    // names are shorter.
    qsizetype width = 7;
    for (const Row &row : std::as_const(rows))
        width = std::max(width, row.channel.size());
    text += QLatin1Char('\n');
    if (rows.isEmpty()) {
        text += QStringLiteral("No axis has a channel.\n");
    } else {
        text += Padded(QStringLiteral("channel"), width) + QStringLiteral("  axis  limits\n");
        for (const Row &row : std::as_const(rows))
            text += Padded(row.channel, width)
                + QStringLiteral("  %1  %2\n").arg(row.axis, 4).arg(row.limits);
    }

    text += QLatin1Char('\n');
    for (const Config::Problem &problem : problems)
        text += QStringLiteral("ARIES.cfg") + Config::Describe(problem) + QLatin1Char('\n');
    for (const QString &problem : std::as_const(keyProblems))
        text += problem + QLatin1Char('\n');
    // Both lists count, so a problem with the keys alone already gives status 1.
    const qsizetype count = problems.size() + keyProblems.size();
    if (count == 0)
        text += QStringLiteral("No problems.\n");
    else
        text += count == 1 ? QStringLiteral("1 problem.\n")
                           : QStringLiteral("%1 problems.\n").arg(count);
    *report = text;
    return count == 0 ? 0 : 1;
}

} // namespace ConfigCheck
