#pragma once

#include "stars/requestwords.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>

// One request on its way through the program: parsed from a Stars line, or made up by the
// program for its own controller work (position polls, speed-table reads, operator commands).
class SMsg
{
public:
    // Request kinds; 0 to 15 are the Stars command words, in the order of the request table.
#define QUORVANT_REQUEST_KIND(word, signal, slot) word,
    enum Kind {
        QUORVANT_FOR_EACH_REQUEST(QUORVANT_REQUEST_KIND)
        PositionPoll = 16,
        InitialRead = 17,
        NoCommand = 18,
        // A status read that the controller link makes by itself, of a moving axis or at start.
        StatusPoll = 19
    };
#undef QUORVANT_REQUEST_KIND

    // What sort of line Parse saw.
    enum MsgType { Request = 0, Event = 1, Unrecognised = 2 };

    QString sender;
    QString senderNode;
    QString senderSub;
    QString receiver;
    QString receiverNode;
    QString channel;
    QString command;
    QString paramText;
    QStringList params;
    int msgType = Unrecognised;
    int kind = NoCommand;
    // sender and receiver as the line carried them, byte for byte: an answer goes back under
    // them, so that a client whose name is not UTF-8, or not ASCII, still gets it. Empty in a
    // record parsed from text or made by the program.
    QByteArray senderBytes;
    QByteArray receiverBytes;

    int Parse(const QString &line);
    // Parse of a line as the Stars server delivered it: read as UTF-8, with the bytes of the
    // two addresses kept.
    int Parse(const QByteArray &line);

    // The addresses of an answer to this request, for the wire: the bytes the line carried,
    // or for a record without them, the text in Latin-1, as the program writes its own names.
    QByteArray SenderAddress() const;
    QByteArray ReceiverAddress() const;

    // The request kind of a command word: exact, case-sensitive; NoCommand when unknown.
    static int KindOf(const QString &command);

    // A read that the controller link makes by itself (a poll, a status or table read): nobody
    // waits for its answer, and its failure is told to nobody.
    bool IsLinkRead() const
    {
        return kind == PositionPoll || kind == InitialRead || kind == StatusPoll;
    }
};

Q_DECLARE_METATYPE(SMsg)
