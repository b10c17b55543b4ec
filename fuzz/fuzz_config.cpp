// The configuration reader on any file content, and the axis table built from what it read.
#include "app/config.h"
#include "aries/axes.h"
#include "fuzzsupport.h"

#include <QBuffer>

#include <cstdint>

using Fuzz::Check;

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
        Check(key.simplified() == key && !key.contains(QLatin1Char(' ')), "a key holds a blank");
        Check(!it.value().contains(QLatin1Char(' ')) && !it.value().startsWith(QLatin1Char('#')),
              "a value is not one word");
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
        Check(axisNames.contains(it.value()), "a name points at an axis without a name");
    }
    return 0;
}
