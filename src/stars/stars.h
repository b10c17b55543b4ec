#pragma once

#include "link/linkstate.h"
#include "stars/smsg.h"
#include "stars/starslinereader.h"

#include <QObject>
#include <QString>

#include <chrono>

class LinkSupervisor;
class QTcpSocket;
class StarsKeyExchange;
class StarsOutput;

// The program's client of the Stars server: key exchange, requests in, answers and events out.
// It keeps the connection and wires the parts that do the work: LinkSupervisor for the
// connection's clocks, StarsKeyExchange for the admission, StarsLineReader and StarsDispatch
// for what comes in, StarsOutput for what goes out.
class Stars : public QObject
{
    Q_OBJECT

public:
    enum ConnState { WaitChallenge = 0, WaitReply = 1, Ready = 2 };

    Stars();
    ~Stars() override;

    void LoadKeys(const QString &keyFileName, const QString &nodeName);
    void ConnectToServer();
    // When the connection drops or cannot be made, ReConnect() runs after this delay, again
    // after every failed attempt, until the server admits the client. Zero (the default) means
    // the client never reconnects by itself.
    void SetReconnectDelay(std::chrono::milliseconds delay);
    // How long a connection attempt, each step of the key exchange, and output that the server
    // takes none of may last before the connection counts as lost. Zero or less gives the
    // default of 30 s.
    void SetTimeout(std::chrono::milliseconds timeout);

    // Admitted by the server: lines written now reach it.
    bool IsReady() const;

    void SendAnswer(const QString &from, const QString &to, const QString &text);
    // The same with addresses given as the bytes to write: a client's address goes back as its
    // request carried it (SMsg::SenderAddress), whatever its encoding.
    void SendAnswer(const QByteArray &from, const QByteArray &to, const QString &text);
    void SendEvent(const QString &from, const QString &text);
    void SendMessage(const QString &head, const QString &body, const QString &tail);
    void SendMessage(const QByteArray &head, const QString &body, const QString &tail);

signals:
    void ConnectionIsReady(Stars *s);
    void AskRecord(QString msg);
    void ReConnected();
    void AskIsBusy(SMsg msg);
    void AskGetValue(SMsg msg);
    void AskSetValue(SMsg msg);
    void AskSetValueREL(SMsg msg);
    void AskGetSpeedSelected(SMsg msg);
    void AskSpeedHigh(SMsg msg);
    void AskSpeedMiddle(SMsg msg);
    void AskSpeedLow(SMsg msg);
    void AskStop(SMsg msg);
    void AskRemote(SMsg msg);
    void AskStopEmergency(SMsg msg);
    void AskStandby(SMsg msg);
    void AskSyncRun(SMsg msg);
    void AskSetSpeed(SMsg msg);
    // The connection to the server: connecting, waiting for the verdict, admitted, refused
    // with the verdict, or lost with its reason; the last two with the wait before the next
    // attempt, zero when none comes.
    void StateChanged(LinkState state);

public slots:
    void SetNewSVAddress(QString item);
    void SetNewSVPort(QString item);
    void ReceiveMessageFromStars();
    void ReConnect();

private:
    QString nodeName;
    QString serverAddress = QStringLiteral("localhost");
    quint16 serverPort = 6057;
    QTcpSocket *socket = nullptr;
    bool connectPending = true;
    // WaitChallenge until the server's verdict, then Ready.
    int connState = WaitChallenge;
    std::chrono::milliseconds timeout;
    // Set once a server has admitted the client, for the log of a later admission.
    bool admittedBefore = false;
    // The loss of the current connection, not to be retried, has been told.
    bool lossReported = false;
    // The verdict that refused the node on the current connection, as the log shows it.
    QString refusal;
    // Why the current connection was given up by the client itself.
    QString abandonedFor;

    LinkSupervisor *supervisor = nullptr;
    StarsKeyExchange *keyExchange = nullptr;
    StarsLineReader reader;
    StarsOutput *output = nullptr;

    // Received bytes the socket keeps for the client once it is ready; beyond them the server
    // has to wait.
    static constexpr qint64 ReadBufferSize = 64 * 1024;
    // What the system may hold of the output on its way to the server.
    static constexpr qint64 SendBufferSize = 64 * 1024;

    void Connected();
    void Admitted(const QByteArray &verdict, bool cut);
    void ReportVerdict(const QByteArray &verdict);
    void ReportRepeatedChallenge(const QByteArray &line);
    void ReadLines();
    void FlushOutput();
    void HandleLine(SMsg &msg, const QByteArray &bytes);
    void HandleOverlongLine(SMsg &msg, const QByteArray &head);
    void AttemptTimedOut();
    void Abandon();
    void AbandonFor(const QString &reason);
    void TellState(LinkState::Phase phase, const QString &detail = QString(),
                   std::chrono::milliseconds retry = std::chrono::milliseconds(0));
    void StopWatching();
    void DropSocket();
    void ConnectionLost();
    bool Recording() const;
    void Write(const QString &line, const QString &source = QString(), bool position = false);
    void Write(const QByteArray &line, const QString &source = QString(), bool position = false);
    bool Writable() const;
};
