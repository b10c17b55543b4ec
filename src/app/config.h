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

// Fills the two axis maps from the AX_NAME keys, in ascending key order.
void BuildAxisTable(const QMap<QString, QString> &cfgValues, QMap<int, QString> &axisNames,
                    QMap<QString, int> &axisNumbers);

// A value that must be a positive decimal integer: the number, or 0 when the value is empty,
// not a decimal integer, not above 0, or beyond the range of int.
int PositiveNumber(const QString &value);

// The highest controller axis number; the tables keep axes 0 to MaxAxis.
constexpr int MaxAxis = 32;
constexpr int AxisCount = MaxAxis + 1;

} // namespace Config
