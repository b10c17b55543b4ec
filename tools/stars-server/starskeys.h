#pragma once

#include <QString>
#include <QStringList>

// Key files of the Stars tools: whitespace-separated words, picked by the challenge's number.
namespace StarsKeys {

// The words of the file in order; empty when it cannot be read (with the reason in
// errorString) or holds no word.
QStringList readFile(const QString &fileName, QString *errorString = nullptr);

// The index that a challenge selects among count keys: the non-negative remainder, so that a
// negative challenge still lands inside the list. count must be positive.
int index(qint64 challenge, int count);

} // namespace StarsKeys
