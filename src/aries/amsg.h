#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

// One answer line of the controller, cut into the tokens that the rest of the program tests.
class AMsg
{
public:
    QString line;
    QString status;
    QString command;
    QString mnemonic;
    QString axis;
    QString value;
    QStringList params;
    // Why the link made up this error answer for a command that gets none (the controller not
    // connected, its answer not come); empty for every line the controller sent.
    QString reason;

    void Parse(const QString &text);
};

Q_DECLARE_METATYPE(AMsg)
