#pragma once

#include "stars/smsg.h"

#include <QByteArray>
#include <QString>

class Stars;

// Where a line from the Stars server goes: a request of a known word to the Ask signal of
// Stars that serves it, anything else that asks something to an error answer for its sender,
// and answers, errors, events and lines to System only to the log.
class StarsDispatch
{
public:
    using RequestSignal = void (Stars::*)(SMsg);

    // What the log says about a line that goes to no signal.
    enum class Note { None, Unrecognized, Event, ToSystem, Overlong };

    // The route of line, a line as received without its line end; msg is parsed from it.
    static StarsDispatch Of(SMsg &msg, const QString &line);
    // The same for the bytes of a line as received; msg keeps the bytes of its addresses.
    static StarsDispatch Of(SMsg &msg, const QByteArray &line);
    // The route of the start of a line that is too long to be read; msg is parsed from it.
    static StarsDispatch OfOverlong(SMsg &msg, const QString &head);
    static StarsDispatch OfOverlong(SMsg &msg, const QByteArray &head);
    // The signal that serves requests of kind; null for a kind no request has.
    static RequestSignal SignalFor(int kind);
    // The log text of note for line.
    static QString Record(Note note, const QString &line);

    // The signal that msg goes to, or null.
    RequestSignal request = nullptr;
    // Its sender is answered "Er: Undefined Command".
    bool refused = false;
    Note note = Note::None;

private:
    // The route of msg, parsed as type.
    static StarsDispatch Route(const SMsg &msg, int type);
    static StarsDispatch Overlong();
};
