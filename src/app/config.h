#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class QIODevice;

// Reading of ARIES.cfg, kept apart from the window so that it can be exercised on plain text.
namespace Config {

// One line of the file that holds a key and a value: its number in the file (from 1), the key
// upper-cased, and the words after it up to the first that begins with "#", so that a value
// that begins with "#" has no words at all.
struct Line
{
    int number = 0;
    QString key;
    QStringList words;
};

// The lines that hold a key and a value, in file order; comment, empty and one-word lines are
// left out.
QList<Line> ReadLines(QIODevice &device);

// Every key with its first word, empty when it has none; the last line of a key wins. Later
// words count for AX_LIMITS keys only (BuildLimits).
QMap<QString, QString> Values(const QList<Line> &lines);

// Values(ReadLines(device)).
QMap<QString, QString> ReadValues(QIODevice &device);

// Fills the two axis maps from the AX_NAME keys, in ascending key order: AX_NAME, one
// separator that is not a digit, and a decimal axis number 0 to Axes::Highest. Keys of another
// form are skipped with a warning, or when skippedKeys is given, listed there instead; numbers
// outside the range are skipped silently.
void BuildAxisTable(const QMap<QString, QString> &cfgValues, QMap<int, QString> &axisNames,
                    QMap<QString, int> &axisNumbers, QStringList *skippedKeys = nullptr);

// The positions an axis may be sent to, both included. Low above high allows none.
struct Limits
{
    int low = 0;
    int high = 0;

    bool Allows(qint64 target) const { return target >= low && target <= high; }
    // As answers and the check show them: "-1000..1000".
    QString Text() const;
};

// The soft limits by axis, from the AX_LIMITS keys (formed as AX_NAME keys are) whose two
// words are whole numbers, in ascending key order; the last line of a key wins. Keys that are
// not of that form are left out: Check names them.
QMap<int, Limits> BuildLimits(const QList<Line> &lines);

// The value of key as a positive decimal int; 0 when the key is absent, empty, or holds
// anything else.
int PositiveNumber(const QMap<QString, QString> &cfgValues, const QString &key);

// A mistake in the file, or something it leaves out that the program needs; line is 0 when it
// is no one line's.
struct Problem
{
    int line = 0;
    QString text;
};

// Every problem of the file, by line: unknown keys (with the known key each most resembles),
// numbers that are not whole numbers, ports outside 1 to 65535, addresses and ports that are
// not set, axis keys of the wrong form, a channel name on two axes, an axis named or limited
// twice, limits whose low is above their high.
QList<Problem> Check(const QList<Line> &lines);

// The problem as a person reads it after the file's name: " line 3: …", or ": …" for one that
// is no one line's.
QString Describe(const Problem &problem);

// The keys the program reads, the axis keys as AX_NAME_n and AX_LIMITS_n.
QStringList KnownKeys();

// The known key that key is most like, an axis key with key's own number.
QString NearestKey(const QString &key);

} // namespace Config
