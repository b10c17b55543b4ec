#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The trace for diagnosing in the field (TRACE in ARIES.cfg): every line read or written on
// either link goes to standard error as one line, with the time of day to the millisecond, the
// link and the direction:
//     12:03:04.517 stars < term1>Quorvant.Theta SetValue 350
//     12:03:04.518 aries > APS2/4/350/0
// "<" is a line Quorvant read, ">" one it wrote; line ends and the controller's STX are left
// out, other control characters are shown as \r, \t or \xHH. It is one switch for the whole
// process, tested at each line, so that nothing is built while it is off.
namespace LinkTrace {

enum class Link { Stars, Aries };
enum class Direction { In, Out };

inline bool enabled = false;

inline bool On()
{
    return enabled;
}

void SetOn(bool on);

// Writes the trace line for text, a line without its line end. Callers test On() first.
void Line(Link link, Direction direction, QByteArrayView text);

// text with its control characters written out, so that it stays one line of a log.
QByteArray Printable(QByteArrayView text);

// True for the values of the TRACE key that turn the trace on: on, yes, true or 1, in any
// case.
bool Switch(const QString &value);

} // namespace LinkTrace
