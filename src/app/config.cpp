#include "config.h"

#include <QIODevice>
#include <QTextStream>

namespace Config {

QMap<QString, QString> ReadValues(QIODevice &device)
{
    QMap<QString, QString> values;
    QTextStream in(&device);
    in.setEncoding(QStringConverter::Utf8);
    QString raw;
    while (in.readLineInto(&raw)) {
        const QString line = raw.simplified();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype space = line.indexOf(QLatin1Char(' '));
        if (space < 0)
            continue;
        const QString key = line.left(space).toUpper();
        const QStringList words = line.split(QLatin1Char(' '));
        const QString value = words.at(1).startsWith(QLatin1Char('#')) ? QString() : words.at(1);
        values.insert(key, value);
    }
    return values;
}

void BuildAxisTable(const QMap<QString, QString> &cfgValues, QMap<int, QString> &axisNames,
                    QMap<QString, int> &axisNumbers)
{
    for (auto it = cfgValues.constBegin(); it != cfgValues.constEnd(); ++it) {
        const QString &key = it.key();
        if (!key.startsWith(QLatin1String("AX_NAME")))
            continue;
        bool ok = false;
        int number = key.mid(8).toInt(&ok, 10);
        if (!ok)
            number = 0;
        if (number < 0 || number > MaxAxis)
            continue;
        axisNames.insert(number, it.value());
        axisNumbers.insert(it.value(), number);
    }
}

int PositiveNumber(const QString &value)
{
    bool ok = false;
    const int number = value.toInt(&ok, 10);
    return ok && number > 0 ? number : 0;
}

} // namespace Config
