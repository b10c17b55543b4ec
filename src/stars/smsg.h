#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>

// One request on its way through the program: parsed from a Stars line, or made up by the
// program for its own controller work (position polls, speed-table reads, operator commands).
class SMsg
{
public:
    // Request kinds; 0 to 15 are the Stars command words, in the order of the request table.
    enum Kind {
        IsBusy = 0,
        GetValue,
        SetValue,
        SetValueREL,
        GetSpeedSelected,
        SpeedHigh,
        SpeedMiddle,
        SpeedLow,
        Stop,
        Remote,
        StopEmergency,
        Standby,
        SyncRun,
        SetHighSpeed,
        SetMiddleSpeed,
        SetLowSpeed,
        PositionPoll = 16,
        InitialRead = 17,
        NoCommand = 18,
        // A status read that the controller link makes by itself, of a moving axis or at start.
        StatusPoll = 19
    };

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

    int Parse(const QString &line);

    // The request kind of a command word: exact, case-sensitive; NoCommand when unknown.
    static int KindOf(const QString &command);
};

Q_DECLARE_METATYPE(SMsg)
