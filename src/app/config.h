#pragma once

#include <QMap>
#include <QString>

class QIODevice;

// Reading of ARIES.cfg, kept apart from the window so that it can be exercised on plain text.
namespace Config {

// Reads key/value lines: the key is the first word upper-cased, the value the second word,
// empty when that word begins with "#"; comment, empty and one-word lines are skipped and
// the last line of a key wins.
QMap<QString, QString> ReadValues(QIODevice &device);

// Fills the two axis maps from the AX_NAME keys, in ascending key order: AX_NAME, one
// separator that is not a digit, and a decimal axis number 0 to Axes::Highest. Keys of another form
// are skipped with a debug line; numbers outside the range are skipped silently.
void BuildAxisTable(const QMap<QString, QString> &cfgValues, QMap<int, QString> &axisNames,
                    QMap<QString, int> &axisNumbers);

// The value of key as a positive decimal int; 0 when the key is absent, empty, or holds
// anything else.
int PositiveNumber(const QMap<QString, QString> &cfgValues, const QString &key);

} // namespace Config
