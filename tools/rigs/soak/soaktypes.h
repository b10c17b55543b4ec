#pragma once

#include <QString>
#include <QStringList>

// Names and records shared by the soak run and its client nodes.
namespace Soak {

inline const QString kNode = QStringLiteral("Quorvant");
constexpr int kAxisCount = 33;

// Channel "A7" is controller axis 7.
inline QString channelOf(int axis)
{
    return QStringLiteral("A%1").arg(axis);
}

// "Quorvant.A7", the address of axis 7 and the sender of its events.
inline QString addressOf(int axis)
{
    return kNode + u'.' + channelOf(axis);
}

// -1 for a name that is no configured channel.
inline int axisOf(const QString &channel)
{
    bool ok = false;
    const int axis = channel.startsWith(u'A') ? channel.mid(1).toInt(&ok) : -1;
    return ok && axis >= 0 && axis < kAxisCount && channel == channelOf(axis) ? axis : -1;
}

inline bool isMoveWord(const QString &word)
{
    return word == QLatin1String("SetValue") || word == QLatin1String("SetValueREL");
}

// One request line sent by a client node.
struct Request
{
    QString word;
    int axis = -1;          // the channel's axis; -1 for a request to the node itself
    QString args;
    int value = 0;          // a move's target or distance
    qint64 sentAt = 0;      // ms into the run
    bool linksUp = false;   // the program, the controller and the Stars server were all up
    bool barrier = false;   // a Stop to the node that settles everything after a loss
    int round = 0;          // which of those settlements it belongs to
    bool recovery = false;  // a Standby or SyncRun sent without knowing what is collected
    bool contested = false; // a move for an axis that one of the node's own moves holds
    bool longMove = false;  // a move sent to last beyond the program's restart
    bool fence = false;     // an IsBusy sent once the program has read every axis again
    bool busyCheck = false; // a SetValue to an axis announced moving after a program restart
    bool endedMeanwhile = false; // that axis's busy 0 came before the answer
    QString line;
};

// One axis in motion, from its "_ChangedIsBusy 1" to its "_ChangedIsBusy 0".
struct Move
{
    QString word; // SetValue, SetValueREL, or SyncRun for a member of a synchronised run
    int axis = 0;
    qint64 startedAt = 0;
    bool contested = false;
    int claim = -1;         // the move as the busy-event checker knows it
    int eventsAtStart = -1; // the axis's events this node had seen up to its busy 1; -1 unknown
    bool failed = false;    // its error answer came; it still waits for its busy 0
};

// What a run counts. Every request ends as exactly one of: answered, answered with an error,
// lost with a Stars connection or the program's restart, or, when the run ends, never
// answered. Every move ends as one of: ended by busy 0, lost with a Stars connection, cut off
// by the program's restart, or never ended.
struct Tally
{
    int sent = 0;
    int sentWhileDown = 0;
    int answered = 0;
    int answeredWithError = 0;
    int refusedByStandIn = 0; // part of answeredWithError
    int lost = 0;
    int neverAnsweredUp = 0;   // sent while both links were up: a fault
    int neverAnsweredDown = 0; // sent while a link was down

    int movesStarted = 0;
    int movesEnded = 0;  // by _ChangedIsBusy 0, failed or not
    int movesFailed = 0; // that got an error answer, wherever they ended
    int movesLost = 0;   // open when a Stars connection was lost
    int movesCut = 0;    // open when the run restarted the program
    int movesNeverEnded = 0;
    int movesWithoutBusyEvent = 0;

    int standbyRuns = 0;
    int standbyRefused = 0;
    int positions = 0;
    // Answers that came after their requests had been given up as lost with a connection.
    int lateLines = 0;
    // Lines that belong to no request and no move: a fault of the program or of this driver.
    int unplaced = 0;
    QStringList samples;

    void note(const QString &what)
    {
        if (samples.size() < 30)
            samples << what;
    }
};

} // namespace Soak
