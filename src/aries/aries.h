#pragma once

#include "amsg.h"
#include "config.h"
#include "smsg.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

class QTcpSocket;
class QTimer;

// A command on its way to the controller, with a copy of the request behind it.
struct QueuedCommand
{
    SMsg smsg;
    QString command; // what the controller echoes; the only key for matching its answer
    QString args;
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
class ARIES : public QObject
{
    Q_OBJECT

public:
    static constexpr int SlotCount = 12;
    static constexpr int LineLimit = 2051;

    ARIES();
    ~ARIES() override;

    void SetAxisMaps(const QMap<int, QString> &axisNames, const QMap<QString, int> &axisNumbers);
    void ConnectARIES(const QString &ip, const QString &port);
    void QueueCMD(const SMsg &smsg, const QString &command, const QString &args);
    void WriteSpeedTable(const SMsg &smsg, int axis, int slot, int speed);

    void ReadPosition(int axis);
    void EndWatch(int axis);
    void MarkBusy(const QueuedCommand &entry);
    void ClearBusy(const QueuedCommand &entry);
    void StoreSpeedTable(const AMsg &amsg);

    QString nodeName;
    bool axisBusy[Config::AxisCount] = {};

signals:
    void NewMsg(SMsg smsg, AMsg amsg);

private slots:
    void ReadInitialStatus();
    void WatchP();
    void RcvMessage();
    void SendCMD0();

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

    void WriteFrame(const QueuedCommand &entry);
    bool AppendPiece(qint64 size);
    void HandleLine();
};
