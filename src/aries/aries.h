#pragma once

#include "amsg.h"
#include "commandqueue.h"
#include "config.h"
#include "smsg.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>
#include <utility>

class QTcpSocket;
class QTimer;

// One slot of an axis's speed table as the controller reported it.
struct SpeedTableEntry
{
    int axis = -1;
    int slot = -1;
    int params[7] = {};
};

// The link to the motion controller: one TCP connection, commands written one at a time in the
// order of the command queue, answers matched back to their requests, moving axes tracked and
// polled every 100 ms. A silent or lost controller fails the waiting requests and is reconnected
// with back-off.
class ARIES : public QObject
{
    Q_OBJECT

public:
    static constexpr int SlotCount = 12;
    static constexpr int LineLimit = 2051;

    ARIES();
    ~ARIES() override;

    void SetAxisMaps(const QMap<int, QString> &axisNames, const QMap<QString, int> &axisNumbers);
    // How long a written command may wait for its answer; not positive gives the default.
    void SetAnswerTimeout(std::chrono::milliseconds timeout);
    // The first wait before a reconnection, doubled after every failed attempt up to max.
    void SetReconnectDelays(std::chrono::milliseconds first, std::chrono::milliseconds max);
    void ConnectARIES(const QString &ip, const QString &port);
    void QueueCMD(const SMsg &smsg, const QString &command, const QString &args);
    void WriteSpeedTable(const SMsg &smsg, int axis, int slot, int speed);
    // Room in the queue for count more commands; a request that needs more is refused.
    bool HasRoom(int count = 1) const;

    void ReadPosition(int axis);
    void EndWatch(int axis);
    void MarkBusy(const QueuedCommand &entry);
    void ClearBusy(const QueuedCommand &entry, const AMsg &amsg);
    void StoreSpeedTable(const AMsg &amsg);
    // True once the controller has reported this slot on the current connection.
    bool SpeedTableRead(int axis, int slot) const;

    QString nodeName;
    // Set while the axis moves in a move the link knows of, from the moment the move is queued.
    bool axisBusy[Config::AxisCount] = {};

signals:
    // A matched answer, or an error answer with an empty line made up for a command that
    // will get none (controller silent or lost, request refused while it is down).
    void NewMsg(SMsg smsg, AMsg amsg);
    // The tracking of a move of axis ended: normally (its end, a stop), or failed (an error
    // answer, the loss of the controller). smsg is the request that started the move.
    void MoveEnded(SMsg smsg, int axis, bool failed);
    // An axis that was still busy when a synchronised run named it has ended that move, and
    // is now tracked for the run.
    void RunJoined(SMsg smsg, int axis);

private slots:
    void ReadInitialStatus();
    void WatchP();
    void RcvMessage();
    void SendCMD0();
    void FlushFrames();

private:
    // A move that the link tracks: the command that holds the axis, and the request behind it.
    struct Mark
    {
        quint64 holder = 0;
        SMsg owner;
        // A synchronised run that named the axis while it was still busy, to take it over.
        quint64 nextRun = 0;
        SMsg nextRunOwner;
    };

    bool linkOpen = false;
    QTimer *pollTimer = nullptr;
    QString ariesIp = QStringLiteral("192.168.1.1");
    QString ariesPort = QStringLiteral("4001");
    QTcpSocket *socket = nullptr;
    SpeedTableEntry speedTables[Config::AxisCount][SlotCount];
    QMap<int, QString> axisNames;
    QMap<QString, int> axisNumbers;
    CommandQueue queue;
    Mark marks[Config::AxisCount];
    // Members of the run that the next MPS starts, in order, each with the serial of its MPI
    // when that took the axis's mark (0 when the axis was busy); and the members of each run
    // started and not yet answered, by the serial of its MPS.
    QList<std::pair<int, quint64>> nextRunMembers;
    QHash<quint64, QList<int>> runMembers;
    // Axes taken over by a run while an answer was handled; announced after that answer.
    QList<int> joined;
    char readBuffer[4096];
    char pendingAnswer[LineLimit + 1] = {};

    // Bytes held in pendingAnswer; kept apart so that a NUL from the wire is just another byte.
    int pendingLength = 0;
    // Set while the rest of an over-long line is being dropped up to its CR LF.
    bool discardingLine = false;

    // From a loss of the controller until it is connected again.
    bool linkDown = false;
    // The socket has reached the controller since the last loss.
    bool established = false;
    std::chrono::milliseconds answerTimeout;
    std::chrono::milliseconds firstReconnectDelay;
    std::chrono::milliseconds maxReconnectDelay;
    std::chrono::milliseconds reconnectDelay;
    QTimer *answerTimer = nullptr;
    QTimer *reconnectTimer = nullptr;
    // Bounds a connection attempt by the answer time-out, so that packets that go nowhere
    // count as a failed attempt instead of waiting for the system's own time-out.
    QTimer *connectTimer = nullptr;
    QElapsedTimer clock;
    quint64 linesReceived = 0;
    quint64 lastSerial = 0;
    // Each axis's poll as PollCommand made it, for the node name in pollNode.
    QueuedCommand polls[Config::AxisCount];
    QString pollNode;

    void Enqueue(QueuedCommand entry);
    void WriteFrame(const QueuedCommand &entry);
    bool AppendPiece(qint64 size);
    void HandleLine();
    void ArmAnswerTimer();
    void CheckAnswers();
    void Connected();
    void ConnectTimedOut();
    void LinkLost(const QString &reason);
    void StartConnection();
    void Fail(const QueuedCommand &entry);
    void Track(int axis, quint64 holder, const SMsg &owner);
    void EndTracking(int axis, bool failed, quint64 cause);
    void UpdatePolling();
    const QueuedCommand &PollCommand(int axis);
};
