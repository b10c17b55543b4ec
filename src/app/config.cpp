#include "app/config.h"

#include "aries/axes.h"

#include <QDebug>
#include <QIODevice>
#include <QRegularExpression>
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
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    const QLatin1String prefix("AX_NAME");
    for (auto it = cfgValues.constBegin(); it != cfgValues.constEnd(); ++it) {
        const QString &key = it.key();
        if (!key.startsWith(prefix))
            continue;
        // A digit where the separator belongs (AX_NAME12) or a number part that is no number
        // is a typo; read in some other way it would drive another axis than the one meant.
        const QString numberText = key.mid(prefix.size() + 1);
        if (key.size() <= prefix.size() || key.at(prefix.size()).isDigit()
            || !decimal.match(numberText).hasMatch()) {
            qWarning().noquote() << QStringLiteral("Axis key [%1] is not AX_NAME, one separator and "
                                                 "an axis number: skipped")
                                      .arg(key);
            continue;
        }
        bool ok = false;
        const int number = numberText.toInt(&ok, 10);
        // Beyond the range of int is beyond the axes too.
        if (!ok || number < 0 || number > Axes::Highest)
            continue;
        axisNames.insert(number, it.value());
        axisNumbers.insert(it.value(), number);
    }
}

int PositiveNumber(const QMap<QString, QString> &cfgValues, const QString &key)
{
    bool ok = false;
    const int number = cfgValues.value(key).toInt(&ok, 10);
    return ok && number > 0 ? number : 0;
}

} // namespace Config
