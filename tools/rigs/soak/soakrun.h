#pragma once

#include "restartcheck.h"
#include "soakstate.h"
#include "soaktypes.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

class WatchedProcess;
class SoakClient;
class SoakTraffic;
class QTextStream;
class QTimer;

// A soak run: the program between the controller simulator and the Stars server stand-in,
// each a process of its own on loopback, two client nodes sending requests at random and a
// third that only watches, the simulator killed and restarted every couple of minutes, each
// time switching between answering at once and at a real controller's pace, the stand-in
// once, and the program itself once while axes move. At the end it prints what became of
// every request and every move, the breaches of the busy-event rule on each node, what the
// program's restart showed, and the program's resident size.
class SoakRun : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString quorvant;
        QString ariesSim;
        QString starsServer;
        std::chrono::milliseconds duration{std::chrono::minutes(10)};
        bool keepFolder = false;
    };

    explicit SoakRun(const Settings &settings, QObject *parent = nullptr);
    ~SoakRun() override;

    void start();

signals:
    // 0 when it passed, 1 when it found a fault, 2 when it could not run.
    void finished(int status);

private:
    // The program's restart: long moves sent and the last answers awaited, the program gone,
    // started again, and back with its found moves checked.
    enum class Restart { None, Preparing, Down, Starting, Back };

    bool prepareFolder();
    void writeConfiguration();
    void onSimulatorLine(const QString &line);
    void onStandInLine(const QString &line);
    void onProgramLine(const QString &line);
    void rejoin(SoakClient *client);
    void beginRunning();
    void scheduleRestarts();

    bool restartUnderWay() const { return restartStage != Restart::None && restartStage != Restart::Back; }
    void setRestartStage(Restart stage);

    void onAnswered(SoakClient *client, const Soak::Request &request, const QString &text);

    // Lines to `only` (to every node when null) may have been lost.
    void starsLost(const QString &why, SoakClient *only = nullptr);

    void restartProgram();
    void sendLongMove(SoakClient *client, const QString &word);
    void stopProgramWhenAnswered(qint64 deadline);
    void stopProgram();
    void startProgramAgain();
    void onRestartBusyEvent(SoakClient *client, int axis, bool busy);
    void tryBusyCheck(SoakClient *client);
    void onBusyChecked(SoakClient *client, const Soak::Request &request, const QString &text);
    void takeBaseline();
    void sendFence(SoakClient *client);
    void onFence(SoakClient *client, const QString &text);

    void restartWhenDied(WatchedProcess *helper, const QString &name, const quint16 &port,
                         const std::function<void()> &restart);
    bool startSimulator(quint16 port, int latencyMs);
    bool startStandIn(quint16 port);
    QStringList lifeLines() const;
    void reportBusyRule(QTextStream &out) const;
    void reportRestart(QTextStream &out) const;

    void killSimulator();
    void killStandIn();
    void beginDraining();
    void checkDrained();
    void fail(const QString &why);
    void finishRun();
    int report();

    Settings settings;
    std::unique_ptr<QTemporaryDir> folder;
    QString keyPath;
    QStringList keys;
    SoakState state;
    SoakTraffic *traffic = nullptr;

    WatchedProcess *simulator = nullptr;
    WatchedProcess *standIn = nullptr;
    WatchedProcess *program = nullptr;
    quint16 simulatorPort = 0;
    quint16 standInPort = 0;
    QSet<SoakClient *> rejoining;

    // Set from a planned kill until the program is seen back.
    bool plannedControllerLoss = false;
    bool plannedStarsLoss = false;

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
    QList<SimulatorLife> lives;
    int simulatorLatencyMs = 0;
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
    int programRestarts = 0;
    int programSurvived = 0;

    int simulatorRestarts = 0;
    int simulatorSurvived = 0;
    int standInRestarts = 0;
    int standInSurvived = 0;
    qint64 residentAtBaseline = -1;
    qint64 residentAtEnd = -1;
    qint64 residentPeak = -1;
    int mostMoving = 0;
    std::chrono::milliseconds baselineAt{0};
    qint64 baselineTakenAt = -1; // ms into the run
    QString programDeath;
    QString startFailure;
};
