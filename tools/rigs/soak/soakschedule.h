#pragma once

#include "restartcheck.h"
#include "soaktypes.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <memory>

class SoakClient;
struct SoakState;
class SoakTraffic;
class WatchedProcess;

// The restarts of a soak run: the simulator killed every couple of minutes and started again,
// each time switching between answering at once and at a real controller's pace, and the ends
// of the moves it cut off checked; the stand-in killed once; and the program stopped once while
// axes move and started again in the same folder, with what it found moving checked by a
// RestartCheck. It keeps a record of each life of the simulator, and counts the restarts that
// the program came back from.
class SoakSchedule : public QObject
{
    Q_OBJECT

public:
    // How long a killed program stays down before it is started again.
    static constexpr std::chrono::milliseconds kDownTime{1500};

    // One simulator process from its start to its end, and what the run did meanwhile.
    struct SimulatorLife
    {
        qint64 from = 0; // ms on the run's clock
        int latencyMs = 0;
        int sentBefore = 0;
        int movesBefore = 0;
        int controllerLossesBefore = 0;
        // After a kill: the nodes' moves open then, and those still without busy 0 once the
        // program had read every axis again (-1 while not known).
        qint64 killedAt = -1;
        int openAtKill = 0;
        int owedAnEnd = -1;
        QString unchecked; // why that was not found out
    };
    // The restarts of one of the programs, and those that the program came back from.
    struct Restarts
    {
        int made = 0;
        int survived = 0;
    };

    SoakSchedule(SoakState &run, SoakTraffic &traffic, WatchedProcess *simulator,
                 WatchedProcess *standIn, WatchedProcess *program, QObject *parent = nullptr);

    // Sets the restarts' times for a run of this length, from now on.
    void start(std::chrono::milliseconds duration);
    // When the resident size that the end is compared with should be taken, from the start.
    std::chrono::milliseconds baselineAt() const { return baseline; }

    // A simulator is about to be started, answering after this latency.
    void simulatorStarting(int latencyMs);
    int simulatorLatency() const { return latencyMs; }
    // The simulator answered a status read of the axis by the program.
    void statusAnswered(int axis, bool moving);

    bool controllerLossPlanned() const { return plannedControllerLoss; }
    bool starsLossPlanned() const { return plannedStarsLoss; }
    // The program is seen back after a loss: a planned one has been survived.
    void controllerBack();
    void starsBack();
    // A Stars connection was lost: the moves given up with it cannot be checked.
    void onStarsLost();

    // The program's restart, from the long moves sent before it until the new program serves.
    bool isUnderWay() const
    {
        return restartStage != Restart::None && restartStage != Restart::Back;
    }
    bool isProgramStarting() const { return restartStage == Restart::Starting; }
    bool isProgramBack() const { return restartStage == Restart::Back && ofProgram.made > 0; }
    void programAdmitted();
    void answered(SoakClient *client, const Soak::Request &request, const QString &text);
    void busyEvent(SoakClient *client, int axis, bool busy);

    const QList<SimulatorLife> &lives() const { return simulatorLives; }
    const Restarts &simulatorRestarts() const { return ofSimulator; }
    const Restarts &standInRestarts() const { return ofStandIn; }
    const Restarts &programRestarts() const { return ofProgram; }
    // Null until the program has been restarted.
    const RestartCheck *programRestart() const { return restart.get(); }

signals:
    // The simulator or the stand-in is to be started again on its port.
    void simulatorDue(int latencyMs);
    void standInDue();
    // The run cut the Stars connections, as a loss it did not cause would.
    void starsLost(const QString &why);
    // The program could not be started again.
    void programNotStarted();

private:
    // The program's restart: long moves sent and the last answers awaited, the program gone,
    // started again, and back with its found moves checked.
    enum class Restart { None, Preparing, Down, Starting, Back };

    void setRestartStage(Restart stage);
    // The barrier after a loss, a helper's restart or the checks after the simulator's are
    // under way.
    bool isRecovering() const;

    void killSimulator();
    void killStandIn();
    void restartProgram();
    void sendLongMove(SoakClient *client, const QString &word);
    void stopProgramWhenAnswered(qint64 deadline);
    void stopProgram();
    void startProgramAgain();
    void tryBusyCheck(SoakClient *client);
    void onBusyChecked(SoakClient *client, const Soak::Request &request, const QString &text);
    void sendFence(SoakClient *client);
    void onFence(SoakClient *client, const QString &text);

    SoakState &run;
    SoakTraffic &traffic;
    WatchedProcess *simulator;
    WatchedProcess *standIn;
    WatchedProcess *program;
    std::chrono::milliseconds baseline{0};

    // Set from a planned kill until the program is seen back.
    bool plannedControllerLoss = false;
    bool plannedStarsLoss = false;

    QList<SimulatorLife> simulatorLives;
    int latencyMs = 0;
    // After the simulator's restart, the axes whose status it has answered, until all have
    // been read; then the nodes whose fence is still to be answered.
    bool awaitingReads = false;
    QSet<int> readAgain;
    QSet<SoakClient *> fencing;
    qint64 killedAt = -1;
    int openAtKill = 0;

    Restart restartStage = Restart::None;
    std::unique_ptr<RestartCheck> restart;
    QSet<int> longMoveAxes; // answered Ok while the restart prepared
    bool busyCheckInFlight = false;
    int busyChecksSent = 0;

    Restarts ofSimulator;
    Restarts ofStandIn;
    Restarts ofProgram;
};
