#pragma once

#include "aries/amsg.h"
#include "aries/answerreader.h"
#include "aries/axistracker.h"
#include "aries/commandqueue.h"
#include "aries/axes.h"
#include "stars/smsg.h"
#include "aries/speedtables.h"
#include "link/linkstate.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>

class LinkSupervisor;
class QTcpSocket;
class QTimer;

// The link to the motion controller. It wires its parts together: the socket and its
// supervision (LinkSupervisor), the cutting of answer lines (AnswerReader), the order in which
// commands are written and the matching of answers (CommandQueue), the moves under way and
// their polls (AxisTracker) and the speed tables (SpeedTables). A silent or lost controller
// fails the waiting requests and is reconnected with back-off.
class ARIES : public QObject
{
    Q_OBJECT

public:
    static constexpr int SlotCount = SpeedTables::SlotCount;
    static constexpr int LineLimit = AnswerReader::LineLimit;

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
    // The position the controller last reported for axis while nothing moved it; false when
    // none is known: never read on this connection, busy, or moved since (a move, a status
    // read that found it moving, typed text, which may move anything).
    bool KnownPosition(int axis, int *position) const;

    QString nodeName;
    // Set while the axis moves in a move the link knows of, from the moment the move is queued.
    const bool (&axisBusy)[Axes::Count];

signals:
    // A matched answer, or an error answer with an empty line and a reason, made up for a
    // command that will get none (controller silent or lost, request refused while it is down).
    void NewMsg(SMsg smsg, AMsg amsg);
    // The tracking of a move of axis ended: normally (its end, a stop), or failed (an error
    // answer, the loss of the controller). smsg is the request that started the move.
    void MoveEnded(SMsg smsg, int axis, bool failed);
    // An axis that was still busy when a synchronised run named it has ended that move, and
    // is now tracked for the run.
    void RunJoined(SMsg smsg, int axis);
    // The controller reports an axis moving that the link knew of no move for, at start: it is
    // tracked from now on, and smsg names the channel its events come from.
    void MoveFound(SMsg smsg, int axis);
    // The connection to the controller: connecting, connected, or lost with its reason and
    // the wait before the next attempt.
    void StateChanged(LinkState state);

private slots:
    void ReadInitialStatus();
    void WatchP();
    void RcvMessage();
    void SendCMD0();
    void FlushFrames();

private:
    bool linkOpen = false;
    QTimer *pollTimer = nullptr;
    QString ariesIp = QStringLiteral("192.168.1.1");
    QString ariesPort = QStringLiteral("4001");
    QTcpSocket *socket = nullptr;
    QMap<int, QString> axisNames;
    QMap<QString, int> axisNumbers;

    AnswerReader reader;
    CommandQueue queue;
    AxisTracker tracker;
    SpeedTables speedTables;
    LinkSupervisor *supervisor = nullptr;

    // From a loss of the controller until it is connected again.
    bool linkDown = false;
    // The socket has reached the controller since the last loss.
    bool established = false;
    std::chrono::milliseconds answerTimeout;
    QTimer *answerTimer = nullptr;
    QTimer *turnTimer = nullptr;
    QElapsedTimer clock;
    quint64 linesReceived = 0;
    quint64 lastSerial = 0;
    // Runs that took over an axis while an answer was handled; announced after that answer.
    QList<AxisTracker::End> joined;
    bool positionKnown[Axes::Count] = {};
    int lastPosition[Axes::Count] = {};

    void Enqueue(QueuedCommand entry);
    void WriteFrame(const QueuedCommand &entry);
    bool HandleLine(QByteArrayView line, bool dropped);
    void ArmAnswerTimer();
    void CheckAnswers();
    void Connected();
    // reason is for the debug output; failure, for the requests whose written commands the loss
    // leaves unanswered.
    void LinkLost(const QString &reason, const QString &failure);
    void StartConnection();
    void TellState(LinkState::Phase phase, const QString &detail = QString(),
                   std::chrono::milliseconds retry = std::chrono::milliseconds(0));
    quint16 PortNumber() const;
    void Fail(const QueuedCommand &entry, const QString &reason);
    void Refuse(const QueuedCommand &entry, const QString &reason);
    void Observe(const QueuedCommand &entry, const AMsg &amsg);
    void ReadStatus(int axis);
    void EndedWithoutAnswer(const QList<AxisTracker::End> &ends);
    // Tells of the ends of moves, and reads the last position of each axis that stopped.
    void Ended(const QList<AxisTracker::End> &ends);
    void UpdatePolling();
};
