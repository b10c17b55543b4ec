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
class SoakSchedule;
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
    bool prepareFolder();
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
    QStringList lifeLines() const;
    void reportBusyRule(QTextStream &out) const;
    void reportRestart(QTextStream &out) const;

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
    SoakSchedule *schedule = nullptr;

    WatchedProcess *simulator = nullptr;
    WatchedProcess *standIn = nullptr;
    WatchedProcess *program = nullptr;
    quint16 simulatorPort = 0;
    quint16 standInPort = 0;
    QSet<SoakClient *> rejoining;

    qint64 residentAtBaseline = -1;
    qint64 residentAtEnd = -1;
    qint64 residentPeak = -1;
    int mostMoving = 0;
    qint64 baselineTakenAt = -1; // ms into the run
    QString programDeath;
    QString startFailure;
};
