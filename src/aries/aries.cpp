#include "aries/aries.h"

#include "link/linksocket.h"
#include "link/linksupervisor.h"
#include "link/linktrace.h"
#include "aries/wirenumber.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <utility>

using namespace std::chrono_literals;

namespace {

// Busy axes are read this often, so that their positions can be published while they move.
constexpr std::chrono::milliseconds kPollInterval = 100ms;
// A command unanswered for this long is overdue (ARIES_TIMEOUT overrides it).
constexpr std::chrono::milliseconds kDefaultAnswerTimeout = 5s;
// Timers count in int milliseconds; no wait of the link needs to be longer than this.
constexpr std::chrono::milliseconds kLongestWait = 24h;
// After a loss the controller is tried again after 1 s, then 2, 4 ... up to 30 s.
constexpr std::chrono::milliseconds kFirstReconnectDelay = 1s;
constexpr std::chrono::milliseconds kMaxReconnectDelay = 30s;
// What the socket keeps for the link; a flood waits in the system, not in memory.
constexpr qint64 kSocketBufferSize = 64 * 1024;

// Why a command gets an error answer that the controller never sent; a client can tell these
// from the controller's own refusal, which has no reason.
const QString kNotConnected = QStringLiteral("controller not connected");
const QString kNoAnswer = QStringLiteral("no answer from the controller");
const QString kQueueFull = QStringLiteral("queue full");

// A wait that is not positive gives the fallback; one longer than a timer can hold is cut.
std::chrono::milliseconds Clamped(std::chrono::milliseconds wait,
                                  std::chrono::milliseconds fallback)
{
    if (wait.count() <= 0)
        return fallback;
    return std::min(wait, kLongestWait);
}

QString Seconds(std::chrono::milliseconds wait)
{
    return QString::number(static_cast<double>(wait.count()) / 1000.0);
}

// The controller speaks Latin-1; a character it has no code for goes out as one "?", also
// when it takes two UTF-16 units.
void AppendLatin1(QByteArray &bytes, const QString &text)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c.unicode() < 0x100) {
            bytes.append(static_cast<char>(c.unicode()));
            continue;
        }
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate())
            ++i;
        bytes.append('?');
    }
}

void Trace(LinkTrace::Direction direction, QByteArrayView line)
{
    LinkTrace::Line(LinkTrace::Link::Aries, direction, line);
}

// The controller echoes a command as its three-letter word and axis (a run member with its
// place in the group); typed text of another form may be echoed in any way, so that its
// answer, when it comes, may match nothing and the text is not reported as unanswered.
bool EchoKnown(const QString &command)
{
    static const QRegularExpression form(QStringLiteral("^[A-Z]{3}([0-9]+(/[0-9]+)?)?$"));
    return form.match(command).hasMatch();
}

// A command whose missing answer is worth a debug line: a request's, or typed text whose echo
// is known. The link's own reads are given up silently.
bool Reported(const QueuedCommand &entry)
{
    if (entry.smsg.kind == SMsg::NoCommand)
        return EchoKnown(entry.command);
    return !entry.smsg.IsLinkRead();
}

} // namespace

ARIES::ARIES()
    : QObject(nullptr)
    , axisBusy(tracker.busy)
    , answerTimeout(kDefaultAnswerTimeout)
{
    pollTimer = new QTimer;
    pollTimer->setSingleShot(false);
    pollTimer->setInterval(kPollInterval);
    connect(pollTimer, &QTimer::timeout, this, &ARIES::WatchP, Qt::UniqueConnection);

    answerTimer = new QTimer;
    answerTimer->setSingleShot(true);
    // A coarse timer may fire a little early, and an early check finds nothing due.
    answerTimer->setTimerType(Qt::PreciseTimer);
    connect(answerTimer, &QTimer::timeout, this, &ARIES::CheckAnswers, Qt::UniqueConnection);

    // Wakes the queue when a command whose answer is missing stops holding back the next.
    turnTimer = new QTimer;
    turnTimer->setSingleShot(true);
    turnTimer->setTimerType(Qt::PreciseTimer);
    connect(turnTimer, &QTimer::timeout, this, &ARIES::SendCMD0, Qt::UniqueConnection);

    supervisor = new LinkSupervisor;
    supervisor->SetConnectTimeout(answerTimeout);
    supervisor->SetRetryDelays(kFirstReconnectDelay, kMaxReconnectDelay);
    connect(supervisor, &LinkSupervisor::RetryDue, this, &ARIES::StartConnection,
            Qt::UniqueConnection);
    connect(supervisor, &LinkSupervisor::AttemptTimedOut, this, [this] {
        LinkLost(QStringLiteral("no connection within %1 s").arg(Seconds(answerTimeout)),
                 kNotConnected);
    });
    clock.start();
}

ARIES::~ARIES()
{
    if (socket) {
        // Closing must not count as a loss: nobody is left to fail requests to.
        disconnect(socket, nullptr, this, nullptr);
        socket->close();
    }
    delete socket;
    delete pollTimer;
    delete answerTimer;
    delete turnTimer;
    delete supervisor;
}

void ARIES::SetAnswerTimeout(std::chrono::milliseconds timeout)
{
    answerTimeout = Clamped(timeout, kDefaultAnswerTimeout);
    supervisor->SetConnectTimeout(answerTimeout);
    queue.SetAnswerTimeout(answerTimeout);
    if (!queue.Written().isEmpty())
        ArmAnswerTimer();
}

void ARIES::SetReconnectDelays(std::chrono::milliseconds first, std::chrono::milliseconds max)
{
    supervisor->SetRetryDelays(Clamped(first, kFirstReconnectDelay),
                               Clamped(max, kMaxReconnectDelay));
}

void ARIES::SetAxisMaps(const QMap<int, QString> &names, const QMap<QString, int> &numbers)
{
    axisNames = names;
    axisNumbers = numbers;
    tracker.ForgetPolls();
}

void ARIES::ConnectARIES(const QString &ip, const QString &port)
{
    ariesIp = ip;
    ariesPort = port;
    // One socket for the whole run: a later call only records the address, which the next
    // reconnection after a loss will use.
    if (socket)
        return;

    socket = new QTcpSocket;
    socket->setReadBufferSize(kSocketBufferSize);
    connect(socket, &QTcpSocket::readyRead, this, &ARIES::RcvMessage, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::connected, this, &ARIES::Connected, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::disconnected, this,
            [this] { LinkLost(QStringLiteral("closed by the controller"), kNotConnected); });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this] { LinkLost(socket->errorString(), kNotConnected); });
    // A frame written to the socket goes out when the event loop next finds the socket
    // writable, one more pass through the loop for every command; written just before the loop
    // waits, the frames of a pass go out together and the loop waits only for the answer.
    if (auto *dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &ARIES::FlushFrames);
    // Frames written before the connection is up wait in the socket's buffer.
    linkOpen = true;
    StartConnection();
    ReadInitialStatus();
}

quint16 ARIES::PortNumber() const
{
    // Only the low 16 bits of the configured number name the port.
    return static_cast<quint16>(static_cast<unsigned int>(WireNumber::Or0(ariesPort)) & 0xFFFFu);
}

void ARIES::StartConnection()
{
    // Supervised first: a failure reported inside connectToHost ends the attempt again.
    supervisor->AttemptStarted();
    TellState(LinkState::Connecting);
    socket->connectToHost(ariesIp, PortNumber(), QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

void ARIES::TellState(LinkState::Phase phase, const QString &detail,
                      std::chrono::milliseconds retry)
{
    emit StateChanged(LinkState{phase, ariesIp, PortNumber(), detail, retry});
}

void ARIES::Connected()
{
    // A controller that vanishes while no command waits would otherwise never be noticed.
    LinkSocket::SetKeepAlive(socket, answerTimeout);
    // A frame of a few bytes must not wait for the acknowledgement of the one before it.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    supervisor->Connected();
    established = true;
    qInfo().noquote() << "Controller connected";
    TellState(LinkState::Connected);
    if (!linkDown)
        return;
    // Back from a loss: the controller may have been restarted with other tables, so what was
    // read before counts no more; each slot is known again once its new read is answered.
    linkDown = false;
    speedTables.Clear();
    ReadInitialStatus();
}

void ARIES::LinkLost(const QString &reason, const QString &failure)
{
    // A loss is reported by more than one signal, and closing the socket reports it again.
    if (supervisor->RetryPending())
        return;

    // The address as it was tried, so that a mistyped one shows where the link went.
    const QString what = established
        ? QStringLiteral("Controller connection lost [%1] [%2] (%3)")
        : QStringLiteral("Cannot connect to the controller [%1] [%2] (%3)");
    qWarning().noquote() << what.arg(ariesIp, QString::number(PortNumber()), reason);
    established = false;
    linkDown = true;
    answerTimer->stop();
    turnTimer->stop();
    reader.Clear();
    // Taken out first: the failures' receivers may queue again, and are failed at once.
    const QList<QueuedCommand> unanswered = queue.TakeAll();
    joined.clear();

    const std::chrono::milliseconds delay = supervisor->Lost();
    qDebug().noquote() << QStringLiteral("Reconnecting to the controller in %1 s")
                              .arg(Seconds(delay));
    // A late answer on this connection could reach the wrong request: it is not read again.
    socket->abort();

    // The controller may come back restarted, or after its axes were moved by hand.
    std::fill(std::begin(positionKnown), std::end(positionKnown), false);
    // Moves the controller never got end after their requests' errors; the ones it got stay
    // tracked, in doubt, until it reports their axes again.
    const QList<AxisTracker::End> ends = tracker.LoseAll(clock.elapsed());
    // What was written waited for an answer in vain; what was not never reached the controller.
    for (const QueuedCommand &entry : unanswered)
        Fail(entry, entry.writtenAt >= 0 ? failure : kNotConnected);
    Ended(ends);
    // Told after the failures of the commands that were under way, which had no answer;
    // those that come while it is down find the controller not connected.
    TellState(LinkState::Lost, reason, delay);
}

// The request behind a command that will get no answer receives an error answer, made up
// here, with the reason; it has no line, since the controller sent none.
void ARIES::Fail(const QueuedCommand &entry, const QString &reason)
{
    AMsg failure;
    failure.Parse(QStringLiteral("E ") + entry.command);
    failure.line.clear();
    failure.value.clear();
    failure.params.clear();
    failure.reason = reason;
    if (!entry.smsg.IsLinkRead())
        emit NewMsg(entry.smsg, failure);
    for (const SMsg &rider : entry.riders)
        if (!rider.IsLinkRead())
            emit NewMsg(rider, failure);
}

void ARIES::QueueCMD(const SMsg &smsg, const QString &command, const QString &args)
{
    if (!linkOpen)
        return;
    // Typed text goes out raw and may move any axis, tracked or not.
    if (smsg.kind == SMsg::NoCommand)
        std::fill(std::begin(positionKnown), std::end(positionKnown), false);
    Enqueue(QueuedCommand{smsg, command, args});
}

bool ARIES::HasRoom(int count) const
{
    return queue.HasRoom(count);
}

void ARIES::Enqueue(QueuedCommand entry)
{
    if (linkDown) {
        entry.serial = ++lastSerial;
        MarkBusy(entry);
        Refuse(entry, kNotConnected);
        return;
    }
    entry.serial = ++lastSerial;
    // A move holds its axis from now on: a second move for it is refused while this one waits.
    MarkBusy(entry);
    if (!queue.Add(entry, clock.elapsed())) {
        Refuse(entry, kQueueFull);
        return;
    }
    SendCMD0();
}

// A command refused before it was written: its request gets its error, and a move it would
// have made ends after that, as its busy event went out already.
void ARIES::Refuse(const QueuedCommand &entry, const QString &reason)
{
    Fail(entry, reason);
    Ended(tracker.Answered(entry, true));
}

void ARIES::SendCMD0()
{
    if (!socket)
        return;
    QueuedCommand entry;
    // A part of a line that has come in so far stays: it may be the first piece of a late
    // answer, such as the end of a move.
    while (queue.TakeNext(clock.elapsed(), linesReceived, &entry))
        WriteFrame(entry);
    // A command whose answer is missing holds back the next one only for a short grace.
    const qint64 free = queue.TurnFreeAt();
    if (free >= 0 && queue.WaitingCount() > 0)
        turnTimer->start(std::chrono::milliseconds(std::max<qint64>(free - clock.elapsed(), 0)));
    else
        turnTimer->stop();
}

void ARIES::WriteFrame(const QueuedCommand &entry)
{
    QByteArray frame;
    frame.reserve(entry.command.size() + entry.args.size() + 3);
    frame.append('\x02');
    AppendLatin1(frame, entry.command);
    AppendLatin1(frame, entry.args);
    frame.append("\r\n");
    socket->write(frame);
    tracker.Written(entry, clock.elapsed());
    if (LinkTrace::On())
        Trace(LinkTrace::Direction::Out, QByteArrayView(frame).sliced(1, frame.size() - 3));
    // A newer command is never due before the ones already waiting.
    if (!answerTimer->isActive())
        ArmAnswerTimer();
}

void ARIES::FlushFrames()
{
    if (socket && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0)
        socket->flush();
}

void ARIES::RcvMessage()
{
    QTcpSocket *const current = socket;
    reader.Read(*socket, [this, current](QByteArrayView line, bool dropped) {
        // A line that lost the controller ends the reading of this connection.
        return HandleLine(line, dropped) && socket == current && !linkDown;
    });
}

bool ARIES::HandleLine(QByteArrayView line, bool dropped)
{
    if (LinkTrace::On())
        Trace(LinkTrace::Direction::In,
              dropped ? QByteArrayView("[line too long: dropped]") : line);
    ++linesReceived;
    quint64 answered = 0;
    // A dropped line still counts as an answer line: it matches nothing but lets the next
    // command go, so an over-long reply cannot stall the queue.
    if (!dropped) {
        AMsg amsg;
        amsg.Parse(AnswerReader::Text(line));
        QueuedCommand entry;
        if (queue.TakeAnswered(amsg.command, &entry)) {
            answered = entry.serial;
            const bool failed = amsg.status == QLatin1String("E");
            // The moves a stop or an answer ends are announced before the answer goes to its
            // client; a move that failed, after its client has the error.
            QList<AxisTracker::End> ends = tracker.Answered(entry, failed);
            const auto failedFrom =
                std::stable_partition(ends.begin(), ends.end(),
                                      [](const AxisTracker::End &end) { return !end.failed; });
            const QList<AxisTracker::End> failedEnds(failedFrom, ends.end());
            ends.erase(failedFrom, ends.end());
            Ended(ends);
            if (entry.smsg.kind == SMsg::InitialRead)
                StoreSpeedTable(amsg);
            else if (entry.smsg.kind != SMsg::StatusPoll)
                emit NewMsg(entry.smsg, amsg);
            // The requests that rode on it have the same answer.
            for (const SMsg &rider : entry.riders)
                if (rider.kind != SMsg::StatusPoll)
                    emit NewMsg(rider, amsg);
            Ended(failedEnds);
            if (!failed)
                Observe(entry, amsg);
            // A run that takes over an axis starts there after the end of the move before it.
            for (const AxisTracker::End &end : std::exchange(joined, {}))
                if (axisBusy[end.axis])
                    emit RunJoined(end.runOwner, end.axis);
        }
    }
    queue.LineHandled(answered, clock.elapsed());
    SendCMD0();
    return true;
}

void ARIES::ArmAnswerTimer()
{
    const qint64 due = queue.NextDue(answerTimeout.count());
    if (due < 0) {
        answerTimer->stop();
        return;
    }
    answerTimer->start(std::chrono::milliseconds(std::max<qint64>(due - clock.elapsed(), 0)));
}

void ARIES::CheckAnswers()
{
    const qint64 now = clock.elapsed();
    if (queue.Silent(now, answerTimeout.count(), linesReceived)) {
        LinkLost(QStringLiteral("no answer within %1 s").arg(Seconds(answerTimeout)), kNoAnswer);
        return;
    }
    // The controller talks but one answer has not come: that command alone gives up.
    for (const QueuedCommand &entry : queue.TakeOverdue(now, answerTimeout.count())) {
        if (Reported(entry))
            qDebug().noquote() << QStringLiteral("No answer to %1 within %2 s")
                                      .arg(entry.command, Seconds(answerTimeout));
        Fail(entry, kNoAnswer);
    }
    ArmAnswerTimer();
    SendCMD0();
}

void ARIES::WriteSpeedTable(const SMsg &smsg, int axis, int slot, int speed)
{
    if (!linkOpen)
        return;
    // Refused before the stored table changes: nothing reaches the controller.
    if (linkDown || !queue.HasRoom()) {
        Fail(QueuedCommand{smsg, QStringLiteral("WTB%1").arg(axis), QString()},
             linkDown ? kNotConnected : kQueueFull);
        return;
    }
    Enqueue(QueuedCommand{smsg, QStringLiteral("WTB%1").arg(axis),
                          speedTables.WriteArguments(axis, slot, speed)});
}

void ARIES::ReadPosition(int axis)
{
    if (!socket || linkDown || axis < 0 || axis >= Axes::Count)
        return;
    // One read of an axis at a time: two answers with the same echo could not be told apart.
    // A poll of an axis whose position a client's read asks for goes with that read.
    const QueuedCommand &poll = tracker.Poll(axis, nodeName, axisNames);
    if (queue.PollPending(poll.command, clock.elapsed()))
        return;
    Enqueue(poll);
}

void ARIES::EndWatch(int axis)
{
    Ended(tracker.EndOne(axis));
}

// What an answer tells of the axes themselves: a position read shows whether the axis still
// moves, a status read what the controller says of it.
void ARIES::Observe(const QueuedCommand &entry, const AMsg &amsg)
{
    const QStringView word = QStringView(entry.command).left(3);
    int axis = 0;
    if (amsg.value.isEmpty() || !WireNumber::Decimal(QStringView(entry.command).mid(3), &axis)
        || axis < 0 || axis >= Axes::Count)
        return;
    const qint64 now = clock.elapsed();
    if (word == QLatin1String("RDP")) {
        tracker.Position(axis, amsg.value, now);
        int position = 0;
        if (!axisBusy[axis] && WireNumber::Decimal(amsg.value, &position)) {
            positionKnown[axis] = true;
            lastPosition[axis] = position;
        }
        return;
    }
    if (word != QLatin1String("STR"))
        return;
    // Moving, for whatever reason: where it stands is known no more.
    if (amsg.value != QLatin1String("0"))
        positionKnown[axis] = false;
    bool found = false;
    const QList<AxisTracker::End> ends = tracker.Status(axis, amsg.value != QLatin1String("0"),
                                                        entry.writeOrder, now,
                                                        tracker.Poll(axis, nodeName, axisNames).smsg,
                                                        &found);
    if (found) {
        qDebug().noquote() << QStringLiteral("Axis %1 is moving: followed until it stops").arg(axis);
        emit MoveFound(tracker.Poll(axis, nodeName, axisNames).smsg, axis);
        UpdatePolling();
    }
    Ended(ends);
}

void ARIES::ReadStatus(int axis)
{
    if (!socket || linkDown || axis < 0 || axis >= Axes::Count)
        return;
    SMsg status;
    status.kind = SMsg::StatusPoll;
    const QString command = QStringLiteral("STR") + QString::number(axis);
    if (queue.PollPending(command))
        return;
    Enqueue(QueuedCommand{status, command, QString()});
}

// Moves whose end answer did not come although the controller reports their axes idle: they
// end as if it had come, and the command that waited for it is given up.
void ARIES::EndedWithoutAnswer(const QList<AxisTracker::End> &ends)
{
    for (const AxisTracker::End &end : ends) {
        QueuedCommand entry;
        if (end.holder == 0 || tracker.Holds(end.holder)
            || !queue.TakeWrittenSerial(end.holder, &entry))
            continue;
        qDebug().noquote()
            << QStringLiteral("No end answer to %1: the controller reports the axis idle")
                   .arg(entry.command);
        // Its request is done as with an answer; the made-up one has no line, as none came.
        AMsg done;
        done.Parse(QStringLiteral("C ") + entry.command);
        done.line.clear();
        emit NewMsg(entry.smsg, done);
    }
    Ended(ends);
}

void ARIES::MarkBusy(const QueuedCommand &entry)
{
    tracker.Queued(entry);
    UpdatePolling();
}

void ARIES::ClearBusy(const QueuedCommand &entry, const AMsg &amsg)
{
    Ended(tracker.Answered(entry, amsg.status == QLatin1String("E")));
}

void ARIES::Ended(const QList<AxisTracker::End> &ends)
{
    for (const AxisTracker::End &end : ends) {
        // Known again from the read after the end.
        positionKnown[end.axis] = false;
        emit MoveEnded(end.owner, end.axis, end.failed);
        if (linkDown)
            continue;
        // A run goes on polling the axis; its start is announced once the answer that ended
        // the move before it has been handled.
        if (end.joinedRun) {
            joined.append(end);
            continue;
        }
        // The last position, read after the end. A poll that still waits is answered after
        // the end too and serves as the last read.
        ReadPosition(end.axis);
    }
    UpdatePolling();
}

void ARIES::UpdatePolling()
{
    const bool any = tracker.AnyBusy();
    if (any && !pollTimer->isActive())
        pollTimer->start();
    else if (!any)
        pollTimer->stop();
}

void ARIES::StoreSpeedTable(const AMsg &amsg)
{
    speedTables.Store(amsg);
}

bool ARIES::SpeedTableRead(int axis, int slot) const
{
    return speedTables.IsRead(axis, slot);
}

bool ARIES::KnownPosition(int axis, int *position) const
{
    if (axis < 0 || axis >= Axes::Count || axisBusy[axis] || !positionKnown[axis])
        return false;
    *position = lastPosition[axis];
    return true;
}

void ARIES::ReadInitialStatus()
{
    // What moves first: every configured axis, and every axis that moved when the link was lost.
    bool read[Axes::Count] = {};
    for (auto it = axisNumbers.cbegin(); it != axisNumbers.cend(); ++it)
        if (it.value() >= 0 && it.value() < Axes::Count)
            read[it.value()] = true;
    SMsg status;
    status.kind = SMsg::StatusPoll;
    for (int axis = 0; axis < Axes::Count; ++axis) {
        if (!read[axis] && !axisBusy[axis])
            continue;
        tracker.ExpectStatus(axis);
        QueueCMD(status, QStringLiteral("STR%1").arg(axis), QString());
    }
    SMsg table;
    table.kind = SMsg::InitialRead;
    for (auto it = axisNumbers.cbegin(); it != axisNumbers.cend(); ++it)
        for (int slot = 0; slot < SlotCount; ++slot)
            QueueCMD(table, QStringLiteral("RTB%1").arg(it.value()),
                     QStringLiteral("/%1").arg(slot));
}

void ARIES::WatchP()
{
    if (linkDown)
        return;
    // An axis whose read still waits for its answer is not read again: on a slow link polls
    // would otherwise pile up ahead of every command.
    for (int axis = 0; axis < Axes::Count; ++axis)
        if (axisBusy[axis])
            ReadPosition(axis);
    const qint64 now = clock.elapsed();
    // An axis that has stopped changing may have stopped moving: the controller is asked.
    for (const int axis : tracker.StatusDue(now))
        ReadStatus(axis);
    EndedWithoutAnswer(tracker.DueEnds(now));
}
