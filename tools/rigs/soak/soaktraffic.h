#pragma once

#include "soaktypes.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class RestartCheck;
class SoakClient;
struct SoakState;
class QTimer;

// The requests of a soak run's two client nodes: each sends one at random every few tens of
// milliseconds (queries, moves, speeds, stops, Remote, a standby run now and then), within the
// rules that keep every answer and every end of a move placeable. After a lost connection it
// holds the traffic back until every node's Stop to the whole controller has been answered,
// so that the traffic starts again from a known state.
class SoakTraffic : public QObject
{
    Q_OBJECT

public:
    explicit SoakTraffic(SoakState &run, QObject *parent = nullptr);

    // A number from 0 to bound - 1, at random; the restarts pick their axes with it too.
    static int roll(int bound);

    void start();
    void stop();
    // While the program's restart prepares, the nodes send nothing at random.
    void setPaused(bool paused) { this->paused = paused; }
    // From the program's restart on, the axes that it follows are left alone.
    void leaveAlone(const RestartCheck *check) { restart = check; }

    // The barrier after a loss is under way.
    bool isSettling() const { return barrier; }
    // A standby run is under way, or was when a connection was lost.
    bool isCollecting() const { return phase != Phase::Idle; }
    bool isCollectionUnknown() const { return phaseUnknown; }
    // The observer's latest position event of the axis.
    qint64 position(int axis) const { return lastPosition[axis]; }
    void setPosition(int axis, qint64 value) { lastPosition[axis] = value; }
    // A move of the axis, that keeps it moving back and forth around 0.
    Soak::Request moveRequest(const QString &word, int axis) const;

    void beginBarrier();
    void admitted(SoakClient *client);
    void answered(SoakClient *client, const Soak::Request &request, const QString &text);
    // Lines to `only` (to every node when null) may have been lost.
    void starsLost(const QString &why, SoakClient *only = nullptr);

signals:
    // The barrier is over: every node that sends has had its Stop answered Ok:, and the
    // observer is admitted.
    void barrierDone();

private:
    // The one standby collection of the controller, run by one client at a time.
    enum class Phase { Idle, AwaitStandby, Collecting, AwaitSyncRun };

    void tick(SoakClient *client);
    void sendQuery(SoakClient *client);
    void sendMove(SoakClient *client);
    void sendSpeed(SoakClient *client, bool write);
    void sendStop(SoakClient *client);
    void send(SoakClient *client, const QString &word, int axis, const QString &args = QString(),
              int value = 0);
    SoakClient *other(SoakClient *client) const;
    // A move of any node's would disturb the axis that the program's restart follows.
    bool restartHolds(int axis) const;

    void startStandby(SoakClient *client);
    void collectMoves(bool atLeastOne);
    void onPhaseAnswer(const Soak::Request &request, const QString &text);

    void tryBarrierStop(SoakClient *client);
    void checkBarrierDone();

    SoakState &run;
    QList<QTimer *> tickers; // one a client
    bool paused = false;
    const RestartCheck *restart = nullptr;

    bool barrier = false;
    int barrierRound = 0;
    QSet<SoakClient *> settled;

    Phase phase = Phase::Idle;
    SoakClient *owner = nullptr;
    // A lost connection left the controller's standby collection in a state nobody knows.
    bool phaseUnknown = false;

    qint64 lastPosition[Soak::kAxisCount] = {};
};
