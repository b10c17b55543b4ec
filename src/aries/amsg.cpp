#include "amsg.h"

#include <QRegularExpression>

namespace {
const int registered = qRegisterMetaType<AMsg>("AMsg");
}

void AMsg::Parse(const QString &text)
{
    Q_UNUSED(registered);
    status.clear();
    command.clear();
    mnemonic.clear();
    axis.clear();
    value.clear();

    line = text.simplified();
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    params = line.split(whitespace);

    if (params.isEmpty())
        return;
    status = params.takeFirst();
    if (params.isEmpty())
        return;

    command = params.takeFirst();
    mnemonic = command.left(3);
    axis = command.mid(3);
    if (params.isEmpty())
        return;

    value = params.first();
}
