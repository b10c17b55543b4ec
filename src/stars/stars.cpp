#include "stars.h"

#include "linksocket.h"
#include "linktrace.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QFile>
#include <QMetaMethod>
#include <QStringBuilder>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

using namespace std::chrono_literals;

namespace {
const QString undefinedCommand = QStringLiteral("Er: Undefined Command");
const QString systemNode = QStringLiteral("System");
const QString positionEvent = QStringLiteral("_ChangedValue ");
// How often waiting output is checked for progress, as a part of the time-out.
constexpr std::chrono::milliseconds kMinOutputCheck = 10ms;
constexpr std::chrono::milliseconds kMaxOutputCheck = 1s;
// The longest interval a QTimer can hold.
constexpr std::chrono::milliseconds kMaxReconnectDelay{INT_MAX};
// STARS_TIMEOUT overrides it.
constexpr std::chrono::milliseconds kDefaultTimeout = 30s;
// A key-exchange line whose line feed does not follow its first byte within this wait is
// taken as it is, for servers that end it with nothing.
constexpr std::chrono::milliseconds kPartialLineWait = 200ms;

double Seconds(std::chrono::milliseconds wait)
{
    return std::chrono::duration<double>(wait).count();
}

QByteArrayView WithoutLineFeed(const QByteArray &line)
{
    return line.endsWith('\n') ? QByteArrayView(line).chopped(1) : QByteArrayView(line);
}

void Trace(LinkTrace::Direction direction, QByteArrayView line)
{
    LinkTrace::Line(LinkTrace::Link::Stars, direction, line);
}

// A verdict that refuses the node is an error answer: its text, after the address when it
// has one, begins with "Er:".
bool Refusal(const QByteArray &verdict)
{
    QByteArray text = verdict.simplified();
    const qsizetype space = text.indexOf(' ');
    const qsizetype arrow = text.indexOf('>');
    if (arrow >= 0 && (space < 0 || arrow < space))
        text = space < 0 ? QByteArray() : text.mid(space + 1);
    return text.startsWith("Er:");
}
}

Stars::Stars()
    : timeout(kDefaultTimeout)
    , waitTimer(new QTimer(this))
    , partialLineTimer(new QTimer(this))
    , outputTimer(new QTimer(this))
    , reconnectTimer(new QTimer(this))
{
    reconnectTimer->setSingleShot(true);
    connect(reconnectTimer, &QTimer::timeout, this, [this] {
        qDebug().noquote() << tr("Reconnecting to Stars Server [%1] [%2]")
                                  .arg(serverAddress, QString::number(serverPort));
        ReConnect();
    });
    waitTimer->setSingleShot(true);
    connect(waitTimer, &QTimer::timeout, this, &Stars::WaitExpired);
    connect(outputTimer, &QTimer::timeout, this, &Stars::CheckOutput);
    SetTimeout(timeout);
    partialLineTimer->setSingleShot(true);
    partialLineTimer->setInterval(kPartialLineWait);
    connect(partialLineTimer, &QTimer::timeout, this, [this] {
        if (socket && connState != Ready && socket->bytesAvailable() > 0)
            TakeKeyExchangeLine();
    });
    // Lines written to the socket go out when the event loop next finds it writable, one more
    // pass through the loop for every answer; written just before the loop waits, the lines of
    // a pass go out together. Output the system does not take waits for the socket as before.
    if (auto *dispatcher = QAbstractEventDispatcher::instance(thread()))
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &Stars::FlushOutput);
}

Stars::~Stars()
{
    // Closing the socket signals its disconnection, which is no loss to recover from here.
    if (socket)
        socket->disconnect(this);
    delete socket;
}

void Stars::LoadKeys(const QString &keyFileName, const QString &nodeName)
{
    qDebug() << "key file names " << keyFileName << nodeName;
    this->nodeName = nodeName;

    if (!keyFileName.isEmpty()) {
        switch (ReadKeyFile(keyFileName + QStringLiteral(".key"))) {
        case KeyFile::Read:
            return;
        case KeyFile::CannotOpen:
            qDebug().noquote() << tr("Cannot open [%1.key]").arg(keyFileName);
            break;
        case KeyFile::NoKey:
            // Without a word there is nothing to answer a challenge with.
            qDebug().noquote() << tr("Key file [%1.key] holds no key").arg(keyFileName);
            break;
        }
    }

    // The built-in key file is named after the node, not after the key file.
    if (ReadKeyFile(QStringLiteral(":") + nodeName + QStringLiteral(".key")) == KeyFile::Read)
        return;

    qDebug().noquote() << tr("Cannot open both [%1.key] and [:%2.key]").arg(keyFileName, nodeName);
    std::exit(1);
}

// Appends the file's words to keys, in file order.
Stars::KeyFile Stars::ReadKeyFile(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return KeyFile::CannotOpen;
    QTextStream stream(&file);
    QStringList words;
    while (!stream.atEnd()) {
        QString word;
        stream >> word;
        if (!word.isEmpty())
            words.append(word);
    }
    file.close();
    if (words.isEmpty())
        return KeyFile::NoKey;
    keys += words;
    keyCount = int(keys.size());
    return KeyFile::Read;
}

void Stars::SetReconnectDelay(std::chrono::milliseconds delay)
{
    reconnectDelay = std::clamp(delay, 0ms, kMaxReconnectDelay);
    if (reconnectDelay == 0ms)
        reconnectTimer->stop();
}

void Stars::SetTimeout(std::chrono::milliseconds timeout)
{
    this->timeout = timeout <= 0ms ? kDefaultTimeout : std::min(timeout, kMaxReconnectDelay);
    outputTimer->setInterval(std::clamp(this->timeout / 4, kMinOutputCheck, kMaxOutputCheck));
}

void Stars::ConnectToServer()
{
    if ((socket && socket->state() == QAbstractSocket::ConnectedState) || !connectPending)
        return;
    connectPending = false;
    if (!socket)
        socket = new QTcpSocket;

    emit AskRecord(tr("Connecting Stars Server [%1] [%2] as [%3]")
                       .arg(serverAddress, QString::number(serverPort), nodeName));
    connState = WaitChallenge;
    outputTotal = 0;
    inputBuffer.clear();
    outputBlocked = false;
    skippingLine = false;
    connect(socket, &QTcpSocket::readyRead, this, &Stars::ReceiveMessageFromStars,
            Qt::UniqueConnection);
    connect(socket, &QTcpSocket::connected, this, &Stars::Connected, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::bytesWritten, this, &Stars::OutputTaken, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::disconnected, this, &Stars::ConnectionLost, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::errorOccurred, this, &Stars::ConnectionLost,
            Qt::UniqueConnection);
    // Watched from before the start, which may already fail.
    Watch(Waiting::Connection);
    socket->connectToHost(serverAddress, serverPort, QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

void Stars::SetNewSVAddress(QString item)
{
    serverAddress = item;
    qDebug() << "Stars Server " << serverAddress;
    if (socket) {
        DropSocket();
        ConnectToServer();
    }
}

void Stars::SetNewSVPort(QString item)
{
    bool ok = false;
    const int port = item.toInt(&ok, 10);
    // A number outside the port range would otherwise wrap to some unrelated port.
    serverPort = (ok && port >= 0 && port <= 65535) ? quint16(port) : quint16(0);
    qDebug() << "Stars Port " << serverPort;
    if (socket) {
        DropSocket();
        ConnectToServer();
    }
}

void Stars::ReConnect()
{
    if (socket) {
        DropSocket();
        ConnectToServer();
    }
    emit ReConnected();
}

// The socket may be the one whose readyRead() is running, so it is deleted later, and it is
// cut off first so that nothing it still delivers reaches this client.
void Stars::DropSocket()
{
    socket->disconnect(this);
    socket->disconnectFromHost();
    socket->deleteLater();
    socket = nullptr;
    connectPending = true;
    StopWatching();
    ForgetOutput();
    // The new connection replaces any attempt still waiting.
    reconnectTimer->stop();
}

// Both signals can come for one loss, and an error can be signalled while the socket is still
// connected (the disconnection follows), so only an unconnected socket starts the wait.
void Stars::ConnectionLost()
{
    if (socket && socket->state() == QAbstractSocket::UnconnectedState) {
        StopWatching();
        ForgetOutput();
    }
    if (reconnectDelay == 0ms || !socket || socket->state() != QAbstractSocket::UnconnectedState
        || reconnectTimer->isActive())
        return;
    qDebug().noquote() << tr("No connection to Stars Server [%1] [%2]; reconnecting in %3 s")
                              .arg(serverAddress, QString::number(serverPort))
                              .arg(std::chrono::duration<double>(reconnectDelay).count());
    reconnectTimer->start(reconnectDelay);
}

void Stars::ReceiveMessageFromStars()
{
    if (!socket)
        return;

    if (connState != Ready) {
        if (KeyExchangeLineArrived())
            TakeKeyExchangeLine();
        return;
    }

    ReadLines();
}

// A key-exchange line counts once its line feed has come or it fills the read limit; until
// then partialLineTimer runs from its first byte.
bool Stars::KeyExchangeLineArrived()
{
    if (socket->canReadLine() || socket->bytesAvailable() >= MaxLineSize - 1) {
        partialLineTimer->stop();
        return true;
    }
    if (socket->bytesAvailable() > 0 && !partialLineTimer->isActive())
        partialLineTimer->start();
    return false;
}

void Stars::TakeKeyExchangeLine()
{
    partialLineTimer->stop();
    if (connState == WaitChallenge)
        AnswerChallenge();
    else
        FinishKeyExchange();
}

// Lines are cut from inputBuffer, which takes everything the socket holds at once: the socket's
// own buffer is bounded once the client is ready, and a bounded socket buffer that is only
// partly read would not announce further data.
void Stars::ReadLines()
{
    QTcpSocket *const current = socket;
    const qsizetype piece = MaxLineSize - 1;
    SMsg msg;
    while (socket == current && !outputBlocked) {
        // Every line may be answered: while the server takes none of them, no more are read,
        // so that its lines wait in the network rather than answers piling up here.
        if (current->bytesToWrite() >= MaxPendingOutput || !held.isEmpty()) {
            outputBlocked = true;
            return;
        }
        if (skippingLine) {
            const qsizetype lineFeed = inputBuffer.indexOf('\n');
            if (lineFeed >= 0) {
                inputBuffer.remove(0, lineFeed + 1);
                skippingLine = false;
                continue;
            }
            inputBuffer.clear();
        } else {
            const qsizetype searched = std::min(inputBuffer.size(), piece);
            const qsizetype lineFeed = QByteArrayView(inputBuffer).first(searched).indexOf('\n');
            if (lineFeed >= 0) {
                const QByteArray line = inputBuffer.left(lineFeed + 1);
                inputBuffer.remove(0, lineFeed + 1);
                HandleLine(msg, line);
                continue;
            }
            // Refused as soon as it is known to be too long, rather than kept to grow the buffer.
            if (inputBuffer.size() >= piece) {
                const QByteArray head = inputBuffer.left(piece);
                inputBuffer.remove(0, piece);
                skippingLine = true;
                HandleOverlongLine(msg, head);
                continue;
            }
        }
        if (current->bytesAvailable() == 0)
            return;
        inputBuffer += current->readAll();
    }
}

void Stars::FlushOutput()
{
    if (socket && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0)
        socket->flush();
}

// The system took output from the socket: there is room for lines kept back, and perhaps for
// reading requests again.
void Stars::OutputTaken()
{
    if (!socket || connState != Ready)
        return;
    if (socket->bytesToWrite() <= MaxPendingOutput / 2)
        ReleaseHeld();
    if (!outputBlocked || !held.isEmpty() || socket->bytesToWrite() > MaxPendingOutput / 2)
        return;
    outputBlocked = false;
    ReadLines();
}

void Stars::AnswerChallenge()
{
    // The challenge line, or whatever has arrived of it.
    const QByteArray challenge = socket->readLine(MaxLineSize);
    if (LinkTrace::On())
        Trace(LinkTrace::Direction::In, WithoutLineFeed(challenge));
    if (keyCount <= 0)
        return; // no key was loaded: there is nothing to answer with
    const int n = challenge.simplified().toInt(nullptr, 10);
    // A negative challenge must still land inside the list.
    const int index = ((n % keyCount) + keyCount) % keyCount;
    sentKey = keys.at(index).toLatin1();
    const QString reply = QStringLiteral("%1 %2\n").arg(nodeName, keys.at(index));
    connState = WaitReply;
    outputTotal += socket->write(reply.toLatin1());
    if (LinkTrace::On())
        Trace(LinkTrace::Direction::Out, nodeName.toLatin1() + " ***");
    Watch(Waiting::Verdict);
}

// Key-exchange lines as they may be shown: a server that repeats the key in its answer must
// not bring it into a log.
QByteArray Stars::WithoutKey(const QByteArray &line) const
{
    QByteArray shown = LinkTrace::Printable(WithoutLineFeed(line));
    if (!sentKey.isEmpty())
        shown.replace(sentKey, QByteArrayLiteral("***"));
    return shown;
}

// The verdict is logged as it came, and whether it admits the node, but it changes nothing:
// a server that refuses drops the connection, which is handled as any loss.
void Stars::ReportVerdict(const QByteArray &verdict)
{
    const QString port = QString::number(serverPort);
    qDebug().noquote() << tr("Stars Server [%1] [%2] answers the key: [%3]")
                              .arg(serverAddress, port, QString::fromUtf8(WithoutKey(verdict)));
    if (Refusal(verdict)) {
        qDebug().noquote() << tr("Not admitted by Stars Server [%1] [%2]").arg(serverAddress, port);
        return;
    }
    if (admittedBefore)
        qDebug().noquote() << tr("Connected to Stars Server [%1] [%2] again").arg(serverAddress, port);
    else
        qDebug().noquote() << tr("Connected to Stars Server [%1] [%2]").arg(serverAddress, port);
    admittedBefore = true;
}

void Stars::FinishKeyExchange()
{
    // The verdict is the first line. The lines that came with it are served like any later
    // line: a client's request sent the moment the program was admitted must not be lost.
    QByteArray verdict;
    if (socket->canReadLine()) {
        verdict = socket->readLine(MaxLineSize);
        if (LinkTrace::On())
            Trace(LinkTrace::Direction::In, WithoutKey(verdict));
    } else {
        // A verdict without its line feed, taken after the wait, or one over the read limit.
        skippingLine = socket->bytesAvailable() >= MaxLineSize - 1;
        verdict = socket->readAll();
        if (LinkTrace::On())
            Trace(LinkTrace::Direction::In, WithoutKey(verdict));
    }
    ReportVerdict(verdict);
    // From here on the client keeps what comes itself.
    inputBuffer = socket->readAll();
    socket->setReadBufferSize(ReadBufferSize);
    connState = Ready;
    StopWatching();
    emit AskRecord(tr("Success to connect."));
    emit ConnectionIsReady(this);
    if (socket && connState == Ready)
        ReadLines();
}

void Stars::Connected()
{
    // Output that the server does not take then waits here, where it is watched, rather than
    // megabytes of it in the system first.
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, int(SendBufferSize));
    // An answer of a few bytes must not wait for the acknowledgement of the one before it.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A server that is gone without a word, while nothing is sent to it, is noticed only so.
    LinkSocket::SetKeepAlive(socket, timeout);
    Watch(Waiting::Challenge);
}

void Stars::Watch(Waiting what)
{
    waiting = what;
    waitTimer->start(timeout);
}

// Output is watched from the moment some of it waits, in the socket or in the system, until
// the server has acknowledged all of it. The system takes output from the socket only once a
// good part of its own buffer has drained, which for a server that reads slowly can take far
// longer than the time-out; what the server acknowledges shows its progress at once.
void Stars::WatchOutput()
{
    if (outputTimer->isActive())
        return;
    outputAcknowledged = -1;
    outputProgress.start();
    outputTimer->start();
}

// Only a server that acknowledges nothing at all for the time-out is cut off; new output does
// not begin the wait again.
void Stars::CheckOutput()
{
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        outputTimer->stop();
        return;
    }
    // Where the system does not tell, output the system has taken counts as acknowledged.
    const qint64 inSystem = std::max<qint64>(LinkSocket::Unacknowledged(socket), 0);
    const qint64 waitingOutput = socket->bytesToWrite() + inSystem;
    if (waitingOutput == 0) {
        outputTimer->stop();
        return;
    }
    const qint64 acknowledged = outputTotal - waitingOutput;
    if (acknowledged != outputAcknowledged) {
        outputAcknowledged = acknowledged;
        outputProgress.start();
        return;
    }
    if (outputProgress.elapsed() < timeout.count())
        return;
    outputTimer->stop();
    qDebug().noquote() << tr("Stars server takes no output for %1 s: connection closed")
                              .arg(Seconds(timeout));
    socket->abort();
    ConnectionLost();
}

void Stars::WaitExpired()
{
    if (!socket)
        return;
    const Waiting what = waiting;
    waiting = Waiting::Nothing;
    QString text;
    switch (what) {
    case Waiting::Nothing:
        return;
    case Waiting::Connection:
        if (socket->state() == QAbstractSocket::ConnectedState)
            return;
        text = tr("Stars server does not accept the connection for %1 s: attempt abandoned");
        break;
    case Waiting::Challenge:
        text = tr("Stars server sends no challenge for %1 s: connection closed");
        break;
    case Waiting::Verdict:
        text = tr("Stars server does not answer the key for %1 s: connection closed");
        break;
    }
    qDebug().noquote() << text.arg(Seconds(timeout));
    // A connected socket reports its own end; an attempt that is cut short reports nothing.
    socket->abort();
    ConnectionLost();
}

void Stars::StopWatching()
{
    waiting = Waiting::Nothing;
    waitTimer->stop();
    partialLineTimer->stop();
    outputTimer->stop();
}

// Lines that cannot be written are lost, as on a connection that is down.
void Stars::ForgetOutput()
{
    held.clear();
    heldPositions.clear();
}

void Stars::HandleLine(SMsg &msg, const QByteArray &bytes)
{
    if (LinkTrace::On())
        Trace(LinkTrace::Direction::In, WithoutLineFeed(bytes));
    const QString line = QString::fromUtf8(bytes.simplified());
    switch (msg.Parse(line)) {
    case SMsg::Request:
        // Answers and errors of other nodes are not answered: two nodes that answered what
        // they do not understand would answer each other without end.
        if (msg.command.startsWith(QLatin1Char('@')) || msg.command.startsWith(QLatin1String("Er:"))) {
            if (Recording())
                emit AskRecord(tr("Receive an unrecognized message from Stars [%1]").arg(line));
            break;
        }
        // Lines to System reach every node; they are meant for the server.
        if (msg.receiverNode == systemNode) {
            if (Recording())
                emit AskRecord(tr("Ignore a request to System from Stars [%1]").arg(line));
            break;
        }
        switch (msg.kind) {
        case SMsg::IsBusy: emit AskIsBusy(msg); break;
        case SMsg::GetValue: emit AskGetValue(msg); break;
        case SMsg::SetValue: emit AskSetValue(msg); break;
        case SMsg::SetValueREL: emit AskSetValueREL(msg); break;
        case SMsg::GetSpeedSelected: emit AskGetSpeedSelected(msg); break;
        case SMsg::SpeedHigh: emit AskSpeedHigh(msg); break;
        case SMsg::SpeedMiddle: emit AskSpeedMiddle(msg); break;
        case SMsg::SpeedLow: emit AskSpeedLow(msg); break;
        case SMsg::Stop: emit AskStop(msg); break;
        case SMsg::Remote: emit AskRemote(msg); break;
        case SMsg::StopEmergency: emit AskStopEmergency(msg); break;
        case SMsg::Standby: emit AskStandby(msg); break;
        case SMsg::SyncRun: emit AskSyncRun(msg); break;
        case SMsg::SetHighSpeed:
        case SMsg::SetMiddleSpeed:
        case SMsg::SetLowSpeed: emit AskSetSpeed(msg); break;
        default: SendAnswer(nodeName, msg.sender, undefinedCommand); break;
        }
        break;
    case SMsg::Event:
        if (Recording())
            emit AskRecord(tr("Receive an event from Stars [%1]").arg(line));
        break;
    default:
        SendAnswer(nodeName, msg.sender, undefinedCommand);
        if (Recording())
            emit AskRecord(tr("Receive an unrecognized message from Stars [%1]").arg(line));
        break;
    }
}

// Nothing of an over-long line is served; its sender, when its start names one, learns that it
// was not understood.
void Stars::HandleOverlongLine(SMsg &msg, const QByteArray &head)
{
    if (LinkTrace::On())
        Trace(LinkTrace::Direction::In, head + " [line too long: the rest is skipped]");
    const QString text = QString::fromUtf8(head.simplified());
    msg.Parse(text);
    SendAnswer(nodeName, msg.sender, undefinedCommand);
    if (Recording())
        emit AskRecord(tr("Receive an over-long message from Stars [%1]").arg(text));
}

// The texts for AskRecord cost more than the lines they describe; none is made while nothing
// listens.
bool Stars::Recording() const
{
    static const QMetaMethod record = QMetaMethod::fromSignal(&Stars::AskRecord);
    return isSignalConnected(record);
}

void Stars::SendAnswer(const QString &from, const QString &to, const QString &text)
{
    const QString line =
        from % QLatin1Char('>') % to % QLatin1Char(' ') % text % QLatin1Char('\n');
    if (Recording())
        emit AskRecord(tr("Sending an answer [%1] to Stars").arg(line));
    Write(line, from);
}

void Stars::SendEvent(const QString &from, const QString &text)
{
    const QString line = from % QLatin1String(">System ") % text % QLatin1Char('\n');
    if (Recording())
        emit AskRecord(tr("Sending an Event [%1] to Stars").arg(line));
    Write(line, from, text.startsWith(positionEvent));
}

void Stars::SendMessage(const QString &head, const QString &body, const QString &tail)
{
    QString line = head + QLatin1Char(' ') + body;
    if (!tail.isEmpty())
        line += QLatin1Char(' ') + tail;
    line += QLatin1Char('\n');
    if (Recording())
        emit AskRecord(tr("Sending a message [%1] to Stars").arg(line));
    Write(line);
}

// Characters outside Latin-1 go out as "?". Until the key exchange is over, and without a
// connection, a line has nowhere to go and is dropped.
void Stars::Write(const QString &line, const QString &source, bool position)
{
    if (!socket || connState != Ready || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const QByteArray bytes = line.toLatin1();
    if (!held.isEmpty() || socket->bytesToWrite() >= MaxPendingOutput) {
        Hold(bytes, source, position);
        return;
    }
    outputTotal += socket->write(bytes);
    if (LinkTrace::On())
        Trace(LinkTrace::Direction::Out, WithoutLineFeed(bytes));
    WatchOutput();
}

// While the server is slow to take output, requests are not read, so answers and the events
// of moves already under way are few; only position events keep coming while axes move. A
// position that the server has not been given yet is replaced by the newer one of the same
// source, so what is held stays bounded and the server gets the latest position in its turn.
void Stars::Hold(const QByteArray &bytes, const QString &source, bool position)
{
    if (position) {
        const auto found = heldPositions.constFind(source);
        if (found != heldPositions.constEnd()) {
            held[*found] = bytes;
            return;
        }
        heldPositions.insert(source, held.size());
    } else if (source.isEmpty()) {
        heldPositions.clear();
    } else {
        heldPositions.remove(source);
    }
    held.append(bytes);
}

void Stars::ReleaseHeld()
{
    if (held.isEmpty())
        return;
    const QList<QByteArray> lines = std::exchange(held, {});
    heldPositions.clear();
    for (const QByteArray &bytes : lines) {
        outputTotal += socket->write(bytes);
        if (LinkTrace::On())
            Trace(LinkTrace::Direction::Out, WithoutLineFeed(bytes));
    }
}
