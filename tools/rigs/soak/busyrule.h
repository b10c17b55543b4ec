#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <limits>
#include <map>

// Checks the busy events of every channel, as one node received them, against the rule that
// clients build on: each "_ChangedIsBusy 1" is followed by exactly one "_ChangedIsBusy 0" before
// the channel's next "_ChangedIsBusy 1", and after that by at most one position event. An error
// answer does not end a move: the node's own failed move gets its error answer first and its
// busy 0 after it. Every node has a checker of its own, fed in the order the node received its
// lines, events and its own answers alike, so that each error answer has an exact place. A move
// is judged a few seconds after the next busy 1 of its channel, so that a breach shows the lines
// after it too. Around a loss (a lost Stars connection, the program restarted) only the lines
// that came before it are judged: what was lost with it cannot be told from a breach.
class BusyRule
{
public:
    enum class Kind {
        BusyAgain,        // a busy 1 while the channel's move had not ended
        EndWithoutMove,   // a busy 0 with no move under way
        PositionAfterEnd, // more than the one final position after the end
        ErrorAfterEnd,    // a move's error answer after its busy 0
    };
    static constexpr int kKinds = 4;

    struct Breach
    {
        Kind kind;
        QString node;
        QString channel;
        qint64 at = 0; // ms, the clock of the caller
        QString what;
        QStringList context;
    };

    // Breaches whose details are shown by default; all are counted.
    static constexpr int kKeptBreaches = 20;
    // How long after the next busy 1 of its channel a move is judged, in the caller's ms.
    static constexpr qint64 kSettleMs = 3000;

    explicit BusyRule(const QString &node = QString());
    const QString &node() const { return nodeName; }

    // An event line as the node received it ("Quorvant.Theta>System _ChangedIsBusy 1"); false
    // for a line that is no event of a channel.
    bool event(qint64 at, const QString &line);
    // The node's own move, whose busy 1 on the channel is the line it received last; the
    // number returned names the move in moveFailed(), -1 when the channel has no move open.
    int claim(qint64 at, const QString &channel);
    // The node received the error answer (line) of the claimed move now.
    void moveFailed(qint64 at, int claimId, const QString &line);
    // Requests and answers, shown beside the events of a breach; an empty channel stands for
    // the node itself.
    void note(qint64 at, const QString &channel, const QString &text);
    // Lines may be lost from now on, until lossEnded(): of the move open on each channel only
    // the lines before are judged, and moves that start meanwhile not at all. A move whose busy
    // 0 came before the loss counts as judged.
    void lossBegan(qint64 at, const QString &why);
    void lossEnded(qint64 at);
    // Judges everything still open; a move under way counts as never ended, not as a breach.
    void finish(qint64 at);

    // Moves that will be judged and have not had their busy 0 yet.
    int movesUnderWay() const;
    int breachCount() const { return total; }
    int breachCount(Kind kind) const { return byKind[int(kind)]; }
    // The first breaches in time, at most `most`, each kind among them as far as it goes: a
    // kind that is frequent does not hide the first of a rarer one.
    QList<Breach> breaches(int most = kKeptBreaches) const;
    // When each breach happened, all of them.
    const QList<qint64> &breachTimes() const { return times; }
    int movesJudged() const { return judged; }
    int movesNotJudged() const { return exempted; }
    // Moves judged at the end that still had no busy 0.
    int movesNeverEnded() const { return neverEnded; }
    const QStringList &losses() const { return lossReasons; }
    static QString describe(Kind kind);

private:
    enum class Type { BusyOn, BusyOff, Position, Failure, Note };
    static constexpr int kWhole = std::numeric_limits<int>::max();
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
        int after = 0; // events of the move before it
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
        int claimId = -1;
        bool closedByBusy = false;
        qint64 closedAt = -1;
        qint64 closedSeq = 0;
        // Its events and error answers that came before a loss; the rest is not judged.
        int judgedEvents = kWhole;
        int judgedFailures = kWhole;
        bool whole() const { return judgedEvents == kWhole; }
    };
    struct Channel
    {
        std::deque<Segment> segments; // oldest first; the last one is open
        std::deque<Item> history;     // the latest items, for the context of a breach
    };
    struct Claim
    {
        QString channel;
        qint64 segmentStart = 0; // startSeq of its segment
    };
    // A claimed move already judged, for an error answer that comes later still.
    struct Judged
    {
        QString channel;
        qint64 startAt = 0;
        qint64 endedAt = -1; // its busy 0; -1 when it had none
        bool partly = false; // a loss cut it short
    };

    Channel &channel(const QString &name);
    void remember(Channel &ch, Type type, qint64 at, const QString &text);
    Segment *segmentOf(Channel &ch, qint64 startSeq);
    void settle(qint64 now, bool all);
    void judge(const QString &name, Channel &ch, const Segment &segment, bool atEnd);
    void keepJudged(int claimId, const Judged &judged);
    void record(Kind kind, const QString &name, const QStringList &context, qint64 at,
                const QString &what);
    QStringList contextOf(const Channel &ch, qint64 fromSeq, qint64 toSeq) const;

    QString nodeName;
    std::map<QString, Channel> channels;
    std::deque<Item> nodeHistory;
    QHash<int, Claim> claims;
    QHash<int, Judged> judgedClaims;
    std::deque<int> judgedOrder;
    int nextClaim = 0;
    qint64 seq = 0;
    bool inLoss = false;
    QStringList lossReasons;
    int total = 0;
    int byKind[kKinds] = {};
    int judged = 0;
    int exempted = 0;
    int neverEnded = 0;
    QList<Breach> kept[kKinds]; // the first of each kind
    QList<qint64> times;
};
