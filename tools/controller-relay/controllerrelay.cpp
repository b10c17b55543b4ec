#include "controllerrelay.h"

#include <QTcpSocket>

ControllerRelay::ControllerRelay(QObject *parent)
    : QObject(parent)
{
    connect(&server, &QTcpServer::newConnection, this, [this] { accept(); });
    connect(&passTimer, &QTimer::timeout, this, [this] { passCommands(1); });
}

ControllerRelay::~ControllerRelay()
{
    drop();
}

bool ControllerRelay::listen(const QHostAddress &address, quint16 port)
{
    return server.listen(address, port);
}

void ControllerRelay::setUpstream(quint16 controllerPort, const QHostAddress &controllerHost)
{
    upstreamPort = controllerPort;
    upstreamHost = controllerHost;
}

void ControllerRelay::throttle(std::chrono::milliseconds interval)
{
    passTimer.setInterval(interval);
    if (interval.count() == 0)
        passTimer.stop();
    else if (!waiting.isEmpty())
        passTimer.start();
}

void ControllerRelay::hold(bool on)
{
    held = on;
    forwardAnswers();
}

void ControllerRelay::splitNext(const QByteArray &lineStart, int keep)
{
    splitStart = lineStart;
    splitKeep = keep;
    split = false;
}

void ControllerRelay::loseNext(const QByteArray &lineStart)
{
    loseStart = lineStart;
}

void ControllerRelay::withholdNext(const QByteArray &lineStart)
{
    withholdStart = lineStart;
}

void ControllerRelay::releaseWithheld()
{
    if (!program || late.isEmpty())
        return;
    program->write(late);
    program->flush();
    late.clear();
}

void ControllerRelay::loseReads(int oneIn, quint32 seed)
{
    loseOneIn = oneIn;
    random.seed(seed);
}

void ControllerRelay::accept()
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
        controller->connectToHost(upstreamHost, upstreamPort);
    }
}

void ControllerRelay::drop()
{
    QTcpSocket *oldProgram = program;
    QTcpSocket *oldController = controller;
    program = nullptr;
    controller = nullptr;
    commandBytes.clear();
    waiting.clear();
    answers.clear();
    withheld.clear();
    late.clear();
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

void ControllerRelay::readCommands()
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

void ControllerRelay::passCommands(int count)
{
    if (!controller || controller->state() != QAbstractSocket::ConnectedState)
        return;
    for (int n = 0; !waiting.isEmpty() && (count == 0 || n < count); ++n) {
        const QByteArray frame = waiting.takeFirst();
        const QByteArray command = text(frame);
        passed << command;
        if (!isMove(command))
            ++readsOwed;
        controller->write(frame);
        emit commandPassed(command);
    }
    // Out now, not on the next turn of the event loop.
    controller->flush();
    if (waiting.isEmpty())
        passTimer.stop();
}

bool ControllerRelay::lineRules() const
{
    return !splitStart.isEmpty() || !loseStart.isEmpty() || !withholdStart.isEmpty()
        || loseOneIn > 0;
}

bool ControllerRelay::Passes(const QByteArray &line)
{
    const QByteArray shown = line.endsWith("\r\n") ? line.chopped(2) : line;
    if (!loseStart.isEmpty() && line.startsWith(loseStart)) {
        loseStart.clear();
    } else if (!withholdStart.isEmpty() && line.startsWith(withholdStart)) {
        withholdStart.clear();
        late += line;
        return false;
    } else if (loseOneIn > 0 && !isMoveAnswer(line) && random.bounded(loseOneIn) == 0) {
        // lost below
    } else {
        return true;
    }
    lost << shown;
    emit answerLost(shown);
    return false;
}

void ControllerRelay::forwardAnswers()
{
    if (!program || held || answers.isEmpty())
        return;
    if (!lineRules()) {
        program->write(answers);
        program->flush();
        answers.clear();
        return;
    }
    // Only whole lines are looked at, so that the start of a line is seen in full.
    const qsizetype complete = answers.lastIndexOf('\n') + 1;
    QByteArray out;
    for (qsizetype at = 0; at < complete;) {
        const qsizetype end = answers.indexOf('\n', at) + 1;
        const QByteArray line = answers.mid(at, end - at);
        at = end;
        // The line to cut waits while the controller still owes the answer to a command that
        // is not a move, and the lines after it pass first (a controller may as well have
        // answered those first): the program then holds half a line while it is free to write
        // its next command, which is what the cut is for.
        if (!splitStart.isEmpty() && withheld.isEmpty() && line.startsWith(splitStart))
            withheld = line;
        else if (Passes(line))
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
}

bool ControllerRelay::isMove(const QByteArray &command)
{
    return command.startsWith("APS") || command.startsWith("RPS") || command.startsWith("MPS");
}

bool ControllerRelay::isMoveAnswer(const QByteArray &line)
{
    const QList<QByteArray> tokens = line.simplified().split(' ');
    return tokens.size() > 1 && isMove(tokens.at(1));
}

void ControllerRelay::countAnswers(const QByteArray &bytes)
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

QByteArray ControllerRelay::text(QByteArray frame)
{
    if (frame.startsWith('\x02'))
        frame.remove(0, 1);
    frame.chop(2);
    return frame;
}
