#pragma once

#include "amsg.h"
#include "config.h"
#include "smsg.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>

class QTcpSocket;
class QTimer;

// A command on its way to the controller, with a copy of the request behind it.
struct QueuedCommand
{
    SMsg smsg;
    QString command; // what the controller echoes; the only key for matching its answer
    QString args;
    // When it was written (ms on the link's clock), and how many answer lines had come by then:
    // an overdue command with no line since its write means a silent controller.
    qint64 writtenAt = -1;
    quint64 linesBefore = 0;
    // Numbers the written commands, so that a busy mark knows the command that took it.
    quint64 serial = 0;
};

// One slot of an axis's speed table as the controller reported it.
struct SpeedTableEntry
{
    int axis = -1;
    int slot = -1;
    int params[7] = {};
};

// The link to the motion controller: one TCP connection, one queued command awaiting its
// answer at a time, answers matched back to their requests, busy axes polled every 100 ms.
// A silent or lost controller fails the waiting requests and is reconnected with back-off.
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

    void ReadPosition(int axis);
    void EndWatch(int axis);
    void MarkBusy(const QueuedCommand &entry);
    void ClearBusy(const QueuedCommand &entry);
    void StoreSpeedTable(const AMsg &amsg);
    // True once the controller has reported this slot on the current connection.
    bool SpeedTableRead(int axis, int slot) const;

    QString nodeName;
    bool axisBusy[Config::AxisCount] = {};

signals:
    // A matched answer, or an error answer with an empty line made up for a command that
    // will get none (controller silent or lost, request refused while it is down).
    void NewMsg(SMsg smsg, AMsg amsg);

private slots:
    void ReadInitialStatus();
    void WatchP();
    void RcvMessage();
    void SendCMD0();
    void FlushFrames();

private:
    bool linkOpen = false;
    bool awaitingAnswer = false;
    QTimer *pollTimer = nullptr;
    int pollCount = 0;
    QString ariesIp = QStringLiteral("192.168.1.1");
    QString ariesPort = QStringLiteral("4001");
    QTcpSocket *socket = nullptr;
    SpeedTableEntry speedTables[Config::AxisCount][SlotCount];
    QMap<int, QString> axisNames;
    QMap<QString, int> axisNumbers;
    QList<QueuedCommand> commandQueue;
    QList<QueuedCommand> sentCommands;
    int syncAxisCount = 0;
    int syncAxes[4] = {};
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
    // The serial of the command that holds each axis's busy mark, 0 for none. An MPS takes over
    // the marks of the MPI commands written before it.
    quint64 markHolder[Config::AxisCount] = {};
    // Each axis's poll as PollCommand made it, for the node name in pollNode.
    QueuedCommand polls[Config::AxisCount];
    QString pollNode;

    void WriteFrame(const QueuedCommand &entry);
    void Stamp(QueuedCommand &entry) const;
    bool AppendPiece(qint64 size);
    void HandleLine();
    void ArmAnswerTimer();
    void CheckAnswers();
    void Connected();
    void ConnectTimedOut();
    void LinkLost(const QString &reason);
    void StartConnection();
    void Fail(const QueuedCommand &entry);
    bool PollWaiting(int axis);
    const QueuedCommand &PollCommand(int axis);
};
