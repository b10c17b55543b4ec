#pragma once

#include "ariessim.h"
#include "controllerrelay.h"
#include "mainwindow.h"
#include "starslineclient.h"
#include "starsserver.h"

#include <QtTest>

#include <functional>

// Everything a request needs, on loopback: the controller simulator, the Stars stand-in, the
// window started in a temporary working directory, and a client node "term1" to talk to it.
// With ThroughRelay the window reaches the simulator through a relay that the test can slow.
class RequestFixture
{
public:
    enum Link { Direct, ThroughRelay };

    static QStringList RandomKeys()
    {
        QStringList keys;
        for (int i = 0; i < 3; ++i)
            keys << QString::number(QRandomGenerator::global()->generate64(), 36);
        return keys;
    }

    // beforeWindow, when given, runs once the controller listens and before the window starts.
    explicit RequestFixture(const QByteArray &axisLines, Link link = Direct,
                            const std::function<void(RequestFixture &)> &beforeWindow = {})
        : keys(RandomKeys())
        , server(keys)
    {
        previousDir = QDir::currentPath();
        QDir::setCurrent(dir.path());
        ok = sim.listen() && server.listen() && (link == Direct || relay.listen());
        if (!ok)
            return;
        relay.setUpstream(sim.serverPort());
        const quint16 controllerPort = link == Direct ? sim.serverPort() : relay.port();

        QFile cfg(QStringLiteral("ARIES.cfg"));
        cfg.open(QIODevice::WriteOnly);
        cfg.write("TITLE_NAME Test\nARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\n");
        cfg.write("ARIES_PORT " + QByteArray::number(controllerPort) + '\n');
        cfg.write("STARS_PORT " + QByteArray::number(server.serverPort()) + '\n');
        cfg.write(axisLines);
        cfg.close();
        QFile key(QStringLiteral("Quorvant.key"));
        key.open(QIODevice::WriteOnly);
        key.write(keys.join(QLatin1Char('\n')).toUtf8());
        key.close();

        QObject::connect(&sim, &AriesSim::commandReceived, &sim,
                         [this](const QString &command) { commands << command; });
        QObject::connect(&sim, &AriesSim::answerSent, &sim,
                         [this](const QString &line) { answers << line; });
        if (beforeWindow)
            beforeWindow(*this);
        window = new MainWindow;
        client = new StarsLineClient(QStringLiteral("term1"), keys);
        QObject::connect(client, &StarsLineClient::lineReceived, client,
                         [this](const QString &line) {
                             if (!(ignorePositions && line.contains(QLatin1String(">System _ChangedValue "))))
                                 received << line;
                         });
        client->connectToServer(QStringLiteral("127.0.0.1"), server.serverPort());
    }

    ~RequestFixture()
    {
        delete client;
        delete window;
        QDir::setCurrent(previousDir);
    }

    // Waits until the window has joined the server and term1 is admitted.
    bool WaitJoined()
    {
        return QTest::qWaitFor(
            [this] { return server.nodes().contains(QStringLiteral("Quorvant")) && client->isAdmitted(); },
            5000);
    }

    // Waits until the window has joined the server, term1 is admitted and the speed tables
    // have been read, so that tests start from a quiet link.
    bool WaitReady(int axisCount)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000) {
            const auto reads = std::count_if(answers.cbegin(), answers.cend(), [](const QString &a) {
                return a.contains(QLatin1String("RTB"));
            });
            if (server.nodes().contains(QStringLiteral("Quorvant")) && client->isAdmitted()
                && reads == 12 * axisCount)
                return true;
            QTest::qWait(10);
        }
        return false;
    }

    // Sends one request line and waits for count lines to reach term1; returns them.
    QStringList Request(const QString &line, int count = 1, int timeout = 3000)
    {
        received.clear();
        client->sendLine(line);
        return WaitLines(count, timeout);
    }

    QStringList WaitLines(int count, int timeout = 3000)
    {
        QElapsedTimer timer;
        timer.start();
        while (received.size() < count && timer.elapsed() < timeout)
            QTest::qWait(5);
        return received;
    }

    // Waits until a line equal to wanted has reached term1; true when it did.
    bool WaitFor(const QString &wanted, int timeout = 5000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!received.contains(wanted) && timer.elapsed() < timeout)
            QTest::qWait(5);
        return received.contains(wanted);
    }

    // The commands sent to the controller, without the link's own position polls.
    QStringList Commands() const
    {
        QStringList result;
        for (const QString &command : commands)
            if (!command.startsWith(QLatin1String("RDP")))
                result << command;
        return result;
    }

    QTemporaryDir dir;
    QString previousDir;
    QStringList keys;
    AriesSim sim;
    ControllerRelay relay;
    StarsServer server;
    MainWindow *window = nullptr;
    StarsLineClient *client = nullptr;
    QStringList received;
    QStringList commands;
    QStringList answers;
    bool ok = false;
    // Every end of a motion, a failed one included, reads the position once more; tests that
    // are about other lines set this to leave those position events out.
    bool ignorePositions = false;
};
