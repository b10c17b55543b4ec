#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTimer>

#include <chrono>

class QTcpSocket;

// A relay between the program and the controller, on loopback, that plays a slow or awkward
// link, as a serial line or a terminal server can be: it can hold the controller's bytes back,
// cut one of its answer lines in two, lose or delay one answer line, lose answers at random,
// and pass the program's commands no faster than one per interval.
class ControllerRelay : public QObject
{
    Q_OBJECT

public:
    explicit ControllerRelay(QObject *parent = nullptr);
    // The sockets' last signals must not reach a relay that is half gone.
    ~ControllerRelay() override;

    bool listen(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const { return server.serverPort(); }
    QString errorString() const { return server.errorString(); }
    // Where the controller listens; read when the program connects.
    void setUpstream(quint16 controllerPort,
                     const QHostAddress &controllerHost = QHostAddress::LocalHost);

    // Commands pass one per interval; zero passes each as it comes.
    void throttle(std::chrono::milliseconds interval);

    // While held, the controller's bytes wait in the relay, in order.
    void hold(bool on);

    // The next answer line that starts with lineStart passes only up to its first keep bytes;
    // the rest, and everything after it, waits until hold(false).
    void splitNext(const QByteArray &lineStart, int keep);

    // The next answer line that starts with lineStart never reaches the program.
    void loseNext(const QByteArray &lineStart);
    // The next answer line that starts with lineStart waits in the relay while the lines after
    // it pass, until releaseWithheld().
    void withholdNext(const QByteArray &lineStart);
    void releaseWithheld();
    // Each answer to a command that is not a move is lost with the chance 1 in oneIn; zero
    // loses none.
    void loseReads(int oneIn, quint32 seed = 0);

    // Commands that reached the controller, without STX and CR LF.
    QList<QByteArray> passed;
    // Every command the program wrote, and how many of its commands were still waiting in the
    // relay when it came.
    QList<QByteArray> arrived;
    QList<int> waitingAtArrival;
    // Answer lines that were lost on the way, without their line end.
    QList<QByteArray> lost;
    // Set once the line given to splitNext has been cut, and how many commands had passed then.
    bool split = false;
    qsizetype passedAtSplit = 0;
    int connections = 0;

signals:
    void commandPassed(const QByteArray &command);
    void answerLost(const QByteArray &line);

private:
    void accept();
    // Closes both sides; what waited in the relay is lost with the connection.
    void drop();
    void readCommands();
    // Passes up to count waiting commands, all of them for 0, once the controller is reached.
    void passCommands(int count);
    void forwardAnswers();
    // Whether a complete answer line goes on, is lost or waits; false when it does not go now.
    bool Passes(const QByteArray &line);
    bool lineRules() const;
    // Moves are answered at the end of the motion, every other command at once.
    static bool isMove(const QByteArray &command);
    static bool isMoveAnswer(const QByteArray &line);
    void countAnswers(const QByteArray &bytes);
    static QByteArray text(QByteArray frame);

    QTcpServer server;
    QHostAddress upstreamHost = QHostAddress::LocalHost;
    quint16 upstreamPort = 0;
    QPointer<QTcpSocket> program;
    QPointer<QTcpSocket> controller;
    QByteArray commandBytes;
    QList<QByteArray> waiting;
    QByteArray answers;
    QTimer passTimer;
    bool held = false;
    QByteArray splitStart;
    int splitKeep = 0;
    QByteArray withheld;
    QByteArray loseStart;
    QByteArray withholdStart;
    QByteArray late;
    int loseOneIn = 0;
    QRandomGenerator random;
    // Answers the controller owes to commands other than moves.
    int readsOwed = 0;
    QByteArray answerLine;
};
