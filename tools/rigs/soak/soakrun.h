#pragma once

#include "soakreport.h"
#include "soakstate.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

class SoakClient;
class SoakSchedule;
class SoakTraffic;
class WatchedProcess;

// A soak run: the program between the controller simulator and the Stars server stand-in,
// each a process of its own on loopback, two client nodes sending requests at random and a
// third that only watches, the simulator killed and restarted every couple of minutes, each
// time switching between answering at once and at a real controller's pace, the stand-in
// once, and the program itself once while axes move. At the end it prints what became of
// every request and every move, the breaches of the busy-event rule on each node, what the
// program's restart showed, and the program's resident size. It starts the programs and the
// nodes, follows the links through the programs' lines, and wires the parts that do the
// work: SoakTraffic for the clients' requests, SoakSchedule for the restarts, SoakReport for
// the report.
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
    bool prepareFolder();
    void addPrograms();
    void addNodes();
    void connectNodes();
    void connectParts();
    void writeConfiguration();
    void onSimulatorLine(const QString &line);
    void onStandInLine(const QString &line);
    void onProgramLine(const QString &line);
    void rejoin(SoakClient *client);
    void beginRunning();

    // Lines to `only` (to every node when null) may have been lost.
    void starsLost(const QString &why, SoakClient *only = nullptr);

    void takeBaseline();

    void restartWhenDied(WatchedProcess *helper, const QString &name, const quint16 &port,
                         const std::function<void()> &restart);
    bool startSimulator(quint16 port, int latencyMs);
    bool startStandIn(quint16 port);

    void beginDraining();
    void checkDrained();
    void fail(const QString &why);
    void finishRun();

    Settings settings;
    std::unique_ptr<QTemporaryDir> folder;
    QString keyPath;
    QStringList keys;
    SoakState state;
    SoakReport report;
    SoakTraffic *traffic = nullptr;
    SoakSchedule *schedule = nullptr;

    WatchedProcess *simulator = nullptr;
    WatchedProcess *standIn = nullptr;
    WatchedProcess *program = nullptr;
    quint16 simulatorPort = 0;
    quint16 standInPort = 0;
    QSet<SoakClient *> rejoining;

    QString programDeath;
    QString startFailure;
};
