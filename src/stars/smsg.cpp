#include "stars/smsg.h"

#include "link/textwords.h"

namespace {

struct RequestEntry
{
    const char *name;
    int kind;
};

// Codes 16 and 17 have empty names, so no command word can ever match them;
// 18 ends the table and is the result for a word that is not in it.
#define QUORVANT_REQUEST_ENTRY(word, signal, slot) {#word, SMsg::word},
const RequestEntry requestTable[] = {
    QUORVANT_FOR_EACH_REQUEST(QUORVANT_REQUEST_ENTRY)
    {"", SMsg::PositionPoll},
    {"", SMsg::InitialRead},
    {"", SMsg::NoCommand},
};
#undef QUORVANT_REQUEST_ENTRY
static_assert(SMsg::SetLowSpeed == 15 && SMsg::PositionPoll == 16,
              "the sixteen request words come first, in the order of their kinds");

const int registered = qRegisterMetaType<SMsg>("SMsg");

} // namespace

int SMsg::KindOf(const QString &command)
{
    for (const RequestEntry &entry : requestTable) {
        if (entry.kind == NoCommand)
            break;
        if (*entry.name && command == QLatin1String(entry.name))
            return entry.kind;
    }
    return NoCommand;
}

int SMsg::Parse(const QString &line)
{
    Q_UNUSED(registered);
    sender.clear();
    senderNode.clear();
    senderSub.clear();
    receiver.clear();
    receiverNode.clear();
    channel.clear();
    command.clear();
    paramText.clear();
    params.clear();
    senderBytes.clear();
    receiverBytes.clear();

    // The Stars client hands over lines it has simplified already; those are not copied again.
    const QString text = TextWords::Simplified(line);

    const qsizetype gt = text.indexOf(QLatin1Char('>'));
    if (gt < 0) {
        msgType = Unrecognised;
        paramText = text;
        return msgType;
    }

    sender = text.left(gt);
    const qsizetype senderDot = sender.indexOf(QLatin1Char('.'));
    if (senderDot >= 0) {
        senderNode = sender.left(senderDot);
        senderSub = sender.mid(senderDot + 1);
    } else {
        senderNode = sender;
    }

    const qsizetype space = text.indexOf(QLatin1Char(' '));
    if (space < 0) {
        msgType = Unrecognised;
        paramText = text.mid(gt + 1);
        return msgType;
    }

    // A space before the ">" gives a negative length: the receiver then runs to the end.
    const qsizetype receiverLength = space - (gt + 1);
    receiver = receiverLength < 0 ? text.mid(gt + 1) : text.mid(gt + 1, receiverLength);

    const qsizetype dot = text.indexOf(QLatin1Char('.'), gt + 1);
    if (dot >= 0 && dot < space) {
        receiverNode = text.mid(gt + 1, dot - (gt + 1));
        channel = text.mid(dot + 1, space - (dot + 1));
    } else {
        receiverNode = receiver;
    }

    msgType = (space + 1 < text.size() && text.at(space + 1) == QLatin1Char('_')) ? Event : Request;

    const qsizetype next = text.indexOf(QLatin1Char(' '), space + 1);
    if (next < 0) {
        command = text.mid(space + 1);
        kind = KindOf(command);
        if (!channel.isEmpty()) {
            paramText = channel;
            params = QStringList{channel};
        }
    } else {
        command = text.mid(space + 1, next - (space + 1));
        kind = KindOf(command);
        // The text is simplified, so its words are separated by single blanks.
        const QStringView rest = QStringView(text).sliced(next + 1);
        if (!channel.isEmpty()) {
            // The channel stands for the parameter text, which is then never copied.
            params.append(channel);
            paramText = channel;
        } else {
            paramText = rest.toString();
        }
        TextWords::Append(params, rest);
    }
    return msgType;
}

int SMsg::Parse(const QByteArray &line)
{
    const QByteArray bytes = line.simplified();
    const QString text = QString::fromUtf8(bytes);
    Parse(text);

    const qsizetype gt = bytes.indexOf('>');
    if (gt < 0)
        return msgType;
    // Every ASCII byte reads as the one character it is, so the first ">" and the first blank
    // of the bytes are those of the text, and the addresses are the bytes between them.
    senderBytes = bytes.left(gt);
    const qsizetype space = bytes.indexOf(' ');
    if (space >= 0) {
        const qsizetype receiverLength = space - (gt + 1);
        receiverBytes = receiverLength < 0 ? bytes.mid(gt + 1) : bytes.mid(gt + 1, receiverLength);
    }
    // Unless the text holds white space outside ASCII, which the text reading takes for a blank
    // and the server does not: the sender still ends at the same ">", but the receiver may end
    // elsewhere, and is then the one the request was read with, in UTF-8.
    if (!TextWords::IsSimplified(text) && QString::fromUtf8(receiverBytes) != receiver)
        receiverBytes = receiver.toUtf8();
    return msgType;
}

QByteArray SMsg::SenderAddress() const
{
    return senderBytes.isEmpty() ? sender.toLatin1() : senderBytes;
}

QByteArray SMsg::ReceiverAddress() const
{
    return receiverBytes.isEmpty() ? receiver.toLatin1() : receiverBytes;
}
