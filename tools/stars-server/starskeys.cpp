/*
 * Reads the words of a key file and maps a challenge number to a place among them.
 */
#include "starskeys.h"

#include <QFile>
#include <QRegularExpression>

namespace StarsKeys {

QStringList readFile(const QString &fileName, QString *errorString)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        if (errorString)
            *errorString = file.errorString();
        return {};
    }
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    const QStringList words =
        QString::fromUtf8(file.readAll()).split(whitespace, Qt::SkipEmptyParts);
    if (words.isEmpty() && errorString)
        *errorString = QStringLiteral("no key in the file");
    return words;
}

int index(qint64 challenge, int count)
{
    // % keeps the sign of the challenge: with 5 keys, -7 gives -2, and adding 5 gives 3. The last
    // % is for non-negative challenges, where 7 gives 2, then 7, then 2 again.
    return int(((challenge % count) + count) % count);
}

} // namespace StarsKeys
