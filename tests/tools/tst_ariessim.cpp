/*
 * Checks AriesSim over real loopback connections: commands go in through a small socket client,
 * answers come back as lines, and the simulator's setters and signals prepare and confirm the
 * cases. A new simulator and a connected client are made for each test function and data row, so
 * positions, slots and modes do not carry over. Waiting for answers must let events run, since
 * simulator and client are both made in the test's thread. The last tests start the executable and
 * judge it by its output and exit code.
 */
#include "ariessim.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

namespace {

constexpr int kQuietMs = 60;

// A bare client of the simulator that keeps each answer line without its CR LF.
class Client : public QObject
{
public:
    // Only starts connecting; the owner waits for the connection before sending.
    explicit Client(quint16 port)
    {
        connect(&socket, &QTcpSocket::readyRead, this, [this] {
            pending += socket.readAll();
            qsizetype end;
            // One read may hold several answers or part of one. If a whole answer arrives with the
            // first two characters of the next, the whole one becomes a line and those two stay
            // pending.
            while ((end = pending.indexOf("\r\n")) >= 0) {
                lines << QString::fromLatin1(pending.left(end));
                pending.remove(0, end + 2);
            }
        });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }

    void command(const QString &text) { send("\x02" + text.toLatin1() + "\r\n"); }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }

    QTcpSocket socket;
    QStringList lines;

private:
    QByteArray pending;
};

} // namespace

// What the link's own tests do not show: the answer format, errors, framing of what comes in,
// the hooks for other tests, and the executable.
class tst_AriesSim : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void answers_data();
    void answers();
    void defaultSpeeds();
    void commandsSplitAndJoined();
    void moveTakesTimeAtSlotSpeed();
    void rejectedAndSilent();
    void latencyTakesCommandsOneAtATime();
    void closeDropsClients();
    void executableShowsTraffic();
    void executableRejectsBadOption_data();
    void executableRejectsBadOption();

private:
    std::unique_ptr<AriesSim> sim;
    std::unique_ptr<Client> client;
};

void tst_AriesSim::init()
{
    sim = std::make_unique<AriesSim>();
    QVERIFY(sim->listen());
    client = std::make_unique<Client>(sim->serverPort());
    QVERIFY(client->socket.waitForConnected(2000));
}

void tst_AriesSim::cleanup()
{
    client.reset();
    sim.reset();
}

void tst_AriesSim::answers_data()
{
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("position") << QStringList{"RDP2"} << QStringList{"C\tRDP2\t-15"};
    // Axis 32 is the highest accepted; the row for RDP33 takes the first one past it.
    QTest::newRow("status of an idle axis") << QStringList{"STR32"} << QStringList{"C\tSTR32\t0"};
    QTest::newRow("speed slot")
        << QStringList{"RTB2/4"} << QStringList{"C\tRTB2\t4\t750\t3000\t24\t24\t50\t0\t0"};
    // Four values are written, so the last three, 50, 0 and 0, must still be those of the row
    // above.
    QTest::newRow("written slot reads back, unwritten values kept")
        << QStringList{"WTB2/4/400/1000/16/16", "RTB2/4"}
        << QStringList{"C\tWTB2", "C\tRTB2\t4\t400\t1000\t16\t16\t50\t0\t0"};
    // answers() puts axis 2 at -15, so both the absolute target -15 and the relative distance 0
    // need no motion.
    QTest::newRow("move to where the axis stands is answered at once")
        << QStringList{"APS2/4/-15/0", "RPS2/4/0/0"}
        << QStringList{"C\tAPS2\t-15", "C\tRPS2\t-15"};
    QTest::newRow("stop of an idle axis") << QStringList{"STP2/1"} << QStringList{"C\tSTP2"};
    QTest::newRow("group member echoes member and axis")
        << QStringList{"MPI4/3/1/9"} << QStringList{"C\tMPI4/3"};
    QTest::newRow("unknown word") << QStringList{"FOO1"} << QStringList{"E\tFOO1"};
    QTest::newRow("lower-case word") << QStringList{"rdp2"} << QStringList{"E\trdp2"};
    QTest::newRow("empty command") << QStringList{""} << QStringList{"E\t"};
    QTest::newRow("axis past 32") << QStringList{"RDP33"} << QStringList{"E\tRDP33"};
    // Common number parsers accept a leading plus sign; the simulator must not.
    QTest::newRow("axis that is no number") << QStringList{"STR+2"} << QStringList{"E\tSTR+2"};
    QTest::newRow("argument where none belongs") << QStringList{"RDP2/0"} << QStringList{"E\tRDP2"};
    QTest::newRow("slot past 11") << QStringList{"RTB2/12"} << QStringList{"E\tRTB2"};
    QTest::newRow("target that is no number")
        << QStringList{"APS2/4/abc/0"} << QStringList{"E\tAPS2"};
    QTest::newRow("stop mode other than 0 or 1") << QStringList{"STP2/2"} << QStringList{"E\tSTP2"};
    QTest::newRow("group member 5") << QStringList{"MPI5/3/0/4"} << QStringList{"E\tMPI5/3"};
    QTest::newRow("group start of a member never registered")
        << QStringList{"MPS1/100/0"} << QStringList{"E\tMPS1"};
    // Member 1 is registered first, so the missing 0 is what remains to be rejected.
    QTest::newRow("group start without its closing 0")
        << QStringList{"MPI1/3/0/4", "MPS1/100"} << QStringList{"C\tMPI1/3", "E\tMPS1"};
}

void tst_AriesSim::answers()
{
    QFETCH(QStringList, commands);
    QFETCH(QStringList, expected);

    QSignalSpy sent(sim.get(), &AriesSim::answerSent);
    sim->setPosition(2, -15);
    // Commands go out without waiting in between; the answers must still come in their order.
    for (const QString &command : commands)
        client->command(command);
    QTRY_COMPARE(client->lines, expected);
    QCOMPARE(sent.size(), expected.size());
    QCOMPARE(sent.last().at(0).toString(), expected.last());
}

void tst_AriesSim::defaultSpeeds()
{
    // Low, middle and high speed of every axis, in pulses per second.
    for (int axis : {0, 32}) {
        // Value 1 of a slot is the speed a move runs at; the first and last axis stand for the
        // others.
        QCOMPARE(sim->speedSlot(axis, 0).value(1), 1000);
        QCOMPARE(sim->speedSlot(axis, 4).value(1), 3000);
        QCOMPARE(sim->speedSlot(axis, 9).value(1), 8000);
        QCOMPARE(sim->speedSlot(axis, 11).size(), AriesSim::SlotValues);
    }
    // One past the last axis and one past the last slot give an empty list.
    QVERIFY(sim->speedSlot(33, 0).isEmpty());
    QVERIFY(sim->speedSlot(0, 12).isEmpty());
}

void tst_AriesSim::commandsSplitAndJoined()
{
    QSignalSpy received(sim.get(), &AriesSim::commandReceived);
    sim->setPosition(1, 10);
    sim->setPosition(2, 20);
    sim->setPosition(3, 30);
    sim->setPosition(4, 40);
    client->send("\x02RDP1\r\n\x02RDP2\r\n\x02RD");
    // Waiting for two answers first keeps the tail sent below from joining the cut-off RD in one
    // write.
    QTRY_COMPARE(client->lines.size(), 2);
    // The rest of the third command, and one typed without STX.
    client->send("P3\r\nRDP4\r\n");
    QTRY_COMPARE(client->lines,
                 (QStringList{"C\tRDP1\t10", "C\tRDP2\t20", "C\tRDP3\t30", "C\tRDP4\t40"}));
    QCOMPARE(received.size(), 4);
    QCOMPARE(received.at(2).at(0).toString(), QStringLiteral("RDP3"));
}

void tst_AriesSim::moveTakesTimeAtSlotSpeed()
{
    // Slot 2 gets a speed of 2000, so the move below lasts 400 / 2000 s = 200 ms.
    sim->setSpeedSlot(5, 2, {0, 2000});
    QElapsedTimer clock;
    clock.start();
    client->command(QStringLiteral("RPS5/2/-400/0"));
    client->command(QStringLiteral("STR5"));
    // The status answer overtakes the move's, which is held until the axis arrives.
    QTRY_COMPARE(client->lines, QStringList{"C\tSTR5\t1"});
    QVERIFY(sim->isMoving(5));

    // 400 pulses at 2000 pulses per second.
    QTRY_COMPARE(client->lines.size(), 2);
    const qint64 took = clock.elapsed();
    // The lower bound allows 10 ms of timer error below 200; the upper one leaves room for a busy
    // machine.
    QVERIFY2(took >= 190 && took < 600, QByteArray::number(took));
    QCOMPARE(client->lines.at(1), QStringLiteral("C\tRPS5\t-400"));
    QVERIFY(!sim->isMoving(5));
    QCOMPARE(sim->position(5), qint64(-400));

    // From -400 to 100 at slot 0's default 1000 pulses per second takes about 500 ms, so the
    // second move finds the axis busy and its error comes before the first one's answer.
    client->command(QStringLiteral("APS5/0/100/0"));
    client->command(QStringLiteral("APS5/0/200/0"));
    // value() gives an empty string while the line has not come, so the check can be repeated.
    QTRY_COMPARE(client->lines.value(2), QStringLiteral("E\tAPS5"));
}

void tst_AriesSim::rejectedAndSilent()
{
    QSignalSpy received(sim.get(), &AriesSim::commandReceived);
    sim->setRejected(QStringLiteral("RDP"), true);
    client->command(QStringLiteral("RDP2"));
    client->command(QStringLiteral("STR2"));
    QTRY_COMPARE(client->lines, (QStringList{"E\tRDP2", "C\tSTR2\t0"}));

    sim->setRejected(QStringLiteral("RDP"), false);
    sim->setSilent(true);
    client->command(QStringLiteral("RDP2"));
    // Rejected and silent commands are signalled as received too: two above and this one. The
    // quiet time proves something only once the command has arrived.
    QTRY_COMPARE(received.size(), 3);
    QTest::qWait(kQuietMs);
    QCOMPARE(client->lines.size(), 2);

    sim->setSilent(false);
    client->command(QStringLiteral("RDP2"));
    QTRY_COMPARE(client->lines.value(2), QStringLiteral("C\tRDP2\t0"));
}

void tst_AriesSim::latencyTakesCommandsOneAtATime()
{
    constexpr qint64 latency = 40;
    sim->setLatency(std::chrono::milliseconds(latency));
    sim->setPosition(1, 10);
    sim->setSpeedSlot(5, 2, {0, 2000});
    QSignalSpy received(sim.get(), &AriesSim::commandReceived);
    QSignalSpy sent(sim.get(), &AriesSim::answerSent);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> answeredAt;
    connect(sim.get(), &AriesSim::answerSent, this, [&] { answeredAt << clock.elapsed(); });
    client->command(QStringLiteral("RDP1"));
    client->command(QStringLiteral("RPS5/2/600/0"));
    client->command(QStringLiteral("STR5"));

    // All three arrive at once; each is then taken in its turn.
    QTRY_COMPARE(received.size(), 3);
    // The move's answer may already be there on a slow machine, so the first two are compared on
    // their own.
    QTRY_VERIFY(client->lines.size() >= 2);
    QCOMPARE(client->lines.mid(0, 2), (QStringList{"C\tRDP1\t10", "C\tSTR5\t1"}));
    // The 1 ms allows for whole-millisecond rounding: 39 is enough for one turn, and 119 for the
    // three turns before the status answer.
    QVERIFY2(answeredAt.at(0) >= latency - 1, QByteArray::number(answeredAt.at(0)));
    // The move took its turn before the status read, which found it moving.
    QVERIFY2(answeredAt.at(1) >= 3 * latency - 1, QByteArray::number(answeredAt.at(1)));
    // The move itself is answered when its motion ends, 600 pulses at 2000 per second later.
    QTRY_COMPARE(client->lines.value(2), QStringLiteral("C\tRPS5\t600"));
    QCOMPARE(sent.size(), 3);
}

void tst_AriesSim::closeDropsClients()
{
    // Kept for the late connection, which must be refused: closing ends listening as well as open
    // connections.
    const quint16 port = sim->serverPort();
    QSignalSpy gone(&client->socket, &QTcpSocket::disconnected);
    sim->close();
    QVERIFY(gone.wait(2000));

    QTcpSocket late;
    QSignalSpy failed(&late, &QTcpSocket::errorOccurred);
    late.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(failed.wait(2000));
    QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
}

void tst_AriesSim::executableShowsTraffic()
{
    QProcess process;
    QByteArray output;
    connect(&process, &QProcess::readyReadStandardOutput, this,
            [&] { output += process.readAllStandardOutput(); });
    // Port 0 has the system choose a free one; the banner tells which.
    process.start(QStringLiteral(ARIES_SIM_EXE), {QStringLiteral("--port"), QStringLiteral("0")});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY(output.contains('\n'));
    const QString banner = QString::fromLocal8Bit(output.left(output.indexOf('\n')));
    const QRegularExpressionMatch listening =
        QRegularExpression(QStringLiteral("^aries-sim listening on 127\\.0\\.0\\.1:(\\d+)$"))
            .match(banner);
    QVERIFY2(listening.hasMatch(), qPrintable(banner));

    Client user(listening.captured(1).toUShort());
    QVERIFY(user.socket.waitForConnected(2000));
    user.command(QStringLiteral("RDP2"));
    QTRY_COMPARE(user.lines, QStringList{"C\tRDP2\t0"});
    // Received commands are shown after a greater-than sign and answers after a less-than sign,
    // without STX or CR LF.
    QTRY_VERIFY(output.endsWith("> RDP2\n< C\tRDP2\t0\n"));

    // The simulator serves until stopped; waiting afterwards lets the process end before its
    // QProcess goes.
    process.kill();
    process.waitForFinished();
}

void tst_AriesSim::executableRejectsBadOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("complaint");

    QTest::newRow("port past 65535") << QStringList{"--port", "70000"} << QByteArray("invalid port");
    // The valid port leaves the latency as the only fault.
    QTest::newRow("latency that is no number")
        << QStringList{"--port", "0", "--latency", "3ms"} << QByteArray("invalid latency");
    QTest::newRow("negative latency")
        << QStringList{"--port", "0", "--latency", "-1"} << QByteArray("invalid latency");
}

void tst_AriesSim::executableRejectsBadOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, complaint);

    QProcess process;
    process.start(QStringLiteral(ARIES_SIM_EXE), arguments);
    // An executable that accepted the option would go on serving, and this wait would fail after 5
    // s.
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    const QByteArray said = process.readAllStandardError();
    QVERIFY2(said.contains(complaint), said.constData());
}

QTEST_GUILESS_MAIN(tst_AriesSim)
#include "tst_ariessim.moc"
