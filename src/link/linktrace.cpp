/*
 * Formats link traffic as trace lines and sets the switch for them. Line puts time, link and
 * direction before the text as Printable escapes it, and passes the result to LogOutput. It writes
 * whatever the switch says, so the test is the caller's.
 */
#include "link/linktrace.h"

#include "link/logoutput.h"

#include <QTime>

namespace LinkTrace {

void SetOn(bool on)
{
    enabled = on;
}

void Line(Link link, Direction direction, QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size() + 32);
    out += QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1();
    out += link == Link::Stars ? " stars " : " aries ";
    out += direction == Direction::In ? "< " : "> ";
    out += Printable(text);
    // Through the same output as the debug lines, in one order, and never blocking the links.
    LogOutput::StandardError().TraceLine(out);
}

QByteArray Printable(QByteArrayView text)
{
    static const char hex[] = "0123456789abcdef";
    QByteArray out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped instead
        // of passed through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    return out;
}

bool Switch(const QString &value)
{
    // The whole value must match, so blanks around a word give false.
    for (const char *word : {"on", "yes", "true", "1"})
        if (value.compare(QLatin1String(word), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

} // namespace LinkTrace
