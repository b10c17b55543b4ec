/*
 * Plays the controller's side of a text link over TCP. Bytes collected per client are cut into
 * commands, which run at once or, when a latency is set, wait in one queue shared by the clients
 * and drained by a single-shot timer. A command is parsed in full before it changes anything; it
 * is then answered directly or starts a move whose answer follows when the motion ends. A moving
 * axis is described by its start, target, speed and clock, so its place can be computed at any
 * moment, while the periodic step serves to notice arrivals. There is no locking: calls belong in
 * the thread of the object's event loop.
 */
#include "ariessim.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <limits>

using namespace std::chrono_literals;

namespace {

// Moving axes advance in steps this long; their positions follow the clock, not the steps.
constexpr std::chrono::milliseconds kStepInterval = 20ms;
// A client that sends this much without a CR LF is sending no commands.
constexpr qsizetype kMaxCommandLength = 4096;

const QString kNormal = QStringLiteral("C");
const QString kError = QStringLiteral("E");

// Speed of each slot in pulses per second: slot 0 is the low speed, 4 the middle, 9 the high.
constexpr int kDefaultSpeeds[AriesSim::SlotCount] = {1000, 1500, 2000, 2500, 3000, 4000,
                                                     5000, 6000, 7000, 8000, 9000, 10000};

// A plain decimal number, as the link writes them: no blanks, no plus sign.
bool ParseNumber(const QString &text, qint64 *value)
{
    // Fifteen digits at most keep the value far inside 64 bits, so the conversion cannot overflow
    // and a relative target can still be added to a position.
    static const QRegularExpression number(QStringLiteral("^-?[0-9]{1,15}$"));
    if (!number.match(text).hasMatch())
        return false;
    *value = text.toLongLong();
    return true;
}

bool ParseIndex(const QString &text, int first, int last, int *value)
{
    qint64 number = 0;
    // The minus sign is tested by itself because "-0" parses to 0 and would pass the range check.
    if (!ParseNumber(text, &number) || text.startsWith(u'-') || number < first || number > last)
        return false;
    *value = static_cast<int>(number);
    return true;
}

bool ParseAxis(const QString &text, int *axis)
{
    return ParseIndex(text, 0, AriesSim::AxisCount - 1, axis);
}

bool ParseSlot(const QString &text, int *slot)
{
    return ParseIndex(text, 0, AriesSim::SlotCount - 1, slot);
}

bool InRange(int value, int count)
{
    return value >= 0 && value < count;
}

} // namespace

AriesSim::AriesSim(QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
    , motionTimer(new QTimer(this))
    , latencyTimer(new QTimer(this))
{
    for (Axis &axis : axes) {
        for (int slot = 0; slot < SlotCount; ++slot) {
            const int speed = kDefaultSpeeds[slot];
            // Integer division puts the rates in steps of whole thousands: 1000 and 1500 both give
            // 16, 2500 gives 20 and 10000 gives 52.
            const int rate = 4 * (speed / 1000) + 12;
            // Start speed, speed, acceleration and deceleration rates; the rest is only kept.
            const int values[SlotValues] = {speed / 4, speed, rate, rate, 50, 0, 0};
            std::copy(std::begin(values), std::end(values), axis.speeds[slot]);
        }
    }
    motionTimer->setInterval(kStepInterval);
    connect(motionTimer, &QTimer::timeout, this, &AriesSim::step);
    // Single shot, because executeNext() starts it again only while commands are left.
    latencyTimer->setSingleShot(true);
    latencyTimer->setTimerType(Qt::PreciseTimer);
    connect(latencyTimer, &QTimer::timeout, this, &AriesSim::executeNext);
    connect(server, &QTcpServer::newConnection, this, &AriesSim::acceptClients);
}

AriesSim::~AriesSim()
{
    // Cuts the clients off while the members their slots use still exist; the server and the
    // timers are child objects and go later, in QObject's destructor.
    close();
}

bool AriesSim::listen(const QHostAddress &address, quint16 port)
{
    return server->listen(address, port);
}

quint16 AriesSim::serverPort() const
{
    return server->serverPort();
}

QString AriesSim::errorString() const
{
    return server->errorString();
}

void AriesSim::close()
{
    server->close();
    // Commands still waiting are dropped without taking effect. Moves under way are left alone and
    // run on to their targets.
    pending.clear();
    latencyTimer->stop();
    const QList<QTcpSocket *> clients = buffers.keys();
    // Emptied before the sockets are aborted: a readClient() loop that led here finds its entry
    // gone and returns.
    buffers.clear();
    for (QTcpSocket *client : clients) {
        // Disconnected first, since abort() can emit disconnected and so run dropClient() for a
        // socket that is already being disposed of here.
        disconnect(client, nullptr, this, nullptr);
        client->abort();
        client->deleteLater();
    }
}

qint64 AriesSim::position(int axis) const
{
    if (!InRange(axis, AxisCount))
        return 0;
    // Between two steps the clock still tells where a moving axis is.
    const Axis &a = axes[axis];
    if (!a.moving)
        return a.position;
    // The speed is constant over the whole way; the table's rates play no part. At 3000 pulses/s,
    // 20 ms give 60 pulses, so a move from 100 towards 0 stands at 40. The product is taken in
    // double because speed times nanoseconds can exceed 64 bits, at the largest int speed after
    // about 4.3 s.
    const qint64 travelled =
        static_cast<qint64>(static_cast<double>(a.speed) * a.clock.nsecsElapsed() / 1e9);
    const qint64 distance = qAbs(a.target - a.from);
    // Ends exactly on the target, which the comparison in advance() relies on.
    if (travelled >= distance)
        return a.target;
    return a.target > a.from ? a.from + travelled : a.from - travelled;
}

void AriesSim::setPosition(int axis, qint64 position)
{
    if (!InRange(axis, AxisCount))
        return;
    Axis &a = axes[axis];
    a.position = position;
    // A moving axis carries on towards its target from the new place.
    if (a.moving) {
        // Both must change together: position() works from them, so the new a.position alone would
        // be overwritten at the next step.
        a.from = position;
        a.clock.restart();
    }
}

bool AriesSim::isMoving(int axis) const
{
    return InRange(axis, AxisCount) && axes[axis].moving;
}

QList<int> AriesSim::speedSlot(int axis, int slot) const
{
    if (!InRange(axis, AxisCount) || !InRange(slot, SlotCount))
        return {};
    const int *values = axes[axis].speeds[slot];
    return QList<int>(values, values + SlotValues);
}

void AriesSim::setSpeedSlot(int axis, int slot, const QList<int> &values)
{
    if (!InRange(axis, AxisCount) || !InRange(slot, SlotCount))
        return;
    // A short list changes only the leading values: {100, 2000} sets the start speed and the speed
    // and keeps the other five. Values beyond the seventh are ignored. A move under way keeps the
    // speed it started with.
    for (int i = 0; i < SlotValues && i < values.size(); ++i)
        axes[axis].speeds[slot][i] = values.at(i);
}

void AriesSim::setRejected(const QString &word, bool reject)
{
    // The word is compared when a command is executed, not when it arrives, so a change also
    // affects commands still in the queue.
    if (reject)
        rejected.insert(word);
    else
        rejected.remove(word);
}

void AriesSim::setSilent(bool quiet)
{
    // Commands go on taking effect; the answers suppressed meanwhile are lost, not sent later.
    silent = quiet;
}

void AriesSim::reset()
{
    for (int axis = 0; axis < AxisCount; ++axis) {
        Axis &a = axes[axis];
        if (!a.moving)
            continue;
        // Must come before moving is cleared: for an axis at rest position() returns the stored
        // value, which would be that of the last step.
        a.position = position(axis);
        a.moving = false;
        a.grouped = false;
        a.client = nullptr;
    }
    // Registrations made by MPI are forgotten too, so a later MPS needs them anew.
    for (Member &m : members)
        m = Member{};
    groupRemaining = 0;
    groupClient = nullptr;
    pending.clear();
    latencyTimer->stop();
    updateTimer();
}

void AriesSim::setLatency(std::chrono::milliseconds latency)
{
    // A negative latency counts as zero, the value at which readClient() bypasses the queue.
    latencyTimer->setInterval(std::max(latency, std::chrono::milliseconds(0)));
}

void AriesSim::acceptClients()
{
    while (QTcpSocket *client = server->nextPendingConnection()) {
        // An answer goes out at once, as a controller's does.
        client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // An entry here marks a client as being served; readClient() ignores a socket without one.
        buffers.insert(client, QByteArray());
        connect(client, &QTcpSocket::readyRead, this, [this, client] { readClient(client); });
        connect(client, &QTcpSocket::disconnected, this, [this, client] { dropClient(client); });
    }
}

void AriesSim::dropClient(QTcpSocket *client)
{
    buffers.remove(client);
    // Deleted later because this runs inside a signal of the socket itself. Its moves and queued
    // commands stay; their QPointers become null once it is deleted.
    client->deleteLater();
}

void AriesSim::readClient(QTcpSocket *client)
{
    auto it = buffers.find(client);
    if (it == buffers.end())
        return;
    // A read may bring part of a command or several at once; what is incomplete stays in the
    // buffer for the next read.
    it->append(client->readAll());
    for (;;) {
        // A slot connected to a signal may have closed the server meanwhile.
        it = buffers.find(client);
        if (it == buffers.end())
            return;
        const qsizetype end = it->indexOf("\r\n");
        if (end < 0) {
            // The overlong text is discarded, but a final CR is kept so that an LF arriving next
            // completes the line end instead of becoming the first character of the next command.
            if (it->size() > kMaxCommandLength)
                *it = it->endsWith('\r') ? QByteArray("\r") : QByteArray();
            return;
        }
        QByteArray frame = it->left(end);
        // Taken out before the signal is emitted, as a slot may change the buffers and leave this
        // iterator invalid.
        it->remove(0, end + 2);
        // Commands come framed by STX; one typed by hand without it is taken as well.
        if (frame.startsWith('\x02'))
            frame.remove(0, 1);
        const QString command = QString::fromLatin1(frame);
        emit commandReceived(command);
        if (latencyTimer->interval() == 0) {
            execute(client, command);
            continue;
        }
        pending.append(Pending{client, command});
        // Starting a running timer again would put off the command being worked on with every
        // arrival. With 3 ms of latency, two commands arriving together are done after about 3 and
        // 6 ms.
        if (!latencyTimer->isActive())
            latencyTimer->start();
    }
}

// The command that has waited longest is done now; the next one takes its own time after it.
void AriesSim::executeNext()
{
    if (pending.isEmpty())
        return;
    // Taken off the queue as a copy, so the command survives a slot that clears the queue while it
    // is being executed.
    const Pending next = pending.takeFirst();
    if (!pending.isEmpty())
        latencyTimer->start();
    // A client that has gone meanwhile gets no answer, but its command still takes effect.
    execute(next.client, next.command);
}

void AriesSim::execute(QTcpSocket *client, const QString &command)
{
    // "APS3/4/1000/0" gives the word APS, the echo APS3 and the fields 3, 4, 1000 and 0;
    // "MPI1/5/0/4" gives the echo MPI1/5.
    const QString word = command.left(3);
    // The echo is what the link matches on: the word with its axis, for MPI with its member
    // number and axis.
    const QString echo =
        command.section(u'/', 0, word == QLatin1String("MPI") ? 1 : 0);
    const QStringList fields = command.mid(3).split(u'/');
    // A rejected word never reaches run(), so its command changes nothing.
    if (rejected.contains(word) || !run(client, word, echo, fields))
        reply(client, {kError, echo});
}

// Carries out one command; false when it is unknown or malformed, and nothing was answered.
bool AriesSim::run(QTcpSocket *client, const QString &word, const QString &echo,
                   const QStringList &fields)
{
    int axis = 0;
    int slot = 0;

    if (word == QLatin1String("RDP") || word == QLatin1String("STR")) {
        if (fields.size() != 1 || !ParseAxis(fields.at(0), &axis))
            return false;
        // RDP computes the place at this instant, while STR reads the flag, which stays 1 until
        // the step that notices the arrival.
        const QString value = word == QLatin1String("RDP")
            ? QString::number(position(axis))
            : QString::number(axes[axis].moving ? 1 : 0);
        reply(client, {kNormal, echo, value});
        return true;
    }

    if (word == QLatin1String("RTB")) {
        if (fields.size() != 2 || !ParseAxis(fields.at(0), &axis)
            || !ParseSlot(fields.at(1), &slot))
            return false;
        // The echo holds only the word and axis, so the slot follows as a token of its own, then
        // its seven values: ten tokens in all.
        QStringList tokens{kNormal, echo, QString::number(slot)};
        for (int value : axes[axis].speeds[slot])
            tokens << QString::number(value);
        reply(client, tokens);
        return true;
    }

    if (word == QLatin1String("WTB")) {
        if (fields.size() < 3 || fields.size() > 2 + SlotValues || !ParseAxis(fields.at(0), &axis)
            || !ParseSlot(fields.at(1), &slot))
            return false;
        QList<int> values;
        for (qsizetype i = 2; i < fields.size(); ++i) {
            qint64 value = 0;
            // Fifteen digits can exceed an int, so the range is checked before the cast.
            if (!ParseNumber(fields.at(i), &value) || value < std::numeric_limits<int>::min()
                || value > std::numeric_limits<int>::max())
                return false;
            values << static_cast<int>(value);
        }
        // Stored only after every field has parsed; a bad value leaves the whole slot as it was.
        setSpeedSlot(axis, slot, values);
        reply(client, {kNormal, echo});
        return true;
    }

    if (word == QLatin1String("APS") || word == QLatin1String("RPS"))
        return startMove(client, echo, fields, word == QLatin1String("RPS"));

    if (word == QLatin1String("STP")) {
        if (fields.size() != 2 || !ParseAxis(fields.at(0), &axis)
            || (fields.at(1) != QLatin1String("0") && fields.at(1) != QLatin1String("1")))
            return false;
        // The moves that the stop ends are answered first, then the stop itself.
        if (axis == 0) {
            // Axis 0 stands for all axes in this command; stop() skips those at rest.
            for (int a = 0; a < AxisCount; ++a)
                stop(a);
        } else {
            stop(axis);
        }
        reply(client, {kNormal, echo});
        return true;
    }

    if (word == QLatin1String("MPI")) {
        int member = 0;
        int relative = 0;
        if (fields.size() != 4 || !ParseIndex(fields.at(0), 1, 4, &member)
            || !ParseAxis(fields.at(1), &axis) || !ParseIndex(fields.at(2), 0, 1, &relative)
            || !ParseSlot(fields.at(3), &slot))
            return false;
        // Registering a member number again replaces its entry. The four entries are shared by all
        // clients.
        members[member - 1] = Member{true, axis, relative == 1, slot};
        reply(client, {kNormal, echo});
        return true;
    }

    if (word == QLatin1String("MPS"))
        return startGroup(client, echo, fields);

    return false;
}

bool AriesSim::startMove(QTcpSocket *client, const QString &echo, const QStringList &fields,
                         bool relative)
{
    int axis = 0;
    int slot = 0;
    qint64 target = 0;
    qint64 unused = 0;
    // The fourth field must be a number, but its value has no effect.
    if (fields.size() != 4 || !ParseAxis(fields.at(0), &axis) || !ParseSlot(fields.at(1), &slot)
        || !ParseNumber(fields.at(2), &target) || !ParseNumber(fields.at(3), &unused))
        return false;
    Axis &a = axes[axis];
    const int speed = a.speeds[slot][1];
    // A busy axis is refused rather than redirected, and a speed of zero would give a move that
    // never ends.
    if (a.moving || speed <= 0)
        return false;
    // The axis is at rest here, so its stored position is current: 200 from 500 leads to 700.
    if (relative)
        target += a.position;
    if (target == a.position) {
        reply(client, {kNormal, echo, QString::number(a.position)});
        return true;
    }
    // No answer is sent yet: the echo and client are kept for finish(). The flag has to be set
    // before updateTimer(), which looks at it to decide whether steps are needed.
    a.moving = true;
    a.from = a.position;
    a.target = target;
    a.speed = speed;
    a.grouped = false;
    a.echo = echo;
    a.client = client;
    a.clock.start();
    updateTimer();
    return true;
}

// MPS<m>/<target>/<m>/<target>/.../0: the registered members start together, and the
// answer goes out when the last of them stops.
bool AriesSim::startGroup(QTcpSocket *client, const QString &echo, const QStringList &fields)
{
    // One group runs at a time. The pairs and the closing 0 make an odd count: MPS1/1000/2/-500/0
    // has five fields.
    if (groupRemaining > 0 || fields.size() < 3 || fields.size() % 2 == 0
        || fields.last() != QLatin1String("0"))
        return false;

    struct Start
    {
        int axis;
        qint64 target;
        int speed;
    };
    // Everything is checked and collected first, so that one bad member keeps the whole group from
    // starting.
    QList<Start> starts;
    QSet<int> usedAxes;
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
        int member = 0;
        qint64 value = 0;
        if (!ParseIndex(fields.at(i), 1, 4, &member) || !ParseNumber(fields.at(i + 1), &value))
            return false;
        const Member &m = members[member - 1];
        // Two members may be registered for one axis, but cannot start together; this also catches
        // a member named twice.
        if (!m.registered || usedAxes.contains(m.axis))
            return false;
        const Axis &a = axes[m.axis];
        const int speed = a.speeds[m.slot][1];
        if (a.moving || speed <= 0)
            return false;
        usedAxes.insert(m.axis);
        starts.append(Start{m.axis, m.relative ? a.position + value : value, speed});
    }

    // A start uses up all registrations, including members it did not name; a refused MPS leaves
    // them in place.
    for (Member &m : members)
        m = Member{};
    for (const Start &start : starts) {
        Axis &a = axes[start.axis];
        // A member already at its target is not counted, as no finish() would ever count it down
        // again.
        if (start.target == a.position)
            continue;
        a.moving = true;
        a.from = a.position;
        a.target = start.target;
        a.speed = start.speed;
        a.grouped = true;
        a.echo.clear();
        a.client = nullptr;
        a.clock.start();
        ++groupRemaining;
    }
    if (groupRemaining == 0) {
        reply(client, {kNormal, echo});
        return true;
    }
    groupEcho = echo;
    groupClient = client;
    updateTimer();
    return true;
}

void AriesSim::stop(int axis)
{
    if (!axes[axis].moving)
        return;
    // Brings the position up to this moment first, since finish() reports it; a stopped move is
    // answered like a completed one, with the place it reached.
    advance(axis);
    finish(axis);
}

void AriesSim::step()
{
    for (int axis = 0; axis < AxisCount; ++axis)
        if (axes[axis].moving && advance(axis))
            finish(axis);
    // Ends the stepping once nothing moves, also after stop(), which leaves the timer running
    // until this next step.
    updateTimer();
}

// Brings the position up to the clock; true when the target is reached.
bool AriesSim::advance(int axis)
{
    Axis &a = axes[axis];
    a.position = position(axis);
    return a.position == a.target;
}

void AriesSim::finish(int axis)
{
    Axis &a = axes[axis];
    // Cleared before the answer goes out, so a slot connected to answerSent already finds the axis
    // at rest.
    a.moving = false;
    if (!a.grouped) {
        reply(a.client, {kNormal, a.echo, QString::number(a.position)});
        return;
    }
    a.grouped = false;
    // Stopped members count as well. The group's answer carries no position.
    if (--groupRemaining == 0)
        reply(groupClient, {kNormal, groupEcho});
}

void AriesSim::reply(QTcpSocket *client, const QStringList &tokens)
{
    // The answer of a client that has gone is dropped, as is every answer while silent.
    if (silent || !client)
        return;
    const QString line = tokens.join(u'\t');
    client->write(line.toLatin1() + "\r\n");
    emit answerSent(line);
}

void AriesSim::updateTimer()
{
    bool anyMoving = false;
    for (const Axis &a : axes)
        anyMoving = anyMoving || a.moving;
    // A running timer is not started again, because that would delay the step of axes already
    // moving.
    if (anyMoving && !motionTimer->isActive())
        motionTimer->start();
    else if (!anyMoving)
        motionTimer->stop();
}
