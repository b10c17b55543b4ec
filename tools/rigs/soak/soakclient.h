#pragma once

#include "busyrule.h"
#include "soaktypes.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>

class StarsLineClient;

// One client node of a soak run: sends requests to the program and places every line that
// comes back, as the answer to a request, or as the start or end of a move. It keeps at most
// one unanswered request per command word, so that each answer has exactly one request it
// can belong to. It checks the busy events it receives against the busy-event rule on its
// own, with its own error answers among them; an observer sends nothing and only checks.
class SoakClient : public QObject
{
    Q_OBJECT

public:
    SoakClient(const QString &node, const QStringList &keys, Soak::Tally &tally,
               const QElapsedTimer &clock, bool observer, QObject *parent = nullptr);

    QString node() const { return nodeName; }
    bool isObserver() const { return observer; }
    BusyRule &rule() { return checker; }
    const BusyRule &rule() const { return checker; }
    // A fresh connection to the Stars server stand-in.
    void join(quint16 port);
    bool isAdmitted() const;

    bool isPending(const QString &word) const { return pending.contains(word); }
    bool hasPending() const { return !pending.isEmpty() || !collected.isEmpty(); }
    bool hasPendingMoves() const;
    void send(Soak::Request request);
    // A move sent while a Standby collects: it gets no answer of its own, the SyncRun answers it.
    void sendCollected(Soak::Request request);
    // While the program is away, the stand-in refuses every request in turn; otherwise a
    // refusal that no barrier Stop waits for means a loss that the run did not cause.
    void expectRefusals(bool expect) { refusalsExpected = expect; }

    // An open move or a move request of this node holds the axis.
    bool holdsAxis(int axis) const;
    bool hasOpenMove(const QString &word) const;
    bool hasContestedMove(const QString &word) const;
    bool hasOpenGroup() const;
    bool isQuiet() const { return pending.isEmpty() && collected.isEmpty() && moves.isEmpty(); }
    int openMoves() const { return int(moves.size()); }
    QList<int> movingAxes() const;
    // The open moves that should have had their busy 0 by now: those that failed, and those
    // started before `before`.
    QStringList movesOwedAnEnd(qint64 before) const;

    // After a lost Stars connection (or the program's restart): what was waiting is given up,
    // and answers to it that still come are expected until settled.
    void giveUpAsLost(bool restart);
    void setSettled() { settling = false; }
    // At the end of the run: what is still waiting is counted as never answered or ended.
    void finish();

signals:
    void admitted();
    void refused(const QString &reason);
    void disconnected();
    void answered(const Soak::Request &request, const QString &text);
    // The stand-in refused a line that no request was waiting to be refused.
    void standInRefusal(const QString &line);
    void position(int axis, qint64 value);
    void busyEvent(int axis, bool busy);

private:
    // A move of this node that ended with busy 0, for an error answer that comes after it.
    struct Ended
    {
        QString word;
        int axis = 0;
        int claim = -1;
    };

    void handleLine(const QString &line);
    void handleEvent(const QString &from, const QString &text, const QString &line);
    void handleStandIn(const QString &text, const QString &line);
    void handleAnswer(const QString &word, int axis, const QString &text, const QString &line);
    void startMove(const Soak::Request &request, const QString &text);
    void endMove(int axis);
    void failMoves(const QString &word, const QString &line);
    int pickFailedMove(const QString &word) const;
    int claimMove(int axis);
    void unplaced(const QString &line);
    qint64 now() const { return clock.elapsed(); }

    QString nodeName;
    QStringList keys;
    Soak::Tally &tally;
    const QElapsedTimer &clock;
    bool observer;
    BusyRule checker;
    QPointer<StarsLineClient> line;
    QMap<QString, Soak::Request> pending; // by command word
    QList<Soak::Request> collected;
    QList<Soak::Move> moves; // oldest first
    QList<Ended> ended;      // the latest, newest last
    // Right after "@SyncRun Ok:", busy events name the members of the run: the collected
    // axes in order, or, when a lost connection left the collection unknown, whatever axes
    // come before the events of later requests.
    bool groupStarting = false;
    bool groupKnown = false;
    QList<int> groupAxes;
    // Members whose axis was still busy in this node's earlier move when the run came: the
    // program announces each when that move has ended, if the run is still on.
    QList<int> groupLater;
    bool settling = false;
    bool refusalsExpected = false;
    // The axis whose busy 1 was the line received last, and the one before the current line:
    // a single move's busy 1 comes right before its answer, so that an axis announced moving
    // for another reason is never taken for this node's move.
    int lastBusyOn = -1;
    int busyBefore = -1;
    // Events of each axis received so far, to tell whether a move has had any.
    int axisEvents[Soak::kAxisCount] = {};
};
