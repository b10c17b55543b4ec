#pragma once

// A relay between the program and the controller simulator, on loopback, that plays a slow or
// awkward link: it can hold the controller's bytes back, cut one of its answer lines in two,
// and pass the program's commands no faster than one per interval.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>

class ControllerRelay : public QObject
{
public:
    ControllerRelay()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] { accept(); });
        connect(&passTimer, &QTimer::timeout, this, [this] { passCommands(1); });
    }
    // The sockets' last signals must not reach a relay that is half gone.
    ~ControllerRelay() override { drop(); }

    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server.serverPort(); }
    // Where the controller listens; read when the program connects.
    void setUpstream(quint16 controllerPort) { upstreamPort = controllerPort; }

    // Commands pass one per interval; zero passes each as it comes.
    void throttle(std::chrono::milliseconds interval)
    {
        passTimer.setInterval(interval);
        if (interval.count() == 0)
            passTimer.stop();
        else if (!waiting.isEmpty())
            passTimer.start();
    }

    // While held, the controller's bytes wait in the relay, in order.
    void hold(bool on)
    {
        held = on;
        forwardAnswers();
    }

    // The next answer line that starts with lineStart passes only up to its first keep bytes;
    // the rest, and everything after it, waits until hold(false).
    void splitNext(const QByteArray &lineStart, int keep)
    {
        splitStart = lineStart;
        splitKeep = keep;
        split = false;
    }

    // Commands that reached the controller, without STX and CR LF.
    QList<QByteArray> passed;
    // Every command the program wrote, and how many of its commands were still waiting in the
    // relay when it came.
    QList<QByteArray> arrived;
    QList<int> waitingAtArrival;
    // Set once the line given to splitNext has been cut, and how many commands had passed then.
    bool split = false;
    qsizetype passedAtSplit = 0;
    int connections = 0;

private:
    void accept()
    {
        while (QTcpSocket *next = server.nextPendingConnection()) {
            // One program connection at a time; a new one (a reconnection) replaces the old.
            drop();
            ++connections;
            program = next;
            controller = new QTcpSocket(this);
            // Small frames go out at once, as they would on a direct connection.
            program->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(program, &QTcpSocket::readyRead, this, [this, next] {
                if (next == program)
                    readCommands();
            });
            connect(program, &QTcpSocket::disconnected, this, [this, next] {
                if (next == program)
                    drop();
            });
            QTcpSocket *up = controller;
            connect(up, &QTcpSocket::connected, this, [this, up] {
                up->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                passCommands(0);
            });
            connect(up, &QTcpSocket::readyRead, this, [this, up] {
                if (up != controller)
                    return;
                const QByteArray bytes = up->readAll();
                answers += bytes;
                countAnswers(bytes);
                forwardAnswers();
            });
            connect(up, &QTcpSocket::disconnected, this, [this, up] {
                if (up == controller)
                    drop();
            });
            connect(up, &QTcpSocket::errorOccurred, this, [this, up] {
                if (up == controller)
                    drop();
            });
            controller->connectToHost(QHostAddress::LocalHost, upstreamPort);
        }
    }

    // Closes both sides; what waited in the relay is lost with the connection.
    void drop()
    {
        QTcpSocket *oldProgram = program;
        QTcpSocket *oldController = controller;
        program = nullptr;
        controller = nullptr;
        commandBytes.clear();
        waiting.clear();
        answers.clear();
        withheld.clear();
        answerLine.clear();
        readsOwed = 0;
        passTimer.stop();
        for (QTcpSocket *socket : {oldProgram, oldController}) {
            if (!socket)
                continue;
            socket->disconnect(this);
            socket->abort();
            socket->deleteLater();
        }
    }

    void readCommands()
    {
        commandBytes += program->readAll();
        qsizetype end;
        while ((end = commandBytes.indexOf("\r\n")) >= 0) {
            const QByteArray frame = commandBytes.left(end + 2);
            commandBytes.remove(0, end + 2);
            arrived << text(frame);
            waitingAtArrival << int(waiting.size());
            waiting << frame;
        }
        if (passTimer.interval() == 0)
            passCommands(0);
        else if (!waiting.isEmpty() && !passTimer.isActive())
            passTimer.start();
    }

    // Passes up to count waiting commands, all of them for 0, once the controller is reached.
    void passCommands(int count)
    {
        if (!controller || controller->state() != QAbstractSocket::ConnectedState)
            return;
        for (int n = 0; !waiting.isEmpty() && (count == 0 || n < count); ++n) {
            const QByteArray frame = waiting.takeFirst();
            passed << text(frame);
            if (!isMove(text(frame)))
                ++readsOwed;
            controller->write(frame);
        }
        // Out now, not on the next turn of the event loop.
        controller->flush();
        if (waiting.isEmpty())
            passTimer.stop();
    }

    void forwardAnswers()
    {
        if (!program || held || answers.isEmpty())
            return;
        if (!splitStart.isEmpty()) {
            // Only whole lines are looked at, so that the start of the line is seen in full.
            // The line to cut waits while the controller still owes the answer to a command
            // that is not a move, and the lines after it pass first (a controller may as well
            // have answered those first): the program then holds half a line while it is free
            // to write its next command, which is what the cut is for.
            const qsizetype complete = answers.lastIndexOf('\n') + 1;
            QByteArray out;
            for (qsizetype at = 0; at < complete;) {
                const qsizetype end = answers.indexOf('\n', at) + 1;
                const QByteArray line = answers.mid(at, end - at);
                at = end;
                if (withheld.isEmpty() && line.startsWith(splitStart))
                    withheld = line;
                else
                    out += line;
            }
            answers.remove(0, complete);
            if (!withheld.isEmpty() && readsOwed == 0) {
                out += withheld.left(splitKeep);
                answers.prepend(withheld.mid(splitKeep));
                withheld.clear();
                splitStart.clear();
                split = true;
                passedAtSplit = passed.size();
                held = true;
            }
            program->write(out);
            program->flush();
            return;
        }
        program->write(answers);
        program->flush();
        answers.clear();
    }

    // Moves are answered at the end of the motion, every other command at once.
    static bool isMove(const QByteArray &command)
    {
        return command.startsWith("APS") || command.startsWith("RPS") || command.startsWith("MPS");
    }

    void countAnswers(const QByteArray &bytes)
    {
        answerLine += bytes;
        qsizetype end;
        while ((end = answerLine.indexOf('\n')) >= 0) {
            const QList<QByteArray> tokens = answerLine.left(end).split('\t');
            answerLine.remove(0, end + 1);
            if (!(tokens.size() > 1 && isMove(tokens.at(1))))
                --readsOwed;
        }
    }

    static QByteArray text(QByteArray frame)
    {
        if (frame.startsWith('\x02'))
            frame.remove(0, 1);
        frame.chop(2);
        return frame;
    }

    QTcpServer server;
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
    // Answers the controller owes to commands other than moves.
    int readsOwed = 0;
    QByteArray answerLine;
};
