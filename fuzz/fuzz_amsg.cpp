// AMsg::Parse on any text: the tokens must hang together as the link and the handlers expect.
#include "aries/amsg.h"
#include "fuzzsupport.h"

#include <cstdint>

using Fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    AMsg amsg;
    amsg.Parse(QStringLiteral("0 RDP2 350")); // a record that already holds an answer
    amsg.Parse(text);

    Check(amsg.line == text.simplified(), "line is not the simplified text");
    Check(amsg.mnemonic == amsg.command.left(3), "mnemonic is not the first three characters");
    Check(amsg.axis == amsg.command.mid(3), "axis is not the rest of the command");
    Check(amsg.value == amsg.params.value(0), "value is not the first parameter");
    Check(amsg.command.isEmpty() ? amsg.params.isEmpty() : true, "parameters without a command");
    for (const QString &token : std::as_const(amsg.params))
        Check(!token.isEmpty() && !token.contains(QLatin1Char(' ')), "a parameter is not a token");

    // Status, command and parameters are the line's tokens, in order.
    QStringList tokens;
    if (!amsg.status.isEmpty())
        tokens << amsg.status;
    if (!amsg.command.isEmpty())
        tokens << amsg.command;
    tokens << amsg.params;
    Check(tokens.join(QLatin1Char(' ')) == amsg.line, "the tokens do not make up the line");
    return 0;
}
