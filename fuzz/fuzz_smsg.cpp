// SMsg::Parse on any text, and on the same bytes as the Stars client gets them: the record it
// fills must stay consistent with itself.
#include "fuzzsupport.h"
#include "stars/smsg.h"

#include <cstdint>

using Fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString line =
        QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    SMsg msg;
    msg.kind = -1; // not a kind: shows whether Parse set one
    const int type = msg.Parse(line);
    Check(type == msg.msgType, "Parse returned another type than it stored");
    Check(type == SMsg::Request || type == SMsg::Event || type == SMsg::Unrecognised,
          "message type out of range");

    if (type == SMsg::Unrecognised) {
        Check(msg.kind == -1, "an unrecognised line changed the kind");
        Check(msg.command.isEmpty() && msg.params.isEmpty(), "an unrecognised line has a command");
    } else {
        Check((msg.kind >= SMsg::IsBusy && msg.kind <= SMsg::SetLowSpeed)
                  || msg.kind == SMsg::NoCommand,
              "the parser produced a kind of the program's own");
        Check(msg.kind == SMsg::KindOf(msg.command), "kind and command word disagree");
        Check(!msg.sender.contains(QLatin1Char('>')), "the sender holds the separator");
        Check(msg.channel.isEmpty()
                  || (msg.params.value(0) == msg.channel && msg.paramText == msg.channel),
              "the channel is not the first parameter");
        Check((type == SMsg::Event) == msg.command.startsWith(QLatin1Char('_')),
              "event and command word disagree");
    }

    // The client reuses one record line after line: a second parse must give the same record.
    SMsg again = msg;
    Check(again.Parse(line) == type, "a second parse gave another type");
    Check(again.sender == msg.sender && again.receiver == msg.receiver
              && again.channel == msg.channel && again.command == msg.command
              && again.paramText == msg.paramText && again.params == msg.params
              && again.kind == msg.kind,
          "a second parse gave another record");

    // From the bytes: the same record, and the addresses kept as bytes where it has them.
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    SMsg wire;
    wire.kind = -1;
    Check(wire.Parse(bytes) == type, "the bytes gave another type than their text");
    Check(wire.sender == msg.sender && wire.receiver == msg.receiver
              && wire.channel == msg.channel && wire.command == msg.command
              && wire.params == msg.params && wire.kind == msg.kind,
          "the bytes gave another record than their text");
    Check(!wire.senderBytes.contains('>'), "the sender's bytes hold the separator");
    Check(!wire.senderBytes.isEmpty() || wire.sender.isEmpty(), "a sender without its bytes");
    Check(wire.receiverBytes.isEmpty() == wire.receiver.isEmpty(),
          "the receiver and its bytes disagree");
    return 0;
}
