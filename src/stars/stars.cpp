#include "stars/stars.h"

#include "link/linksocket.h"
#include "link/linksupervisor.h"
#include "stars/starsdispatch.h"
#include "stars/starskeyexchange.h"
#include "stars/starsoutput.h"
#include "stars/starstrace.h"

#include <QAbstractEventDispatcher>
#include <QDebug>
#include <QMetaMethod>
#include <QStringBuilder>
#include <QTcpSocket>

#include <algorithm>
#include <climits>
#include <cstdlib>

using namespace std::chrono_literals;

namespace {
const QString undefinedCommand = QStringLiteral("Er: Undefined Command");
const QString positionEvent = QStringLiteral("_ChangedValue ");
// The longest interval a QTimer can hold.
constexpr std::chrono::milliseconds kLongestWait{INT_MAX};
// STARS_TIMEOUT overrides it.
constexpr std::chrono::milliseconds kDefaultTimeout = 30s;

double Seconds(std::chrono::milliseconds wait)
{
    return std::chrono::duration<double>(wait).count();
}
} // namespace

Stars::Stars()
    : timeout(kDefaultTimeout)
    , supervisor(new LinkSupervisor(this))
    , keyExchange(new StarsKeyExchange(this))
    , output(new StarsOutput(this))
{
    connect(supervisor, &LinkSupervisor::RetryDue, this, [this] {
        qDebug().noquote() << tr("Reconnecting to Stars Server [%1] [%2]")
                                  .arg(serverAddress, QString::number(serverPort));
        ReConnect();
    });
    connect(supervisor, &LinkSupervisor::AttemptTimedOut, this, &Stars::AttemptTimedOut);
    connect(keyExchange, &StarsKeyExchange::VerdictReceived, this, &Stars::Admitted);
    connect(keyExchange, &StarsKeyExchange::ChallengeRepeated, this,
            &Stars::ReportRepeatedChallenge);
    connect(keyExchange, &StarsKeyExchange::TimedOut, this,
            [this] { AbandonFor(tr("no admission within %1 s").arg(Seconds(timeout))); });
    connect(output, &StarsOutput::Room, this, &Stars::ReadLines);
    connect(output, &StarsOutput::Stalled, this,
            [this] { AbandonFor(tr("takes no output for %1 s").arg(Seconds(timeout))); });
    SetTimeout(timeout);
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
    output->Detach();
    delete socket;
}

void Stars::LoadKeys(const QString &keyFileName, const QString &nodeName)
{
    this->nodeName = nodeName;
    if (!keyExchange->LoadKeys(keyFileName, nodeName))
        std::exit(1);
}

void Stars::SetReconnectDelay(std::chrono::milliseconds delay)
{
    supervisor->SetRetryDelays(delay, delay);
}

void Stars::SetTimeout(std::chrono::milliseconds timeout)
{
    this->timeout = timeout <= 0ms ? kDefaultTimeout : std::min(timeout, kLongestWait);
    supervisor->SetConnectTimeout(this->timeout);
    keyExchange->SetTimeout(this->timeout);
    output->SetTimeout(this->timeout);
}

void Stars::ConnectToServer()
{
    if ((socket && socket->state() == QAbstractSocket::ConnectedState) || !connectPending)
        return;
    connectPending = false;
    lossReported = false;
    refusal.clear();
    abandonedFor.clear();
    if (!socket)
        socket = new QTcpSocket;

    emit AskRecord(tr("Connecting Stars Server [%1] [%2] as [%3]")
                       .arg(serverAddress, QString::number(serverPort), nodeName));
    connState = WaitChallenge;
    reader.Restart();
    connect(socket, &QTcpSocket::readyRead, this, &Stars::ReceiveMessageFromStars,
            Qt::UniqueConnection);
    connect(socket, &QTcpSocket::connected, this, &Stars::Connected, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::disconnected, this, &Stars::ConnectionLost, Qt::UniqueConnection);
    connect(socket, &QTcpSocket::errorOccurred, this, &Stars::ConnectionLost,
            Qt::UniqueConnection);
    // Watched from before the start, which may already fail.
    supervisor->AttemptStarted();
    TellState(LinkState::Connecting);
    socket->connectToHost(serverAddress, serverPort, QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

void Stars::SetNewSVAddress(QString item)
{
    serverAddress = item;
    qDebug().noquote() << tr("Stars Server [%1]").arg(serverAddress);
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
    qDebug().noquote() << tr("Stars Port [%1]").arg(serverPort);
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
    // The new connection replaces any attempt still waiting.
    supervisor->Stop();
}

// Nothing the connection was waiting for is awaited any more, and lines that cannot be
// written are lost, as on a connection that is down.
void Stars::StopWatching()
{
    keyExchange->Stop();
    output->Detach();
}

// Both signals can come for one loss, and an error can be signalled while the socket is still
// connected (the disconnection follows), so only an unconnected socket starts the wait. A loss
// is a warning whether or not it is retried: without a retry the bridge is cut off from its
// clients until it is restarted, which nobody should have to find out from the clients.
void Stars::ConnectionLost()
{
    if (!socket || socket->state() != QAbstractSocket::UnconnectedState || lossReported)
        return;
    StopWatching();
    if (supervisor->RetryPending())
        return;
    const std::chrono::milliseconds delay = supervisor->Lost();
    const QString port = QString::number(serverPort);
    if (!refusal.isEmpty())
        TellState(LinkState::Refused, refusal, delay);
    else
        TellState(LinkState::Lost, abandonedFor.isEmpty() ? socket->errorString() : abandonedFor,
                  delay);
    if (delay == 0ms) {
        // A socket left unconnected signals nothing more, but one loss is one warning anyway.
        lossReported = true;
        qWarning().noquote()
            << tr("No connection to Stars Server [%1] [%2]; no reconnection without STARS_RECONNECT")
                   .arg(serverAddress, port);
        return;
    }
    qWarning().noquote() << tr("No connection to Stars Server [%1] [%2]; reconnecting in %3 s")
                                .arg(serverAddress, port)
                                .arg(Seconds(delay));
}

void Stars::Connected()
{
    supervisor->Connected();
    // Output that the server does not take then waits here, where it is watched, rather than
    // megabytes of it in the system first.
    socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, int(SendBufferSize));
    // An answer of a few bytes must not wait for the acknowledgement of the one before it.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // A server that is gone without a word, while nothing is sent to it, is noticed only so.
    LinkSocket::SetKeepAlive(socket, timeout);
    TellState(LinkState::Connected);
    keyExchange->Start(socket);
}

void Stars::AttemptTimedOut()
{
    if (!socket || socket->state() == QAbstractSocket::ConnectedState)
        return;
    qWarning().noquote() << tr("Stars server does not accept the connection for %1 s: attempt abandoned")
                              .arg(Seconds(timeout));
    AbandonFor(tr("no connection within %1 s").arg(Seconds(timeout)));
}

// A connected socket reports its own end; an attempt that is cut short reports nothing.
void Stars::Abandon()
{
    if (!socket)
        return;
    socket->abort();
    ConnectionLost();
}

void Stars::AbandonFor(const QString &reason)
{
    abandonedFor = reason;
    Abandon();
}

void Stars::TellState(LinkState::Phase phase, const QString &detail,
                      std::chrono::milliseconds retry)
{
    emit StateChanged(LinkState{phase, serverAddress, serverPort, detail, retry});
}

void Stars::ReceiveMessageFromStars()
{
    if (!socket)
        return;
    if (connState != Ready)
        keyExchange->Receive();
    else
        ReadLines();
}

// The lines that came with the verdict are served like any later line: a client's request
// sent the moment the program was admitted must not be lost.
void Stars::Admitted(const QByteArray &verdict, bool cut)
{
    ReportVerdict(verdict);
    // From here on the client keeps what comes itself.
    reader.Restart(cut);
    reader.Append(socket->readAll());
    socket->setReadBufferSize(ReadBufferSize);
    connState = Ready;
    output->Attach(socket);
    // Refused is told once the server has dropped the connection, with the next attempt.
    if (refusal.isEmpty())
        TellState(LinkState::Admitted, nodeName);
    else
        TellState(LinkState::Connected, refusal);
    emit AskRecord(tr("Success to connect."));
    emit ConnectionIsReady(this);
    if (socket && connState == Ready)
        ReadLines();
}

// The verdict is logged as it came, and whether it admits the node, but it changes nothing:
// a server that refuses drops the connection, which is handled as any loss.
void Stars::ReportVerdict(const QByteArray &verdict)
{
    const QString port = QString::number(serverPort);
    qDebug().noquote() << tr("Stars Server [%1] [%2] answers the key: [%3]")
                              .arg(serverAddress, port,
                                   QString::fromUtf8(keyExchange->Masked(verdict)));
    if (StarsKeyExchange::Refusal(verdict)) {
        qWarning().noquote() << tr("Not admitted by Stars Server [%1] [%2]").arg(serverAddress, port);
        refusal = QString::fromUtf8(keyExchange->Masked(verdict));
        return;
    }
    if (admittedBefore)
        qInfo().noquote() << tr("Connected to Stars Server [%1] [%2] again").arg(serverAddress, port);
    else
        qInfo().noquote() << tr("Connected to Stars Server [%1] [%2]").arg(serverAddress, port);
    admittedBefore = true;
}

// A server may send its challenge twice; the repetition is neither answered nor the verdict.
void Stars::ReportRepeatedChallenge(const QByteArray &line)
{
    qDebug().noquote() << tr("Stars Server [%1] [%2] repeats the challenge: [%3]")
                              .arg(serverAddress, QString::number(serverPort),
                                   QString::fromUtf8(keyExchange->Masked(line)));
}

// The reader takes everything the socket holds at once: the socket's own buffer is bounded
// once the client is ready, and a bounded socket buffer that is only partly read would not
// announce further data.
void Stars::ReadLines()
{
    QTcpSocket *const current = socket;
    SMsg msg;
    QByteArray line;
    while (socket == current && output->TakesMore()) {
        switch (reader.Next(line)) {
        case StarsLineReader::Piece::Line:
            HandleLine(msg, line);
            continue;
        case StarsLineReader::Piece::Overlong:
            HandleOverlongLine(msg, line);
            continue;
        case StarsLineReader::Piece::None:
            break;
        }
        if (current->bytesAvailable() == 0)
            return;
        reader.Append(current->readAll());
    }
}

void Stars::FlushOutput()
{
    if (socket && socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() > 0)
        socket->flush();
}

void Stars::HandleLine(SMsg &msg, const QByteArray &bytes)
{
    if (LinkTrace::On())
        StarsTrace::Line(LinkTrace::Direction::In, bytes);
    const StarsDispatch route = StarsDispatch::Of(msg, bytes);
    if (route.request) {
        emit(this->*route.request)(msg);
        return;
    }
    if (route.refused)
        SendAnswer(nodeName.toLatin1(), msg.SenderAddress(), undefinedCommand);
    if (route.note != StarsDispatch::Note::None && Recording())
        emit AskRecord(StarsDispatch::Record(route.note, QString::fromUtf8(bytes.simplified())));
}

void Stars::HandleOverlongLine(SMsg &msg, const QByteArray &head)
{
    if (LinkTrace::On())
        StarsTrace::Line(LinkTrace::Direction::In, head + " [line too long: the rest is skipped]");
    const StarsDispatch route = StarsDispatch::OfOverlong(msg, head);
    SendAnswer(nodeName.toLatin1(), msg.SenderAddress(), undefinedCommand);
    if (Recording())
        emit AskRecord(StarsDispatch::Record(route.note, QString::fromUtf8(head.simplified())));
}

// The texts for AskRecord cost more than the lines they describe; none is made while nothing
// listens.
bool Stars::Recording() const
{
    static const QMetaMethod record = QMetaMethod::fromSignal(&Stars::AskRecord);
    return isSignalConnected(record);
}

bool Stars::IsReady() const
{
    return socket && connState == Ready && socket->state() == QAbstractSocket::ConnectedState;
}

void Stars::SendAnswer(const QString &from, const QString &to, const QString &text)
{
    const QString line =
        from % QLatin1Char('>') % to % QLatin1Char(' ') % text % QLatin1Char('\n');
    if (Recording())
        emit AskRecord(tr("Sending an answer [%1] to Stars").arg(line));
    Write(line, from);
}

// The record shows the line as UTF-8, which is how names are read.
void Stars::SendAnswer(const QByteArray &from, const QByteArray &to, const QString &text)
{
    const QByteArray line = from % '>' % to % ' ' % text.toLatin1() % '\n';
    if (Recording())
        emit AskRecord(tr("Sending an answer [%1] to Stars").arg(QString::fromUtf8(line)));
    Write(line, QString::fromUtf8(from));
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

void Stars::SendMessage(const QByteArray &head, const QString &body, const QString &tail)
{
    QByteArray line = head % ' ' % body.toLatin1();
    if (!tail.isEmpty())
        line += ' ' + tail.toLatin1();
    line += '\n';
    if (Recording())
        emit AskRecord(tr("Sending a message [%1] to Stars").arg(QString::fromUtf8(line)));
    Write(line);
}

// Characters outside Latin-1 go out as "?".
void Stars::Write(const QString &line, const QString &source, bool position)
{
    if (Writable())
        output->Write(line.toLatin1(), source, position);
}

void Stars::Write(const QByteArray &line, const QString &source, bool position)
{
    if (Writable())
        output->Write(line, source, position);
}

// Until the key exchange is over, and without a connection, a line has nowhere to go and is
// dropped.
bool Stars::Writable() const
{
    return socket && connState == Ready && socket->state() == QAbstractSocket::ConnectedState;
}
