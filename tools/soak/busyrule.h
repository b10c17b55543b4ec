#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <map>

// Checks the busy events of every channel against the rule that clients build on: each
// "_ChangedIsBusy 1" is followed by exactly one end, "_ChangedIsBusy 0" or the move's error
// answer, before the channel's next "_ChangedIsBusy 1", and after that end by at most one
// position event. It takes the events in the order one node received them, and each error
// answer from the node that sent the move, placed among those events by the number of the
// channel's events that node had seen since the move's "_ChangedIsBusy 1". A move is judged
// a few seconds after it ended, so that an error answer still on its way to another node is
// counted where it belongs. Moves around a lost Stars connection are not judged: what was lost
// with it cannot be told from a breach.
class BusyRule
{
public:
    enum class Kind {
        BusyAgain,        // a busy 1 while the channel's move had not ended
        EndWithoutMove,   // a busy 0 or an error answer with no move under way
        PositionAfterEnd, // more than the one final position after the end
    };
    static constexpr int kKinds = 3;

    struct Breach
    {
        Kind kind;
        QString channel;
        qint64 at = 0; // ms, the clock of the caller
        QString what;
        QStringList context;
    };

    // Breaches whose details are shown; all are counted.
    static constexpr int kKeptBreaches = 20;
    // How long after its end a move is judged, in the caller's ms.
    static constexpr qint64 kSettleMs = 3000;

    // An event line as the observing node received it ("Quorvant.Theta>System _ChangedIsBusy 1");
    // false for a line that is no event of a channel.
    bool event(qint64 at, const QString &line);
    // The node that sent a move saw its "_ChangedIsBusy 1" on the channel; the number returned
    // names the move in moveFailed(). The observing node claims right after passing the event
    // on; another node's claim goes to the channel's open move if nobody has claimed it, or
    // else to the next busy 1 the observer sees.
    int claim(qint64 at, const QString &channel, const QString &node, bool observer);
    // The error answer (line) that ended the claimed move reached its node after `after` events
    // of the channel following the move's busy 1; -1 when that is not known.
    void moveFailed(qint64 at, int claimId, int after, const QString &line);
    // Requests and answers, shown beside the events of a breach; an empty channel stands for
    // the node itself.
    void note(qint64 at, const QString &channel, const QString &text);
    // Lines may be lost from now on, until lossEnded(): the moves under way, those still to be
    // judged and those that start meanwhile are not judged.
    void lossBegan(qint64 at, const QString &why);
    void lossEnded(qint64 at);
    // Judges everything still open; moves under way count as not ended, not as breaches.
    void finish(qint64 at);

    int breachCount() const { return total; }
    int breachCount(Kind kind) const { return byKind[int(kind)]; }
    // The first breaches in time, at most kKeptBreaches, each kind among them as far as it
    // goes: a kind that is frequent does not hide the first of a rarer one.
    QList<Breach> breaches() const;
    // When each breach happened, all of them.
    const QList<qint64> &breachTimes() const { return times; }
    int movesJudged() const { return judged; }
    int movesNotJudged() const { return exempted; }
    const QStringList &losses() const { return lossReasons; }
    static QString describe(Kind kind);

private:
    enum class Type { BusyOn, BusyOff, Position, Failure, Note };
    struct Item
    {
        qint64 seq = 0;
        qint64 at = 0;
        Type type = Type::Note;
        QString text;
    };
    struct Event
    {
        Type type = Type::Position;
        qint64 at = 0;
    };
    struct Failure
    {
        qint64 at = 0;
        int after = -1; // events of the move before it
        qint64 seq = 0;
        QString line;
    };
    // A channel's events from one busy 1 to the next; the first one of a run has none.
    struct Segment
    {
        bool started = false; // by a busy 1 (else: the idle state at the start)
        qint64 startAt = 0;
        qint64 startSeq = 0;
        QList<Event> events; // the channel's events after the busy 1, in order
        QList<Failure> failures;
        QString owner; // the node that claimed it
        int claimId = -1;
        bool closedByBusy = false;
        qint64 closedAt = -1;
        qint64 closedSeq = 0;
        bool exempt = false;
    };
    struct Channel
    {
        std::deque<Segment> segments; // oldest first; the last one is open
        std::deque<Item> history;     // the latest items, for the context of a breach
    };
    struct Claim
    {
        QString channel;
        QString node;
        qint64 segmentStart = -1; // startSeq of its segment; -1 while its busy 1 is still to come
        QList<Failure> failures;  // that came before the busy 1 did
    };

    Channel &channel(const QString &name);
    void remember(Channel &ch, Type type, qint64 at, const QString &text);
    Segment *segmentOf(Channel &ch, qint64 startSeq);
    void bindWaiting(const QString &name, Segment &segment);
    void settle(qint64 now, bool all);
    void judge(const QString &name, Channel &ch, const Segment &segment);
    void record(Kind kind, const QString &name, const Channel &ch, const Segment &segment,
                qint64 at, const QString &what);
    QStringList contextOf(const Channel &ch, const Segment &segment) const;

    std::map<QString, Channel> channels;
    std::deque<Item> nodeHistory;
    QHash<int, Claim> claims;
    int nextClaim = 0;
    qint64 seq = 0;
    bool inLoss = false;
    QStringList lossReasons;
    int total = 0;
    int byKind[kKinds] = {};
    int judged = 0;
    int exempted = 0;
    QList<Breach> kept[kKinds]; // the first of each kind
    QList<qint64> times;
};
