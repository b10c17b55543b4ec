#include "aries.h"

#include "linksocket.h"
#include "linktrace.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

using namespace std::chrono_literals;

namespace {

// Busy axes are read this often, so that their positions can be published while they move.
constexpr std::chrono::milliseconds kPollInterval = 100ms;
// One read from the socket takes at most this many bytes, the terminating NUL included.
constexpr qint64 kReadSize = 2047;
constexpr int kMaxSyncAxes = 4;
// A command unanswered for this long is overdue (ARIES_TIMEOUT overrides it).
constexpr std::chrono::milliseconds kDefaultAnswerTimeout = 5s;
// Timers count in int milliseconds; no wait of the link needs to be longer than this.
constexpr std::chrono::milliseconds kLongestWait = 24h;
// After a loss the controller is tried again after 1 s, then 2, 4 ... up to 30 s.
constexpr std::chrono::milliseconds kFirstReconnectDelay = 1s;
constexpr std::chrono::milliseconds kMaxReconnectDelay = 30s;
// What the socket keeps for the link; a flood waits in the system, not in memory.
constexpr qint64 kSocketBufferSize = 64 * 1024;

bool InRange(int value, int count)
{
    return value >= 0 && value < count;
}

// Numbers in command texts and answers: anything that is not a decimal int counts as 0.
int NumberOf(QStringView text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : 0;
}

// The axis or slot text of a command or answer as the program writes it: digits, perhaps after
// a minus sign, that fit an int.
bool DecimalNumber(QStringView text, int *value)
{
    const qsizetype digitsFrom = text.startsWith(u'-') ? 1 : 0;
    if (text.size() == digitsFrom)
        return false;
    for (qsizetype i = digitsFrom; i < text.size(); ++i)
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return false;
    bool ok = false;
    *value = text.toInt(&ok, 10);
    return ok;
}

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

} // namespace

ARIES::ARIES()
    : QObject(nullptr)
    , answerTimeout(kDefaultAnswerTimeout)
    , firstReconnectDelay(kFirstReconnectDelay)
    , maxReconnectDelay(kMaxReconnectDelay)
    , reconnectDelay(kFirstReconnectDelay)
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
    reconnectTimer = new QTimer;
    reconnectTimer->setSingleShot(true);
    connect(reconnectTimer, &QTimer::timeout, this, &ARIES::StartConnection,
            Qt::UniqueConnection);
    connectTimer = new QTimer;
    connectTimer->setSingleShot(true);
    // Started before the commands of the attempt are written, so it is due before they are.
    connectTimer->setTimerType(Qt::PreciseTimer);
    connect(connectTimer, &QTimer::timeout, this, &ARIES::ConnectTimedOut,
            Qt::UniqueConnection);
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
    delete reconnectTimer;
    delete connectTimer;
}

void ARIES::SetAnswerTimeout(std::chrono::milliseconds timeout)
{
    answerTimeout = Clamped(timeout, kDefaultAnswerTimeout);
    if (!queue.Written().isEmpty())
        ArmAnswerTimer();
}

void ARIES::SetReconnectDelays(std::chrono::milliseconds first, std::chrono::milliseconds max)
{
    firstReconnectDelay = Clamped(first, kFirstReconnectDelay);
    maxReconnectDelay = std::max(firstReconnectDelay, Clamped(max, kMaxReconnectDelay));
    reconnectDelay = firstReconnectDelay;
}

void ARIES::SetAxisMaps(const QMap<int, QString> &names, const QMap<QString, int> &numbers)
{
    axisNames = names;
    axisNumbers = numbers;
    std::fill(std::begin(polls), std::end(polls), QueuedCommand{});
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
            [this] { LinkLost(QStringLiteral("closed by the controller")); });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this] { LinkLost(socket->errorString()); });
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

void ARIES::StartConnection()
{
    // Only the low 16 bits of the configured number name the port.
    const auto portNumber =
        static_cast<quint16>(static_cast<unsigned int>(NumberOf(ariesPort)) & 0xFFFFu);
    // Armed first: a failure reported inside connectToHost stops it again.
    connectTimer->start(answerTimeout);
    socket->connectToHost(ariesIp, portNumber, QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

void ARIES::Connected()
{
    // A controller that vanishes while no command waits would otherwise never be noticed.
    LinkSocket::SetKeepAlive(socket, answerTimeout);
    connectTimer->stop();
    established = true;
    reconnectDelay = firstReconnectDelay;
    // A frame of a few bytes must not wait for the acknowledgement of the one before it.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    qInfo().noquote() << "Controller connected";
    if (!linkDown)
        return;
    // Back from a loss: the controller may have been restarted with other tables, so what was
    // read before counts no more; each slot is known again once its new read is answered.
    linkDown = false;
    for (auto &row : speedTables)
        std::fill(std::begin(row), std::end(row), SpeedTableEntry{});
    ReadInitialStatus();
}

void ARIES::ConnectTimedOut()
{
    LinkLost(QStringLiteral("no connection within %1 s").arg(Seconds(answerTimeout)));
}

void ARIES::LinkLost(const QString &reason)
{
    // A loss is reported by more than one signal, and closing the socket reports it again.
    if (reconnectTimer->isActive())
        return;

    const QString what = established ? QStringLiteral("Controller connection lost (%1)")
                                     : QStringLiteral("Cannot connect to the controller (%1)");
    qInfo().noquote() << what.arg(reason);
    established = false;
    linkDown = true;
    connectTimer->stop();
    answerTimer->stop();
    pendingLength = 0;
    pendingAnswer[0] = '\0';
    discardingLine = false;
    // Taken out first: the failures' receivers may queue again, and are failed at once.
    const QList<QueuedCommand> unanswered = queue.TakeAll();
    nextRunMembers.clear();
    runMembers.clear();
    joined.clear();

    qInfo().noquote() << QStringLiteral("Reconnecting to the controller in %1 s")
                             .arg(Seconds(reconnectDelay));
    reconnectTimer->start(reconnectDelay);
    reconnectDelay = std::min(reconnectDelay * 2, maxReconnectDelay);
    // A late answer on this connection could reach the wrong request: it is not read again.
    socket->abort();

    // What moved may still move, but nothing is known of it any more.
    for (int axis = 0; axis < Config::AxisCount; ++axis)
        if (axisBusy[axis])
            EndTracking(axis, true, 0);
    for (const QueuedCommand &entry : unanswered)
        Fail(entry);
}

// The request behind a command that will get no answer receives an error answer, made up
// here; it has no line, since the controller sent none.
void ARIES::Fail(const QueuedCommand &entry)
{
    if (entry.smsg.kind == SMsg::InitialRead || entry.smsg.kind == SMsg::PositionPoll)
        return;
    AMsg failure;
    failure.Parse(QStringLiteral("E ") + entry.command);
    failure.line.clear();
    failure.value.clear();
    failure.params.clear();
    emit NewMsg(entry.smsg, failure);
}

void ARIES::QueueCMD(const SMsg &smsg, const QString &command, const QString &args)
{
    if (!linkOpen)
        return;
    Enqueue(QueuedCommand{smsg, command, args});
}

bool ARIES::HasRoom(int count) const
{
    return queue.HasRoom(count);
}

void ARIES::Enqueue(QueuedCommand entry)
{
    if (linkDown) {
        Fail(entry);
        return;
    }
    entry.serial = ++lastSerial;
    if (!queue.Add(entry)) {
        Fail(entry);
        return;
    }
    // A move holds its axis from now on: a second move for it is refused while this one waits.
    MarkBusy(entry);
    SendCMD0();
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
    if (LinkTrace::On())
        LinkTrace::Line(LinkTrace::Link::Aries, LinkTrace::Direction::Out,
                        QByteArrayView(frame).sliced(1, frame.size() - 3));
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
    // Every complete line is handled now, in arrival order: a line left in the socket would
    // wait for a notification that may never come.
    for (;;) {
        const qint64 size = socket->readLine(readBuffer, kReadSize);
        if (size <= 0)
            return;
        if (AppendPiece(size))
            HandleLine();
    }
}

// Adds one piece read from the socket to the line so far; true when the piece ends a line.
// A read stops after an LF, so a CR LF can only stand at the very end of the line so far.
bool ARIES::AppendPiece(qint64 size)
{
    const char last = readBuffer[size - 1];
    char beforeLast = '\0';
    if (size > 1)
        beforeLast = readBuffer[size - 2];
    else if (pendingLength > 0)
        beforeLast = pendingAnswer[pendingLength - 1];
    const bool complete = last == '\n' && beforeLast == '\r';

    if (pendingLength + size <= LineLimit) {
        std::memcpy(pendingAnswer + pendingLength, readBuffer, static_cast<size_t>(size));
        pendingLength += static_cast<int>(size);
        pendingAnswer[pendingLength] = '\0';
        return complete;
    }

    // The line does not fit: drop it up to its CR LF, keeping a trailing CR whose LF may
    // come with the next piece.
    discardingLine = true;
    pendingLength = 0;
    if (!complete && last == '\r')
        pendingAnswer[pendingLength++] = '\r';
    pendingAnswer[pendingLength] = '\0';
    return complete;
}

void ARIES::HandleLine()
{
    if (LinkTrace::On())
        LinkTrace::Line(LinkTrace::Link::Aries, LinkTrace::Direction::In,
                        discardingLine ? QByteArrayView("[line too long: dropped]")
                                       : QByteArrayView(pendingAnswer, pendingLength - 2));
    ++linesReceived;
    quint64 answered = 0;
    // A discarded line still counts as an answer line: it matches nothing but lets the next
    // command go, so an over-long reply cannot stall the queue.
    if (!discardingLine) {
        const int end = pendingLength - 2; // the CR LF
        for (int i = 0; i < end; ++i) {
            const auto byte = static_cast<unsigned char>(pendingAnswer[i]);
            if (byte < 0x20 || byte >= 0x80)
                pendingAnswer[i] = ' ';
        }
        AMsg amsg;
        // Every byte is ASCII now.
        amsg.Parse(QString::fromLatin1(pendingAnswer, end));
        pendingLength = 0;
        pendingAnswer[0] = '\0';

        QueuedCommand entry;
        if (queue.TakeAnswered(amsg.command, &entry)) {
            answered = entry.serial;
            ClearBusy(entry, amsg);
            if (entry.smsg.kind == SMsg::InitialRead)
                StoreSpeedTable(amsg);
            else
                emit NewMsg(entry.smsg, amsg);
            // A run that takes over an axis starts there after the end of the move before it.
            for (const int axis : std::exchange(joined, {}))
                if (axisBusy[axis])
                    emit RunJoined(marks[axis].owner, axis);
        }
    }
    pendingLength = 0;
    pendingAnswer[0] = '\0';
    discardingLine = false;

    queue.LineHandled(answered);
    SendCMD0();
}

void ARIES::ArmAnswerTimer()
{
    // Moves are left out: their answer comes when the motion ends, however long that takes,
    // and a controller that answers nothing else is caught by the other commands and the polls.
    qint64 first = -1;
    for (const QueuedCommand &entry : queue.Written()) {
        if (CommandQueue::IsMotion(entry))
            continue;
        if (first < 0 || entry.writtenAt < first)
            first = entry.writtenAt;
    }
    if (first < 0) {
        answerTimer->stop();
        return;
    }
    const qint64 due = first + answerTimeout.count() - clock.elapsed();
    answerTimer->start(std::chrono::milliseconds(std::max<qint64>(due, 0)));
}

void ARIES::CheckAnswers()
{
    const qint64 now = clock.elapsed();
    const auto overdue = [&](const QueuedCommand &entry) {
        return !CommandQueue::IsMotion(entry) && now - entry.writtenAt >= answerTimeout.count();
    };

    for (const QueuedCommand &entry : queue.Written()) {
        if (overdue(entry) && entry.linesBefore == linesReceived) {
            // Nothing at all has come since: the controller is gone, or hangs.
            LinkLost(QStringLiteral("no answer within %1 s").arg(Seconds(answerTimeout)));
            return;
        }
    }

    // The controller talks but one answer has not come: that command alone gives up.
    QList<QueuedCommand> expired;
    for (qsizetype i = 0; i < queue.Written().size();) {
        if (overdue(queue.Written().at(i)))
            expired.append(queue.TakeWritten(i));
        else
            ++i;
    }
    for (const QueuedCommand &entry : std::as_const(expired)) {
        if (entry.smsg.kind != SMsg::PositionPoll && entry.smsg.kind != SMsg::InitialRead)
            qDebug().noquote() << QStringLiteral("No answer to %1 within %2 s")
                                      .arg(entry.command, Seconds(answerTimeout));
        Fail(entry);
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
        Fail(QueuedCommand{smsg, QStringLiteral("WTB%1").arg(axis), QString()});
        return;
    }

    // A slot outside the table is written with zeros where its stored values would go.
    SpeedTableEntry outside;
    SpeedTableEntry &entry = InRange(axis, Config::AxisCount) && InRange(slot, SlotCount)
        ? speedTables[axis][slot]
        : outside;
    entry.params[1] = speed;

    const int start = entry.params[0] <= speed / 2.0 ? entry.params[0]
                                                      : static_cast<int>(0.4 * speed);
    const int rate = speed >= 1000 ? 4 * (speed / 1000) + 12 : 15 * (speed / 1000) + 1;
    const QString args = QStringLiteral("/%1/%2/%3/%4/%5/%6")
                             .arg(slot)
                             .arg(start)
                             .arg(speed)
                             .arg(rate)
                             .arg(rate)
                             .arg(entry.params[4]);
    Enqueue(QueuedCommand{smsg, QStringLiteral("WTB%1").arg(axis), args});
}

void ARIES::ReadPosition(int axis)
{
    if (!socket || linkDown || !InRange(axis, Config::AxisCount))
        return;
    // One read of an axis at a time: two answers with the same echo could not be told apart,
    // and a poll that overtook a client's read over and over would starve it.
    const QueuedCommand &poll = PollCommand(axis);
    if (queue.Pending(poll.command))
        return;
    Enqueue(poll);
}

// Polls are the most frequent commands: the request and command of an axis's poll are made
// once, and again only when the node or the axis names change.
const QueuedCommand &ARIES::PollCommand(int axis)
{
    if (pollNode != nodeName) {
        std::fill(std::begin(polls), std::end(polls), QueuedCommand{});
        pollNode = nodeName;
    }
    QueuedCommand &poll = polls[axis];
    if (poll.command.isEmpty()) {
        poll.smsg.kind = SMsg::PositionPoll;
        // An axis without a channel has nothing to announce its position from.
        const QString name = axisNames.value(axis);
        if (!name.isEmpty())
            poll.smsg.receiver = nodeName + QLatin1Char('.') + name;
        poll.command = QStringLiteral("RDP") + QString::number(axis);
    }
    return poll;
}

void ARIES::EndWatch(int axis)
{
    if (InRange(axis, Config::AxisCount))
        EndTracking(axis, false, 0);
}

void ARIES::Track(int axis, quint64 holder, const SMsg &owner)
{
    axisBusy[axis] = true;
    marks[axis].holder = holder;
    marks[axis].owner = owner;
    UpdatePolling();
}

// Ends the tracking of the move that holds axis. cause is the serial of the command whose
// answer ends it (0 for none): a run queued after that command is not stopped by it, and
// takes the axis over.
void ARIES::EndTracking(int axis, bool failed, quint64 cause)
{
    if (!axisBusy[axis])
        return;
    Mark &mark = marks[axis];
    const SMsg owner = std::exchange(mark.owner, SMsg{});
    const quint64 nextRun = std::exchange(mark.nextRun, 0);
    const SMsg nextRunOwner = std::exchange(mark.nextRunOwner, SMsg{});
    axisBusy[axis] = false;
    mark.holder = 0;
    emit MoveEnded(owner, axis, failed);

    if (linkDown) {
        UpdatePolling();
        return;
    }
    if (nextRun != 0 && nextRun > cause && runMembers.contains(nextRun)) {
        // The run goes on polling the axis; its start is announced once the answer that ended
        // the move before it has been handled.
        Track(axis, nextRun, nextRunOwner);
        joined.append(axis);
        return;
    }
    UpdatePolling();
    // The last position, read after the end. A poll that still waits is answered after the
    // end too and serves as the last read.
    ReadPosition(axis);
}

void ARIES::UpdatePolling()
{
    const bool any = std::any_of(std::begin(axisBusy), std::end(axisBusy), [](bool b) { return b; });
    if (any && !pollTimer->isActive())
        pollTimer->start();
    else if (!any)
        pollTimer->stop();
}

void ARIES::MarkBusy(const QueuedCommand &entry)
{
    const QStringView command(entry.command);
    const QStringView word = command.left(3);
    const bool run = entry.smsg.kind == SMsg::SyncRun;
    int axis = 0;
    if (word == QLatin1String("MPS")) {
        // Only a run that a request started is tracked; one typed by hand is not.
        if (!run || !DecimalNumber(command.mid(3), &axis))
            return;
        // The run holds the marks of the members queued before it; a member whose axis still
        // moves in another move is taken over when that move ends.
        QList<int> members;
        for (const auto &[member, mpi] : std::exchange(nextRunMembers, {})) {
            members.append(member);
            Mark &mark = marks[member];
            if (mpi != 0 && mark.holder == mpi) {
                mark.holder = entry.serial;
            } else if (axisBusy[member] && mark.holder != entry.serial) {
                mark.nextRun = entry.serial;
                mark.nextRunOwner = entry.smsg;
            }
        }
        runMembers.insert(entry.serial, members);
        return;
    }
    const bool groupMember = word == QLatin1String("MPI");
    if (groupMember && !run)
        return;
    if (!groupMember && word != QLatin1String("APS") && word != QLatin1String("RPS"))
        return;
    // MPI names its group position and a "/" before the axis. A move whose text holds its
    // arguments ("APS2/4/100/0") names no axis that can be read: it takes no mark at all.
    if (!DecimalNumber(command.mid(groupMember ? 5 : 3), &axis))
        return;
    // Operator input can name any number; only the table's axes take a mark.
    if (!InRange(axis, Config::AxisCount))
        return;
    if (groupMember) {
        if (nextRunMembers.size() == kMaxSyncAxes)
            return;
        nextRunMembers.append({axis, axisBusy[axis] ? 0 : entry.serial});
    }
    if (!axisBusy[axis])
        Track(axis, entry.serial, entry.smsg);
}

void ARIES::ClearBusy(const QueuedCommand &entry, const AMsg &amsg)
{
    const QStringView word = QStringView(entry.command).left(3);
    const bool failed = amsg.status == QLatin1String("E");

    if (word == QLatin1String("APS") || word == QLatin1String("RPS")) {
        // Only the mark that this command holds ends with its answer: a move written while its
        // axis was already busy, and refused for that, must not end the move that runs.
        int axis = 0;
        if (DecimalNumber(QStringView(entry.command).mid(3), &axis)
            && InRange(axis, Config::AxisCount) && marks[axis].holder == entry.serial)
            EndTracking(axis, failed, entry.serial);
    } else if (word == QLatin1String("MPS")) {
        const auto run = runMembers.constFind(entry.serial);
        if (run == runMembers.constEnd())
            return;
        const QList<int> members = *run;
        runMembers.erase(run);
        // The members still in the run end with it, in the order of the run; a member stopped
        // during the run has ended already.
        for (const int member : members) {
            if (marks[member].nextRun == entry.serial) {
                marks[member].nextRun = 0;
                marks[member].nextRunOwner = SMsg{};
            }
            if (axisBusy[member] && marks[member].holder == entry.serial)
                EndTracking(member, failed, entry.serial);
        }
    } else if (word == QLatin1String("STP")) {
        // A stop the controller refused has stopped nothing.
        int axis = 0;
        if (failed || !DecimalNumber(QStringView(entry.command).mid(3), &axis))
            return;
        // Axis 0 stops every axis. A stop ends only the moves queued before it.
        for (int a = 0; a < Config::AxisCount; ++a)
            if ((axis == 0 || a == axis) && axisBusy[a] && marks[a].holder < entry.serial)
                EndTracking(a, false, entry.serial);
    }
}

void ARIES::StoreSpeedTable(const AMsg &amsg)
{
    // A refused read, or one that does not say which slot it reports, leaves the slot unread.
    if (amsg.mnemonic != QLatin1String("RTB") || amsg.status == QLatin1String("E"))
        return;
    const int axis = NumberOf(amsg.axis);
    int slot = 0;
    if (!DecimalNumber(amsg.params.value(0), &slot) || !InRange(axis, Config::AxisCount)
        || !InRange(slot, SlotCount))
        return;
    SpeedTableEntry &entry = speedTables[axis][slot];
    entry.axis = axis;
    entry.slot = slot;
    // Values missing from a short answer are stored as 0.
    for (int i = 0; i < 7; ++i)
        entry.params[i] = NumberOf(amsg.params.value(i + 1));
}

bool ARIES::SpeedTableRead(int axis, int slot) const
{
    return InRange(axis, Config::AxisCount) && InRange(slot, SlotCount)
        && speedTables[axis][slot].slot == slot;
}

void ARIES::ReadInitialStatus()
{
    SMsg read;
    read.kind = SMsg::InitialRead;
    for (auto it = axisNumbers.cbegin(); it != axisNumbers.cend(); ++it)
        for (int slot = 0; slot < SlotCount; ++slot)
            QueueCMD(read, QStringLiteral("RTB%1").arg(it.value()),
                     QStringLiteral("/%1").arg(slot));
}

void ARIES::WatchP()
{
    // An axis whose read still waits for its answer is not read again: on a slow link polls
    // would otherwise pile up ahead of every command.
    for (int axis = 0; axis < Config::AxisCount; ++axis)
        if (axisBusy[axis])
            ReadPosition(axis);
}
