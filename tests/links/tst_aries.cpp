#include "aries/aries.h"
#include "ariessim.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace {

// Long enough for loopback bytes to arrive; used only where nothing may happen.
constexpr int kQuietMs = 60;
// More than two poll intervals: polling that goes on would show within it.
constexpr int kPollsWouldShowMs = 250;
// Short answer time-out for the tests of a silent controller.
constexpr std::chrono::milliseconds kAnswerTimeout = 300ms;

// The controller's side of the link, scripted by the test: it keeps every byte and frame that
// the link writes and sends whatever bytes the test gives it.
class ScriptedController : public QObject
{
public:
    ScriptedController()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            QTcpSocket *next = server.nextPendingConnection();
            client = next;
            pending.clear();
            ++connections;
            connectionStart = frames.size();
            connect(next, &QTcpSocket::readyRead, this, [this, next] {
                if (next == client)
                    read();
            });
            connect(next, &QTcpSocket::disconnected, this, [this, next] {
                if (next == client)
                    ++disconnects;
            });
        });
        clock.start();
    }

    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    QString port() const { return QString::number(server.serverPort()); }
    bool waitForClient() { return QTest::qWaitFor([this] { return client != nullptr; }, 2000); }

    void send(const QByteArray &bytes)
    {
        // A move the test answers has ended, as far as the status reads are concerned.
        for (const QByteArray &line : bytes.split('\n')) {
            const QList<QByteArray> tokens = line.simplified().split(' ');
            if (tokens.size() > 1 && (tokens.at(1).startsWith("APS") || tokens.at(1).startsWith("RPS")))
                moving.remove(tokens.at(1).mid(3).toInt());
        }
        client->write(bytes);
        client->flush();
    }

    QList<QByteArray> framesAfter(qsizetype index) const { return frames.mid(index); }
    // The frames of the latest connection.
    QList<QByteArray> framesNow() const { return frames.mid(connectionStart); }

    QTcpServer server;
    QTcpSocket *client = nullptr;
    QByteArray received;
    QList<QByteArray> frames; // the text between STX and CR LF
    QList<qint64> frameTimes; // ms since the controller was made
    std::function<void(const QByteArray &)> onFrame;
    // Answers every position read with 100 + the axis, before onFrame sees it.
    bool answerReads = false;
    // Answers every status read as a controller would: 1 from a move's write until the test
    // answers the move or stops the axis, else 0. Those reads are kept apart from frames.
    bool answerStatus = true;
    QSet<int> moving;
    int connections = 0;
    int disconnects = 0;

private:
    void read()
    {
        const QByteArray data = client->readAll();
        received += data;
        pending += data;
        qsizetype end;
        while ((end = pending.indexOf("\r\n")) >= 0) {
            QByteArray frame = pending.left(end);
            pending.remove(0, end + 2);
            if (frame.startsWith('\x02'))
                frame.remove(0, 1);
            if (answerStatus && frame.startsWith("STR")) {
                send("C " + frame + (moving.contains(frame.mid(3).toInt()) ? " 1" : " 0") + "\r\n");
                continue;
            }
            if (frame.startsWith("APS") || frame.startsWith("RPS"))
                moving.insert(frame.mid(3, frame.indexOf('/') - 3).toInt());
            if (frame.startsWith("STP")) {
                const int axis = frame.mid(3, frame.indexOf('/') - 3).toInt();
                if (axis == 0)
                    moving.clear();
                else
                    moving.remove(axis);
            }
            frames << frame;
            frameTimes << clock.elapsed();
            if (answerReads && frame.startsWith("RDP"))
                send("C " + frame + ' ' + QByteArray::number(100 + frame.mid(3).toInt()) + "\r\n");
            if (onFrame)
                onFrame(frame);
        }
    }

    QByteArray pending;
    QElapsedTimer clock;
    qsizetype connectionStart = 0;
};

SMsg request(const QString &sender, int kind = SMsg::GetValue)
{
    SMsg msg;
    msg.sender = sender;
    msg.kind = kind;
    return msg;
}

// The kind of request that queues such a command.
int kindOf(const QString &command)
{
    if (command.startsWith(QLatin1String("APS")))
        return SMsg::SetValue;
    if (command.startsWith(QLatin1String("RPS")))
        return SMsg::SetValueREL;
    if (command.startsWith(QLatin1String("MP")))
        return SMsg::SyncRun;
    if (command.startsWith(QLatin1String("STP")))
        return SMsg::Stop;
    return SMsg::GetValue;
}

SMsg smsgAt(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(0).value<SMsg>();
}

AMsg amsgAt(const QSignalSpy &spy, int i)
{
    return spy.at(i).at(1).value<AMsg>();
}

QStringList linesOf(const QSignalSpy &spy)
{
    QStringList lines;
    for (int i = 0; i < spy.size(); ++i)
        lines << amsgAt(spy, i).line;
    return lines;
}

// The answers that carry a request, leaving out the position polls.
QList<int> requestsOf(const QSignalSpy &spy)
{
    QList<int> indexes;
    for (int i = 0; i < spy.size(); ++i)
        if (smsgAt(spy, i).kind != SMsg::PositionPoll)
            indexes << i;
    return indexes;
}

QList<QByteArray> reads(std::initializer_list<int> axes)
{
    QList<QByteArray> frames;
    for (int axis : axes)
        frames << "RDP" + QByteArray::number(axis);
    return frames;
}

} // namespace

class tst_ARIES : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void frameBytes_data();
    void frameBytes();
    void portTakesLow16Bits_data();
    void portTakesLow16Bits();
    void commandsBeforeConnectAreDropped();
    void secondConnectKeepsFirstLink();
    void oneCommandAwaitsItsAnswer();
    void equalReadsMatchInOrder();
    void answerLines_data();
    void answerLines();
    void partialLineKeptWhenFrameWritten();
    void overlongLine_data();
    void overlongLine();
    void busyMark_data();
    void busyMark();
    void pollsEveryBusyAxis();
    void moveEnd_data();
    void moveEnd();
    void secondMoveForBusyAxisKeepsOtherPolls();
    void unmarkedAnswerEndsNothing_data();
    void unmarkedAnswerEndsNothing();
    void onePollPerAxisAtATime();
    void stop_data();
    void stop();
    void groupOfAtMostFour();
    void writeSpeedTable_data();
    void writeSpeedTable();
    void speedTableReadOnlyFromItsAnswer_data();
    void speedTableReadOnlyFromItsAnswer();

    void simulatorSpeedTablesReadAtConnect();
    void simulatorMove();
    void simulatorStopAll();
    void simulatorGroupMove();

    void lossFailsEverything_data();
    void lossFailsEverything();
    void stuckCommandGivesUpAlone_data();
    void stuckCommandGivesUpAlone();
    void unansweredPollsDroppedSilently();
    void reconnectionBacksOff();
    void connectionAttemptTimesOut();
    void floodThenRequest();

private:
    bool open(const QMap<int, QString> &names = {}, const QMap<QString, int> &numbers = {});
    bool openOnSimulator(const QMap<int, QString> &names, const QMap<QString, int> &numbers);
    bool queueAndRelease(const QString &command, const QString &args);
    void answerAfterNextPoll(const QByteArray &lastOfTick, const QByteArray &answer,
                             qsizetype *mark);

    std::unique_ptr<ScriptedController> peer;
    std::unique_ptr<AriesSim> sim;
    std::unique_ptr<ARIES> link;
};

void tst_ARIES::init()
{
    peer = std::make_unique<ScriptedController>();
    QVERIFY(peer->listen());
}

void tst_ARIES::cleanup()
{
    peer->onFrame = nullptr;
    link.reset();
    sim.reset();
    peer.reset();
}

// Tests that set the link's time-outs make it first; the others get a fresh one.
bool tst_ARIES::open(const QMap<int, QString> &names, const QMap<QString, int> &numbers)
{
    if (!link)
        link = std::make_unique<ARIES>();
    link->SetAxisMaps(names, numbers);
    link->nodeName = QStringLiteral("Quorvant");
    link->ConnectARIES(QStringLiteral("127.0.0.1"), peer->port());
    return peer->waitForClient();
}

bool tst_ARIES::openOnSimulator(const QMap<int, QString> &names,
                                const QMap<QString, int> &numbers)
{
    if (!sim)
        sim = std::make_unique<AriesSim>();
    if (!sim->listen())
        return false;
    link = std::make_unique<ARIES>();
    link->SetAxisMaps(names, numbers);
    link->nodeName = QStringLiteral("Quorvant");
    link->ConnectARIES(QStringLiteral("127.0.0.1"), QString::number(sim->serverPort()));
    return true;
}

// Writes one command and lets the next one go with a line that matches nothing, so that the
// command stays outstanding.
bool tst_ARIES::queueAndRelease(const QString &command, const QString &args)
{
    const qsizetype before = peer->frames.size();
    const QByteArray frame = (command + args).toLatin1();
    link->QueueCMD(request(QStringLiteral("setup"), kindOf(command)), command, args);
    if (!QTest::qWaitFor([&] { return peer->framesAfter(before).contains(frame); }, 2000))
        return false;
    peer->send("C NOTHING\r\n");
    return true;
}

// Answers right after the frame that ends a poll tick, so that the next tick is a whole
// interval away and the frames after *mark are the link's reaction to the answer.
void tst_ARIES::answerAfterNextPoll(const QByteArray &lastOfTick, const QByteArray &answer,
                                    qsizetype *mark)
{
    *mark = -1;
    peer->onFrame = [this, lastOfTick, answer, mark](const QByteArray &frame) {
        if (*mark >= 0 || frame != lastOfTick)
            return;
        *mark = peer->frames.size();
        peer->send(answer);
    };
}

void tst_ARIES::frameBytes_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("args");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("arguments follow the command directly")
        << "RTB3" << "/0" << QByteArray("\x02RTB3/0\r\n");
    QTest::newRow("no arguments") << "RDP2" << "" << QByteArray("\x02RDP2\r\n");
    QTest::newRow("empty command") << "" << "" << QByteArray("\x02\r\n");
    QTest::newRow("blanks and case kept") << " rdp2  " << "" << QByteArray("\x02 rdp2  \r\n");
    QTest::newRow("Latin-1 characters as single bytes")
        << QStringLiteral("RDP\u00e9") << QStringLiteral("/\u00ff")
        << QByteArray("\x02RDP\xe9/\xff\r\n");
    QTest::newRow("character outside Latin-1 is a question mark")
        << QStringLiteral("RDP\u20ac2") << "" << QByteArray("\x02RDP?2\r\n");
    QTest::newRow("character outside the basic plane is one question mark")
        << QStringLiteral("RDP\U0001F600") + "2" << "" << QByteArray("\x02RDP?2\r\n");
}

void tst_ARIES::frameBytes()
{
    QFETCH(QString, command);
    QFETCH(QString, args);
    QFETCH(QByteArray, bytes);

    QVERIFY(open());
    link->QueueCMD(request(QStringLiteral("a")), command, args);
    QTRY_COMPARE(peer->received, bytes);
}

void tst_ARIES::portTakesLow16Bits_data()
{
    QTest::addColumn<int>("offset");
    QTest::newRow("port as written") << 0;
    QTest::newRow("bits past the 16th ignored") << 65536;
    QTest::newRow("far past the 16th") << 3 * 65536;
}

void tst_ARIES::portTakesLow16Bits()
{
    QFETCH(int, offset);
    link = std::make_unique<ARIES>();
    link->ConnectARIES(QStringLiteral("127.0.0.1"),
                       QString::number(peer->server.serverPort() + offset));
    QVERIFY(peer->waitForClient());
}

void tst_ARIES::commandsBeforeConnectAreDropped()
{
    link = std::make_unique<ARIES>();
    link->QueueCMD(request(QStringLiteral("early")), QStringLiteral("STR1"), QString());
    link->WriteSpeedTable(request(QStringLiteral("early")), 1, 0, 1000);
    link->ConnectARIES(QStringLiteral("127.0.0.1"), peer->port());
    QVERIFY(peer->waitForClient());

    // With no axis configured nothing is read at connect, so this is the first frame.
    link->QueueCMD(request(QStringLiteral("late")), QStringLiteral("RDP5"), QString());
    QTRY_COMPARE(peer->received, QByteArray("\x02RDP5\r\n"));
}

void tst_ARIES::secondConnectKeepsFirstLink()
{
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, 0));
    QVERIFY(open());

    link->ConnectARIES(QStringLiteral("127.0.0.1"), QString::number(other.serverPort()));
    link->QueueCMD(request(QStringLiteral("a")), QStringLiteral("RDP1"), QString());
    QTRY_COMPARE(peer->frames, QList<QByteArray>{"RDP1"});
    QVERIFY(!other.waitForNewConnection(kQuietMs));
}

void tst_ARIES::oneCommandAwaitsItsAnswer()
{
    // Its status read is what the test looks at.
    peer->answerStatus = false;
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("a")), QStringLiteral("RDP1"), QString());
    link->QueueCMD(request(QStringLiteral("b")), QStringLiteral("STR2"), QString());
    link->QueueCMD(request(QStringLiteral("c")), QStringLiteral("RTB3"), QStringLiteral("/0"));

    QTRY_COMPARE(peer->frames, QList<QByteArray>{"RDP1"});
    QTest::qWait(kQuietMs);
    QCOMPARE(peer->frames, QList<QByteArray>{"RDP1"});

    peer->send("C RDP1 5\r\n");
    QTRY_COMPARE(peer->frames, (QList<QByteArray>{"RDP1", "STR2"}));
    QCOMPARE(answers.size(), 1);
    QCOMPARE(smsgAt(answers, 0).sender, QStringLiteral("a"));
    QCOMPARE(amsgAt(answers, 0).value, QStringLiteral("5"));

    // A line that matches nothing is not passed on, but still lets the next command go.
    peer->send("C OTHER9 1\r\n");
    QTRY_COMPARE(peer->frames, (QList<QByteArray>{"RDP1", "STR2", "RTB3/0"}));
    QCOMPARE(answers.size(), 1);

    // STR2 is still outstanding: its late answer is matched all the same.
    peer->send("C STR2 0\r\n");
    QTRY_COMPARE(answers.size(), 2);
    QCOMPARE(smsgAt(answers, 1).sender, QStringLiteral("b"));
    QCOMPARE(smsgAt(answers, 1).kind, int(SMsg::GetValue));
}

void tst_ARIES::equalReadsMatchInOrder()
{
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("older")), QStringLiteral("RDP2"), QString());
    link->QueueCMD(request(QStringLiteral("newer")), QStringLiteral("RDP2"), QString());
    QTRY_COMPARE(peer->frames.size(), 1);
    peer->send("C NOTHING\r\n");
    QTRY_COMPARE(peer->frames, (QList<QByteArray>{"RDP2", "RDP2"}));

    peer->send("C RDP2 10\r\nC RDP2 20\r\n");
    QTRY_COMPARE(answers.size(), 2);
    QCOMPARE(smsgAt(answers, 0).sender, QStringLiteral("older"));
    QCOMPARE(amsgAt(answers, 0).value, QStringLiteral("10"));
    QCOMPARE(smsgAt(answers, 1).sender, QStringLiteral("newer"));
    QCOMPARE(amsgAt(answers, 1).value, QStringLiteral("20"));
}

void tst_ARIES::answerLines_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QStringList>("lines");

    using Pieces = QList<QByteArray>;
    QTest::newRow("whole line") << Pieces{"C RDP2 5\r\n"} << QStringList{"C RDP2 5"};
    QTest::newRow("split inside the line")
        << Pieces{"C RD", "P2 5\r\n"} << QStringList{"C RDP2 5"};
    QTest::newRow("split between CR and LF")
        << Pieces{"C RDP2 5\r", "\n"} << QStringList{"C RDP2 5"};
    QTest::newRow("two lines in one piece")
        << Pieces{"C RDP3 6\r\nC RDP2 5\r\n"} << QStringList{"C RDP3 6", "C RDP2 5"};
    QTest::newRow("second line completed by a later piece")
        << Pieces{"C RDP3 6\r\nC RD", "P2 5\r\n"} << QStringList{"C RDP3 6", "C RDP2 5"};
    QTest::newRow("lone CR is a blank")
        << Pieces{"C RDP2\r5\r\n"} << QStringList{"C RDP2 5"};
    QTest::newRow("line ended by LF alone joins the next")
        << Pieces{"C RDP2\n", "5\r\n"} << QStringList{"C RDP2 5"};
    QTest::newRow("tabs and bytes from 0x80 up are blanks")
        << Pieces{"C\tRDP2\x80\xff" "5\r\n"} << QStringList{"C RDP2 5"};
    QTest::newRow("NUL and other control bytes are blanks")
        << Pieces{QByteArray("C\0RDP2\x01\x1f" "5\r\n", 11)} << QStringList{"C RDP2 5"};
    QTest::newRow("blanks around and between tokens")
        << Pieces{"  C   RDP2  5  \r\n"} << QStringList{"C RDP2 5"};
}

void tst_ARIES::answerLines()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, lines);

    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("a")), QStringLiteral("RDP2"), QString());
    link->QueueCMD(request(QStringLiteral("b")), QStringLiteral("RDP3"), QString());
    QTRY_COMPARE(peer->frames.size(), 1);
    peer->send("C NOTHING\r\n");
    QTRY_COMPARE(peer->frames.size(), 2);

    for (qsizetype i = 0; i < pieces.size(); ++i) {
        peer->send(pieces.at(i));
        // A gap, so that each piece reaches the link on its own.
        if (i + 1 < pieces.size())
            QTest::qWait(kQuietMs);
    }
    QTRY_COMPARE(linesOf(answers), lines);
}

void tst_ARIES::partialLineKeptWhenFrameWritten()
{
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("move"), SMsg::SetValue), QStringLiteral("APS2"),
                   QStringLiteral("/4/600/0"));
    QTRY_COMPARE(peer->frames.value(0), QByteArray("APS2/4/600/0"));

    // A line lets the next command go while the move runs; then the end of the move comes in
    // two pieces, and a query is written between them.
    peer->send("C NOTHING\r\nC\tAP");
    QVERIFY(!answers.wait(kQuietMs));
    link->QueueCMD(request(QStringLiteral("query")), QStringLiteral("RDP5"), QString());
    QTRY_VERIFY(peer->frames.contains("RDP5"));
    peer->send("S2\t600\r\nC RDP5 9\r\n");

    QTRY_COMPARE(requestsOf(answers).size(), 2);
    const QList<int> ends = requestsOf(answers);
    QCOMPARE(smsgAt(answers, ends.at(0)).sender, QStringLiteral("move"));
    QCOMPARE(amsgAt(answers, ends.at(0)).line, QStringLiteral("C APS2 600"));
    QCOMPARE(smsgAt(answers, ends.at(1)).sender, QStringLiteral("query"));
    QVERIFY(!link->axisBusy[2]);
}

void tst_ARIES::overlongLine_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("kept");

    // The line buffer holds ARIES::LineLimit bytes, CR LF included.
    const QByteArray head("C RDP2 ");
    const QByteArray fits = head + QByteArray(ARIES::LineLimit - 2 - head.size(), '1');
    const QByteArray tooLong = fits + '1';

    QTest::newRow("line that just fits") << QList<QByteArray>{fits + "\r\n"} << true;
    QTest::newRow("one byte too long") << QList<QByteArray>{tooLong + "\r\n"} << false;
    QTest::newRow("CR LF in a later piece")
        << QList<QByteArray>{QByteArray(3000, 'x'), "tail\r\n"} << false;
    QTest::newRow("LF in the piece after the CR")
        << QList<QByteArray>{tooLong + "\r", "\n"} << false;
    QTest::newRow("lone CR and LF inside the dropped line")
        << QList<QByteArray>{tooLong + "\r", "x\n", "\r\n"} << false;
}

void tst_ARIES::overlongLine()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, kept);

    // Its status read is what the test looks at.
    peer->answerStatus = false;
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("a")), QStringLiteral("RDP2"), QString());
    link->QueueCMD(request(QStringLiteral("b")), QStringLiteral("STR4"), QString());
    QTRY_COMPARE(peer->frames.size(), 1);

    for (qsizetype i = 0; i < pieces.size(); ++i) {
        peer->send(pieces.at(i));
        if (i + 1 < pieces.size())
            QTest::qWait(kQuietMs);
    }
    // Either way it counts as one answer line: the next command goes.
    QTRY_COMPARE(peer->frames, (QList<QByteArray>{"RDP2", "STR4"}));
    if (kept) {
        QCOMPARE(answers.size(), 1);
        QCOMPARE(amsgAt(answers, 0).line.size(), ARIES::LineLimit - 2);
        return;
    }
    QCOMPARE(answers.size(), 0);
    // Nothing of the dropped line sticks to the next one.
    peer->send("C RDP2 7\r\n");
    QTRY_COMPARE(linesOf(answers), QStringList{"C RDP2 7"});
}

void tst_ARIES::busyMark_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("axis");

    QTest::newRow("absolute move") << "APS2" << "/4/100/0" << 2;
    QTest::newRow("relative move") << "RPS32" << "/9/-20/0" << 32;
    QTest::newRow("group member") << "MPI1/7" << "/0/4" << 7;
    QTest::newRow("axis past the table") << "APS33" << "/4/100/0" << -1;
    QTest::newRow("negative axis") << "RPS-1" << "/4/100/0" << -1;
    QTest::newRow("group member past the table") << "MPI1/40" << "/0/4" << -1;
    QTest::newRow("axis that is no number") << "APSx" << "/4/100/0" << -1;
    QTest::newRow("axis with a sign") << "APS+2" << "/4/100/0" << -1;
    QTest::newRow("typed move with its arguments") << "APS2/4/100/0" << "" << -1;
    QTest::newRow("typed group member with its arguments") << "MPI1/2/0/4" << "" << -1;
    QTest::newRow("query") << "STR2" << "" << -1;
    QTest::newRow("lower-case word") << "aps2" << "/4/100/0" << -1;
    // Only a run started by a request is tracked.
    QTest::newRow("group member typed by hand") << "MPI1/7" << "/0/4" << -2;
}

void tst_ARIES::busyMark()
{
    QFETCH(QString, command);
    QFETCH(QString, args);
    QFETCH(int, axis);

    // Its status read is what the test looks at.
    peer->answerStatus = false;
    QVERIFY(open());
    const bool typed = axis == -2;
    link->QueueCMD(request(QStringLiteral("a"), typed ? int(SMsg::NoCommand) : kindOf(command)),
                   command, args);
    // Held from the moment it is queued.
    for (int a = 0; a < Axes::Count; ++a)
        QCOMPARE(link->axisBusy[a], a == axis);
    QTRY_COMPARE(peer->frames.size(), 1);
    // Lets the polls go after a command that awaits its answer.
    peer->send("C NOTHING\r\n");
    if (axis >= 0) {
        QTRY_COMPARE(peer->framesAfter(1).value(0), "RDP" + QByteArray::number(axis));
        return;
    }
    // Nothing is polled.
    QTest::qWait(kPollsWouldShowMs);
    QCOMPARE(peer->frames.size(), 1);
}

void tst_ARIES::pollsEveryBusyAxis()
{
    peer->answerReads = true;
    QVERIFY(open({{2, QStringLiteral("Theta")}}));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    QVERIFY(queueAndRelease(QStringLiteral("APS3"), QStringLiteral("/4/100/0")));
    link->QueueCMD(request(QStringLiteral("a"), SMsg::SetValue), QStringLiteral("APS2"),
                   QStringLiteral("/4/100/0"));
    QTRY_VERIFY(peer->frames.contains("APS2/4/100/0"));
    const qsizetype start = peer->frames.indexOf("APS2/4/100/0") + 1;

    // Each tick reads every busy axis once, in ascending order, one read at a time.
    QTRY_VERIFY(peer->framesAfter(start).count("RDP3") >= 6);
    const QList<QByteArray> polls = peer->framesAfter(start).mid(0, 12);
    QList<QByteArray> ticks;
    for (int i = 0; i < 6; ++i)
        ticks << "RDP2" << "RDP3";
    QCOMPARE(polls, ticks);
    const qint64 fiveIntervals = peer->frameTimes.at(start + 11) - peer->frameTimes.at(start + 1);
    QVERIFY2(fiveIntervals >= 400 && fiveIntervals <= 700, QByteArray::number(fiveIntervals));

    // Poll answers come back as position reads named after the axis.
    QTRY_VERIFY(answers.size() >= 12);
    for (int i = 0; i < answers.size(); ++i) {
        QCOMPARE(smsgAt(answers, i).kind, int(SMsg::PositionPoll));
        const bool theta = amsgAt(answers, i).command == QLatin1String("RDP2");
        // An axis without a channel has no address for its position events.
        QCOMPARE(smsgAt(answers, i).receiver,
                 theta ? QStringLiteral("Quorvant.Theta") : QString());
        QCOMPARE(amsgAt(answers, i).value, theta ? QStringLiteral("102") : QStringLiteral("103"));
    }
}

void tst_ARIES::moveEnd_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("normal answer") << QByteArray("C APS2 100\r\n");
    QTest::newRow("error answer") << QByteArray("E APS2\r\n");
}

void tst_ARIES::moveEnd()
{
    QFETCH(QByteArray, answer);

    peer->answerReads = true;
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    QSignalSpy ended(link.get(), &ARIES::MoveEnded);
    bool busyWhenAnswered = true;
    connect(link.get(), &ARIES::NewMsg, this,
            [&] { busyWhenAnswered = link->axisBusy[2]; });
    link->QueueCMD(request(QStringLiteral("a"), SMsg::SetValue), QStringLiteral("APS2"),
                   QStringLiteral("/4/100/0"));
    QVERIFY(link->axisBusy[2]);

    qsizetype mark = -1;
    answerAfterNextPoll("RDP2", answer, &mark);
    QTRY_COMPARE(requestsOf(answers).size(), 1);
    QCOMPARE(smsgAt(answers, requestsOf(answers).at(0)).kind, int(SMsg::SetValue));
    // The controller's own answer, an error or not, carries no reason of the link's.
    QCOMPARE(amsgAt(answers, requestsOf(answers).at(0)).reason, QString());
    QVERIFY(!busyWhenAnswered);
    // The end of the tracking is told once, before the answer, with the move's request.
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).value<SMsg>().sender, QStringLiteral("a"));
    QCOMPARE(ended.at(0).at(1).toInt(), 2);
    QCOMPARE(ended.at(0).at(2).toBool(), answer.startsWith('E'));
    // One last read of the position, then no more polls.
    QTRY_COMPARE(peer->framesAfter(mark), QList<QByteArray>{"RDP2"});
    QTest::qWait(kPollsWouldShowMs);
    QCOMPARE(peer->framesAfter(mark), QList<QByteArray>{"RDP2"});
}

void tst_ARIES::secondMoveForBusyAxisKeepsOtherPolls()
{
    peer->answerReads = true;
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    QVERIFY(queueAndRelease(QStringLiteral("APS2"), QStringLiteral("/4/100/0")));
    // Written while axis 2 is busy, so it takes no mark of its own.
    QVERIFY(queueAndRelease(QStringLiteral("APS2"), QStringLiteral("/4/200/0")));
    QVERIFY(queueAndRelease(QStringLiteral("APS3"), QStringLiteral("/4/300/0")));

    // The first answer is matched to the newer move, which holds no mark: axis 2 stays busy
    // and polled.
    peer->send("C APS2 200\r\n");
    QTRY_COMPARE(requestsOf(answers).size(), 1);
    QVERIFY(link->axisBusy[2]);
    qsizetype mark = peer->frames.size();
    QTRY_VERIFY(peer->framesAfter(mark).count("RDP2") >= 2);

    peer->send("C APS2 100\r\n");
    QTRY_COMPARE(requestsOf(answers).size(), 2);
    QVERIFY(!link->axisBusy[2]);
    QVERIFY(link->axisBusy[3]);
    // Axis 3 goes on being polled; axis 2 is read at most once more, at its end.
    mark = peer->frames.size();
    QTRY_VERIFY(peer->framesAfter(mark).count("RDP3") >= 3);
    QVERIFY(peer->framesAfter(mark).count("RDP2") <= 1);
}

void tst_ARIES::unmarkedAnswerEndsNothing_data()
{
    QTest::addColumn<QStringList>("commands"); // written in this order, each let go by a line
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("answer"); // to a command that holds no mark of axis 2
    QTest::addColumn<QList<int>>("busyAfter");
    QTest::addColumn<QByteArray>("end"); // to the command that holds axis 2's mark

    QTest::newRow("second move for a busy axis, rejected")
        << QStringList{"APS2", "APS2"} << QStringList{"/4/100/0", "/4/200/0"}
        << QByteArray("E APS2\r\n") << QList<int>{2} << QByteArray("C APS2 100\r\n");
    QTest::newRow("move for an axis of a running group, rejected")
        << QStringList{"MPI1/2", "MPS1", "APS2"} << QStringList{"/0/4", "/100/0", "/4/200/0"}
        << QByteArray("E APS2\r\n") << QList<int>{2} << QByteArray("C MPS1\r\n");
    QTest::newRow("group started later ends only its own member")
        << QStringList{"MPI1/2", "MPS1", "MPI1/3", "MPS1"}
        << QStringList{"/0/4", "/100/0", "/0/4", "/300/0"} << QByteArray("C MPS1\r\n")
        << QList<int>{2} << QByteArray("C MPS1\r\n");
}

void tst_ARIES::unmarkedAnswerEndsNothing()
{
    QFETCH(QStringList, commands);
    QFETCH(QStringList, args);
    QFETCH(QByteArray, answer);
    QFETCH(QList<int>, busyAfter);
    QFETCH(QByteArray, end);

    peer->answerReads = true;
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    for (qsizetype i = 0; i < commands.size(); ++i)
        QVERIFY(queueAndRelease(commands.at(i), args.at(i)));

    peer->send(answer);
    QTRY_COMPARE(requestsOf(answers).size(), 1);
    for (int a = 0; a < Axes::Count; ++a)
        QCOMPARE(link->axisBusy[a], busyAfter.contains(a));
    // What still moves is still polled.
    const qsizetype mark = peer->frames.size();
    for (int axis : std::as_const(busyAfter))
        QTRY_VERIFY(peer->framesAfter(mark).count("RDP" + QByteArray::number(axis)) >= 2);

    peer->send(end);
    QTRY_COMPARE(requestsOf(answers).size(), 2);
    for (int a = 0; a < Axes::Count; ++a)
        QVERIFY(!link->axisBusy[a]);
}

void tst_ARIES::onePollPerAxisAtATime()
{
    link = std::make_unique<ARIES>();
    link->SetAnswerTimeout(60s);
    // Axis 3 is read at once; axis 2 only when the test answers.
    peer->onFrame = [this](const QByteArray &frame) {
        if (frame == "RDP3")
            peer->send("C RDP3 5\r\n");
    };
    QVERIFY(open());
    QVERIFY(queueAndRelease(QStringLiteral("APS2"), QStringLiteral("/4/100/0")));
    QVERIFY(queueAndRelease(QStringLiteral("APS3"), QStringLiteral("/4/100/0")));

    // The controller takes one command at a time, polls included: while the read of axis 2
    // waits for its answer, nothing else is written, and axis 2 is not read again; after the
    // grace the next read goes, and on a later tick axis 2 is read again, its first read's
    // answer most likely lost.
    QTRY_COMPARE(peer->frames.count("RDP2"), 1);
    QTest::qWait(kQuietMs);
    QCOMPARE(peer->frames.count("RDP3"), 0);
    QCOMPARE(peer->frames.count("RDP2"), 1);
    QTRY_VERIFY(peer->frames.count("RDP3") >= 1);
    QTRY_VERIFY(peer->frames.count("RDP2") >= 2);

    // Answered, polling goes on tick by tick.
    const qsizetype reads = peer->frames.count("RDP2");
    peer->send("C RDP2 7\r\nC RDP2 7\r\n");
    QTRY_VERIFY(peer->frames.count("RDP2") > reads);
    QCOMPARE(peer->connections, 1);
}

void tst_ARIES::stop_data()
{
    QTest::addColumn<QList<int>>("busy");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("args");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QList<int>>("stillBusy");

    // The controller stops every axis on a stop of axis 0.
    QTest::newRow("stop of axis 0 ends every axis")
        << QList<int>{1, 3, 7} << "STP0" << "/0" << QByteArray("C STP0") << QList<int>{};
    QTest::newRow("emergency stop of one axis ends that axis")
        << QList<int>{3, 7} << "STP7" << "/1" << QByteArray("C STP7") << QList<int>{3};
    QTest::newRow("refused stop ends nothing")
        << QList<int>{3, 7} << "STP7" << "/1" << QByteArray("E STP7") << QList<int>{3, 7};
    QTest::newRow("refused stop of axis 0 ends nothing")
        << QList<int>{1, 3} << "STP0" << "/0" << QByteArray("E STP0") << QList<int>{1, 3};
}

void tst_ARIES::stop()
{
    QFETCH(QList<int>, busy);
    QFETCH(QString, command);
    QFETCH(QString, args);
    QFETCH(QByteArray, answer);
    QFETCH(QList<int>, stillBusy);

    peer->answerReads = true;
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    QSignalSpy ended(link.get(), &ARIES::MoveEnded);
    for (int axis : busy)
        QVERIFY(queueAndRelease(QStringLiteral("APS%1").arg(axis), QStringLiteral("/4/100/0")));
    link->QueueCMD(request(QStringLiteral("a"), SMsg::Stop), command, args);
    QTRY_VERIFY(peer->frames.contains((command + args).toLatin1()));
    const qsizetype mark = peer->frames.size();
    peer->send(answer + "\r\n");
    QTRY_COMPARE(requestsOf(answers).size(), 1);

    QList<int> endedAxes;
    for (const QList<QVariant> &signal : std::as_const(ended)) {
        endedAxes << signal.at(1).toInt();
        QVERIFY(!signal.at(2).toBool());
    }
    QList<int> expectedEnds;
    for (int axis : busy)
        if (!stillBusy.contains(axis))
            expectedEnds << axis;
    QCOMPARE(endedAxes, expectedEnds);
    for (int a = 0; a < Axes::Count; ++a)
        QCOMPARE(link->axisBusy[a], stillBusy.contains(a));

    // Each stopped axis is read once more; what still moves goes on being polled.
    QTest::qWait(kPollsWouldShowMs);
    const QList<QByteArray> after = peer->framesAfter(mark);
    for (int axis : expectedEnds)
        QCOMPARE(after.count("RDP" + QByteArray::number(axis)), 1);
    for (int axis : stillBusy)
        QVERIFY2(after.count("RDP" + QByteArray::number(axis)) >= 2, after.join(' ').constData());
    QCOMPARE(after.size(), expectedEnds.size() + std::count_if(after.cbegin(), after.cend(),
                                                                 [&](const QByteArray &frame) {
        return stillBusy.contains(frame.mid(3).toInt());
    }));
}

void tst_ARIES::groupOfAtMostFour()
{
    peer->answerReads = true;
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    for (int member = 1; member <= 5; ++member)
        QVERIFY(queueAndRelease(QStringLiteral("MPI%1/%2").arg(member).arg(member),
                                QStringLiteral("/0/4")));
    for (int axis = 1; axis <= 4; ++axis)
        QVERIFY(link->axisBusy[axis]);
    QVERIFY(!link->axisBusy[5]);

    link->QueueCMD(request(QStringLiteral("run"), SMsg::SyncRun), QStringLiteral("MPS1"),
                   QStringLiteral("/10/2/20/3/30/4/40/5/50/0"));
    QTRY_VERIFY(peer->frames.contains("MPS1/10/2/20/3/30/4/40/5/50/0"));
    qsizetype mark = -1;
    answerAfterNextPoll("RDP4", "C MPS1\r\n", &mark);
    QTRY_COMPARE(requestsOf(answers).size(), 1);
    QTRY_COMPARE(peer->framesAfter(mark), (reads({1, 2, 3, 4})));
    for (int a = 0; a < Axes::Count; ++a)
        QVERIFY(!link->axisBusy[a]);
    QTest::qWait(kPollsWouldShowMs);
    QCOMPARE(peer->framesAfter(mark), (reads({1, 2, 3, 4})));

    // The group is empty again: a new member is taken.
    link->QueueCMD(request(QStringLiteral("run"), SMsg::SyncRun), QStringLiteral("MPI1/9"),
                   QStringLiteral("/0/4"));
    QTRY_VERIFY(peer->frames.contains("MPI1/9/0/4"));
    QVERIFY(link->axisBusy[9]);
}

void tst_ARIES::writeSpeedTable_data()
{
    QTest::addColumn<int>("readSlot");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("axis");
    QTest::addColumn<int>("slot");
    QTest::addColumn<int>("speed");
    QTest::addColumn<QByteArray>("frame");

    const QByteArray stored("C RTB2 4 600 1500 16 16 5 0 0");
    QTest::newRow("start past half the speed becomes 0.4 of it")
        << 4 << stored << 2 << 4 << 1000 << QByteArray("WTB2/4/400/1000/16/16/5");
    QTest::newRow("start at half the speed is kept")
        << 4 << QByteArray("C RTB2 4 500 1500 16 16 5 0 0") << 2 << 4 << 1000
        << QByteArray("WTB2/4/500/1000/16/16/5");
    QTest::newRow("speed 999 gives rate 1")
        << 4 << stored << 2 << 4 << 999 << QByteArray("WTB2/4/399/999/1/1/5");
    QTest::newRow("speed 2500 gives rate 20")
        << 4 << stored << 2 << 4 << 2500 << QByteArray("WTB2/4/600/2500/20/20/5");
    QTest::newRow("negative speed")
        << 4 << stored << 2 << 4 << -500 << QByteArray("WTB2/4/-200/-500/1/1/5");
    QTest::newRow("short answer stores missing values as 0")
        << 4 << QByteArray("C RTB2 4 600") << 2 << 4 << 2000
        << QByteArray("WTB2/4/600/2000/20/20/0");
    QTest::newRow("slot never read")
        << 4 << stored << 3 << 0 << 1000 << QByteArray("WTB3/0/0/1000/16/16/0");
    QTest::newRow("answer for slot 12 is not stored")
        << 11 << QByteArray("C RTB2 12 600 1500 16 16 5 0 0") << 3 << 0 << 2000
        << QByteArray("WTB3/0/0/2000/20/20/0");
    QTest::newRow("answer for slot -1 is not stored")
        << 0 << QByteArray("C RTB2 -1 600 1500 16 16 5 0 0") << 1 << 11 << 2000
        << QByteArray("WTB1/11/0/2000/20/20/0");
    QTest::newRow("axis and slot past the tables are still written")
        << 4 << stored << 40 << 12 << 1000 << QByteArray("WTB40/12/0/1000/16/16/0");
}

void tst_ARIES::writeSpeedTable()
{
    QFETCH(int, readSlot);
    QFETCH(QByteArray, answer);
    QFETCH(int, axis);
    QFETCH(int, slot);
    QFETCH(int, speed);
    QFETCH(QByteArray, frame);

    peer->onFrame = [&](const QByteArray &read) {
        if (!read.startsWith("RTB2/"))
            return;
        const QByteArray readAt = read.mid(5);
        peer->send(readAt.toInt() == readSlot ? answer + "\r\n"
                                              : "C RTB2 " + readAt + " 0 0 0 0 0 0 0\r\n");
    };
    QVERIFY(open({}, {{QStringLiteral("X"), 2}}));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    QTRY_COMPARE(peer->frames.size(), 12);

    link->WriteSpeedTable(request(QStringLiteral("a"), SMsg::SetMiddleSpeed), axis, slot, speed);
    QTRY_COMPARE(peer->frames.value(12), frame);
    QCOMPARE(answers.size(), 0);

    peer->send("C WTB" + QByteArray::number(axis) + "\r\n");
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(smsgAt(answers, 0).kind, int(SMsg::SetMiddleSpeed));
}

void tst_ARIES::speedTableReadOnlyFromItsAnswer_data()
{
    QTest::addColumn<QByteArray>("answer"); // to the read of slot 4
    QTest::addColumn<QList<int>>("readSlots");

    QTest::newRow("answered") << QByteArray("C RTB2 4 600 1500 16 16 5 0 0") << QList<int>{4};
    QTest::newRow("refused") << QByteArray("E RTB2") << QList<int>{};
    QTest::newRow("no slot in the answer") << QByteArray("C RTB2") << QList<int>{};
    QTest::newRow("slot that is no number") << QByteArray("C RTB2 x 600 1500") << QList<int>{};
}

void tst_ARIES::speedTableReadOnlyFromItsAnswer()
{
    QFETCH(QByteArray, answer);
    QFETCH(QList<int>, readSlots);

    // Only slot 4 is answered; the other reads get a line that matches nothing.
    peer->onFrame = [&](const QByteArray &read) {
        if (read.startsWith("RTB2/"))
            peer->send(read == "RTB2/4" ? answer + "\r\n" : QByteArray("C NOTHING\r\n"));
    };
    QVERIFY(open({}, {{QStringLiteral("X"), 2}}));
    // The last read goes out only after the answer before it has been handled.
    QTRY_COMPARE(peer->frames.size(), ARIES::SlotCount);
    for (int slot = 0; slot < ARIES::SlotCount; ++slot)
        QCOMPARE(link->SpeedTableRead(2, slot), readSlots.contains(slot));
    QVERIFY(!link->SpeedTableRead(3, 4));
}

void tst_ARIES::simulatorSpeedTablesReadAtConnect()
{
    // Read in the order of the names, upper case before lower case.
    const QMap<QString, int> numbers{
        {QStringLiteral("Theta"), 2}, {QStringLiteral("Alpha"), 7}, {QStringLiteral("beta"), 1}};
    // The axes' status first, in the order of their numbers, so that what moves is known.
    QStringList expected{"STR1", "STR2", "STR7"};
    for (int axis : {7, 2, 1})
        for (int slot = 0; slot < ARIES::SlotCount; ++slot)
            expected << QStringLiteral("RTB%1/%2").arg(axis).arg(slot);

    sim = std::make_unique<AriesSim>();
    QSignalSpy commands(sim.get(), &AriesSim::commandReceived);
    QVERIFY(openOnSimulator({}, numbers));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    QTRY_COMPARE(commands.size(), expected.size());

    link->QueueCMD(request(QStringLiteral("a")), QStringLiteral("RDP2"), QString());
    QTRY_COMPARE(answers.size(), 1);
    QStringList received;
    for (const QList<QVariant> &command : commands)
        received << command.at(0).toString();
    expected << QStringLiteral("RDP2");
    QCOMPARE(received, expected);
    QCOMPARE(smsgAt(answers, 0).sender, QStringLiteral("a"));
}

void tst_ARIES::simulatorMove()
{
    QVERIFY(openOnSimulator({{2, QStringLiteral("Theta")}}, {}));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("a"), SMsg::SetValue), QStringLiteral("APS2"),
                   QStringLiteral("/4/900/0"));
    QTRY_VERIFY(sim->isMoving(2));
    QVERIFY(link->axisBusy[2]);

    QTRY_VERIFY(!answers.isEmpty() && smsgAt(answers, answers.size() - 1).kind == SMsg::PositionPoll
                && amsgAt(answers, answers.size() - 1).value == QStringLiteral("900")
                && !link->axisBusy[2]);
    QList<int> positions;
    bool moveAnswered = false;
    for (int i = 0; i < answers.size(); ++i) {
        if (smsgAt(answers, i).kind == SMsg::SetValue) {
            QCOMPARE(amsgAt(answers, i).command, QStringLiteral("APS2"));
            moveAnswered = true;
            continue;
        }
        QCOMPARE(smsgAt(answers, i).receiver, QStringLiteral("Quorvant.Theta"));
        positions << amsgAt(answers, i).value.toInt();
    }
    QVERIFY(moveAnswered);
    QVERIFY(std::is_sorted(positions.begin(), positions.end()));
    QVERIFY2(positions.first() > 0 && positions.first() < 900, "no position read on the way");
    QCOMPARE(sim->position(2), qint64(900));
}

void tst_ARIES::simulatorStopAll()
{
    QVERIFY(openOnSimulator({}, {}));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("move"), SMsg::SetValue), QStringLiteral("APS2"),
                   QStringLiteral("/0/100000/0"));
    QTRY_VERIFY(sim->isMoving(2));
    link->QueueCMD(request(QStringLiteral("stop"), SMsg::Stop), QStringLiteral("STP0"),
                   QStringLiteral("/0"));

    // The stopped move is answered first, then the stop.
    QTRY_VERIFY(!link->axisBusy[2]);
    QStringList senders;
    for (int i = 0; i < answers.size(); ++i)
        if (smsgAt(answers, i).kind != SMsg::PositionPoll)
            senders << smsgAt(answers, i).sender;
    QTRY_COMPARE(senders, (QStringList{"move", "stop"}));
    QVERIFY(!sim->isMoving(2));
    QVERIFY(sim->position(2) < 100000);
}

void tst_ARIES::simulatorGroupMove()
{
    QVERIFY(openOnSimulator({}, {}));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    sim->setPosition(5, 1000);
    const SMsg run = request(QStringLiteral("run"), SMsg::SyncRun);
    link->QueueCMD(run, QStringLiteral("MPI1/2"), QStringLiteral("/0/0"));
    link->QueueCMD(run, QStringLiteral("MPI2/5"), QStringLiteral("/1/0"));
    link->QueueCMD(run, QStringLiteral("MPS1"), QStringLiteral("/400/2/-300/0"));
    QTRY_VERIFY(sim->isMoving(2) && sim->isMoving(5));
    QVERIFY(link->axisBusy[2] && link->axisBusy[5]);

    QTRY_VERIFY(!link->axisBusy[2] && !link->axisBusy[5]);
    QStringList commands;
    for (int i = 0; i < answers.size(); ++i)
        if (smsgAt(answers, i).kind == SMsg::SyncRun)
            commands << amsgAt(answers, i).command;
    QCOMPARE(commands, (QStringList{"MPI1/2", "MPI2/5", "MPS1"}));
    QCOMPARE(sim->position(2), qint64(400));
    QCOMPARE(sim->position(5), qint64(700));
}

void tst_ARIES::lossFailsEverything_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QByteArray>("bytes"); // what the controller sends instead of answering
    QTest::addColumn<bool>("silent");

    QTest::newRow("connection closed by the controller") << "close" << QByteArray() << false;
    QTest::newRow("connection reset by the controller") << "abort" << QByteArray() << false;
    QTest::newRow("silence past the time-out") << "send" << QByteArray() << true;
    QTest::newRow("only part of a line") << "send" << QByteArray("C APS2 10") << true;
    QTest::newRow("a line that never ends") << "send" << QByteArray(3000, 'x') << true;
}

void tst_ARIES::lossFailsEverything()
{
    QFETCH(QString, cause);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, silent);

    link = std::make_unique<ARIES>();
    // A dropped connection must be noticed as such, long before a time-out would fire.
    link->SetAnswerTimeout(silent ? kAnswerTimeout : 30s);
    link->SetReconnectDelays(150ms, 1s);
    // The status reads at the start of a connection are answered (nothing moves); the query's
    // of the same axis below is not.
    peer->answerStatus = false;
    peer->onFrame = [this](const QByteArray &frame) {
        if (frame.startsWith("RTB3/"))
            peer->send("C RTB3 " + frame.mid(5) + " 0 0 0 0 0 0 0\r\n");
        if (frame.startsWith("STR") && peer->framesNow().size() <= 2)
            peer->send("C " + frame + " 0\r\n");
        // The last position read of the move, once it is known to be over.
        if (frame == "RDP2" && peer->connections == 2)
            peer->send("C RDP2 0\r\n");
    };
    QVERIFY(open({}, {{QStringLiteral("X"), 3}}));
    QTRY_COMPARE(peer->frames.size(), 1 + ARIES::SlotCount);

    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    QList<bool> busyWhenFailed;
    QObject context;
    connect(link.get(), &ARIES::NewMsg, &context, [&](const SMsg &smsg) {
        busyWhenFailed << link->axisBusy[2];
        // Queued from inside a failure: refused at once, in its turn.
        if (smsg.sender == QLatin1String("move"))
            link->QueueCMD(request(QStringLiteral("again")), QStringLiteral("RDP9"), QString());
    });
    // Started before the move is written: a silence is counted from that write, so no loss
    // can be seen before this clock has run the whole time-out, however slow the machine.
    QElapsedTimer sinceMove;
    sinceMove.start();
    link->QueueCMD(request(QStringLiteral("move"), SMsg::SetValue), QStringLiteral("APS2"),
                   QStringLiteral("/4/100/0"));
    link->QueueCMD(request(QStringLiteral("query"), SMsg::IsBusy), QStringLiteral("STR3"),
                   QString());
    link->QueueCMD(request(QStringLiteral("read")), QStringLiteral("RDP4"), QString());
    // The move holds nothing back: the status read is written too, and the read and the poll
    // of the moving axis wait for its answer.
    QTRY_COMPARE(peer->frames.count("STR3"), 2);
    QVERIFY(peer->frames.contains("APS2/4/100/0"));
    QVERIFY(link->axisBusy[2]);

    if (cause == QLatin1String("close"))
        peer->client->close();
    else if (cause == QLatin1String("abort"))
        peer->client->abort();
    else if (!bytes.isEmpty())
        peer->send(bytes);

    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 4, 3000);
    if (silent)
        // Less a few ms for the two clocks' whole-millisecond rounding.
        QVERIFY2(sinceMove.elapsed() >= kAnswerTimeout.count() - 5,
                 QByteArray::number(sinceMove.elapsed()));
    QStringList senders;
    QStringList commands;
    QStringList reasons;
    for (int i = 0; i < answers.size(); ++i) {
        senders << smsgAt(answers, i).sender;
        commands << amsgAt(answers, i).command;
        reasons << amsgAt(answers, i).reason;
        QCOMPARE(amsgAt(answers, i).status, QStringLiteral("E"));
        QCOMPARE(amsgAt(answers, i).line, QString());
    }
    QCOMPARE(senders, (QStringList{"move", "again", "query", "read"}));
    QCOMPARE(commands, (QStringList{"APS2", "RDP9", "STR3", "RDP4"}));
    // What was written waited in vain, for a silent controller or one that went; what was
    // refused or still waiting never reached it.
    const QString written = silent ? QStringLiteral("no answer from the controller")
                                   : QStringLiteral("controller not connected");
    QCOMPARE(reasons, (QStringList{written, "controller not connected", written,
                                   "controller not connected"}));
    QCOMPARE(amsgAt(answers, 0).mnemonic, QStringLiteral("APS"));
    QCOMPARE(amsgAt(answers, 0).axis, QStringLiteral("2"));
    QCOMPARE(smsgAt(answers, 0).kind, int(SMsg::SetValue));
    // The controller got the move, which may go on: its axis stays busy, in doubt, until the
    // controller can be asked again.
    QCOMPARE(busyWhenFailed, (QList<bool>{true, true, true, true}));
    if (silent)
        QTRY_COMPARE(peer->disconnects, 1);

    // Until the controller is back, requests are refused at once and nothing is written.
    link->QueueCMD(request(QStringLiteral("down")), QStringLiteral("RDP5"), QString());
    link->WriteSpeedTable(request(QStringLiteral("speed"), SMsg::SetMiddleSpeed), 3, 4, 1000);
    QCOMPARE(answers.size(), 6);
    QCOMPARE(smsgAt(answers, 4).sender, QStringLiteral("down"));
    QCOMPARE(amsgAt(answers, 4).command, QStringLiteral("RDP5"));
    QCOMPARE(amsgAt(answers, 4).reason, QStringLiteral("controller not connected"));
    QCOMPARE(smsgAt(answers, 5).kind, int(SMsg::SetMiddleSpeed));
    QCOMPARE(amsgAt(answers, 5).command, QStringLiteral("WTB3"));
    QCOMPARE(amsgAt(answers, 5).reason, QStringLiteral("controller not connected"));

    // Back again: the moving axis and the configured one are asked first; the controller
    // reports axis 2 idle, so its move is over (its last position is read once), and the speed
    // tables are read anew. Nothing is polled any more.
    QTRY_COMPARE(peer->connections, 2);
    QList<QByteArray> again{"STR2", "STR3"};
    for (int slot = 0; slot < ARIES::SlotCount; ++slot)
        again << "RTB3/" + QByteArray::number(slot);
    again << "RDP2";
    QTRY_COMPARE(peer->framesNow(), again);
    for (int a = 0; a < Axes::Count; ++a)
        QVERIFY(!link->axisBusy[a]);
    QTest::qWait(kPollsWouldShowMs);
    QCOMPARE(peer->framesNow(), again);

    // The last position read came back as a position.
    QCOMPARE(answers.size(), 7);
    QCOMPARE(smsgAt(answers, 6).kind, int(SMsg::PositionPoll));
    QCOMPARE(amsgAt(answers, 6).line, QStringLiteral("C RDP2 0"));

    link->QueueCMD(request(QStringLiteral("next")), QStringLiteral("RDP6"), QString());
    QTRY_VERIFY(peer->framesNow().contains("RDP6"));
    peer->send("C RDP6 8\r\n");
    QTRY_COMPARE(answers.size(), 8);
    QCOMPARE(smsgAt(answers, 7).sender, QStringLiteral("next"));
    QCOMPARE(amsgAt(answers, 7).line, QStringLiteral("C RDP6 8"));
}

void tst_ARIES::stuckCommandGivesUpAlone_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("args");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("givesUp");

    QTest::newRow("query gives up") << "STR2" << "" << int(SMsg::IsBusy) << true;
    QTest::newRow("speed-table write gives up")
        << "WTB2" << "/4/400/1000/16/16/5" << int(SMsg::SetMiddleSpeed) << true;
    QTest::newRow("stop gives up") << "STP2" << "/0" << int(SMsg::Stop) << true;
    QTest::newRow("operator command gives up") << "XYZ" << "" << int(SMsg::NoCommand) << true;
    QTest::newRow("absolute move waits for its end")
        << "APS2" << "/4/100/0" << int(SMsg::SetValue) << false;
    QTest::newRow("relative move waits for its end")
        << "RPS2" << "/4/100/0" << int(SMsg::SetValueREL) << false;
    QTest::newRow("group start waits for its end")
        << "MPS1" << "/100/0" << int(SMsg::SyncRun) << false;
}

void tst_ARIES::stuckCommandGivesUpAlone()
{
    QFETCH(QString, command);
    QFETCH(QString, args);
    QFETCH(int, kind);
    QFETCH(bool, givesUp);

    // The status read of the query row is the command that stays unanswered.
    peer->answerStatus = false;
    link = std::make_unique<ARIES>();
    link->SetAnswerTimeout(kAnswerTimeout);
    // Position reads are answered: the controller is alive, only one answer is missing.
    peer->onFrame = [this](const QByteArray &frame) {
        if (frame.startsWith("RDP"))
            peer->send("C " + frame + " 5\r\n");
    };
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("stuck"), kind), command, args);
    QTRY_COMPARE(peer->frames.value(0), (command + args).toLatin1());
    peer->send("C NOTHING\r\n");

    if (givesUp) {
        QTRY_COMPARE(answers.size(), 1);
        QCOMPARE(smsgAt(answers, 0).sender, QStringLiteral("stuck"));
        QCOMPARE(amsgAt(answers, 0).status, QStringLiteral("E"));
        QCOMPARE(amsgAt(answers, 0).command, command);
        QCOMPARE(amsgAt(answers, 0).line, QString());
        QCOMPARE(amsgAt(answers, 0).reason, QStringLiteral("no answer from the controller"));
        // Its late answer now matches nothing.
        peer->send("C " + command.toLatin1() + "\r\n");
    } else {
        // Polls go on being answered while the motion runs, however long that is.
        QTest::qWait(kAnswerTimeout.count() + kPollsWouldShowMs);
        QCOMPARE(requestsOf(answers), QList<int>{});
        peer->send("C " + command.toLatin1() + "\r\n");
        QTRY_COMPARE(requestsOf(answers).size(), 1);
        const int end = requestsOf(answers).at(0);
        QCOMPARE(smsgAt(answers, end).sender, QStringLiteral("stuck"));
        QCOMPARE(amsgAt(answers, end).status, QStringLiteral("C"));
    }

    // The link goes on, on the same connection.
    link->QueueCMD(request(QStringLiteral("next")), QStringLiteral("RDP7"), QString());
    QTRY_VERIFY(requestsOf(answers).size() == 2);
    const int next = requestsOf(answers).at(1);
    QCOMPARE(smsgAt(answers, next).sender, QStringLiteral("next"));
    QCOMPARE(amsgAt(answers, next).line, QStringLiteral("C RDP7 5"));
    QCOMPARE(peer->connections, 1);
    QCOMPARE(peer->disconnects, 0);
}

void tst_ARIES::unansweredPollsDroppedSilently()
{
    link = std::make_unique<ARIES>();
    link->SetAnswerTimeout(kAnswerTimeout);
    // Every poll gets a line back, but never its answer.
    peer->onFrame = [this](const QByteArray &frame) {
        if (frame.startsWith("RDP"))
            peer->send("C NOTHING\r\n");
    };
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("move"), SMsg::SetValue), QStringLiteral("APS2"),
                   QStringLiteral("/4/100/0"));
    // One read at a time, each dropped when overdue.
    QTRY_VERIFY(peer->frames.count("RDP2") >= 3);
    QCOMPARE(answers.size(), 0);

    peer->send("C APS2 100\r\n");
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(smsgAt(answers, 0).sender, QStringLiteral("move"));
    const qsizetype polls = peer->frames.count("RDP2");

    // Once every poll is overdue, answers to them find nothing left to match.
    QTest::qWait(kAnswerTimeout.count() + kPollsWouldShowMs);
    QByteArray late;
    for (qsizetype i = 0; i < polls; ++i)
        late += "C RDP2 9\r\n";
    peer->send(late);
    QVERIFY(!answers.wait(kPollsWouldShowMs));
    QCOMPARE(peer->connections, 1);
    QCOMPARE(peer->disconnects, 0);
}

void tst_ARIES::reconnectionBacksOff()
{
    // A port with nothing behind it, taken up again later.
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    StateLines state;
    link = std::make_unique<ARIES>();
    link->SetReconnectDelays(40ms, 160ms);
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->ConnectARIES(QStringLiteral("127.0.0.1"), QString::number(port));
    link->QueueCMD(request(QStringLiteral("early")), QStringLiteral("RDP1"), QString());

    QTRY_VERIFY(StateLines::startingWith(QStringLiteral("Reconnecting")).size() >= 5);
    QCOMPARE(StateLines::startingWith(QStringLiteral("Reconnecting")).mid(0, 5),
             (QStringList{"Reconnecting to the controller in 0.04 s",
                          "Reconnecting to the controller in 0.08 s",
                          "Reconnecting to the controller in 0.16 s",
                          "Reconnecting to the controller in 0.16 s",
                          "Reconnecting to the controller in 0.16 s"}));
    // Each attempt comes after its delay.
    const QList<qint64> times = StateLines::times;
    const QStringList lines = StateLines::lines;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines.at(i).startsWith(QLatin1String("Reconnecting")))
            continue;
        // The address tried is in every failure.
        QVERIFY2(lines.at(i + 1).startsWith(
                     QStringLiteral("Cannot connect to the controller [127.0.0.1] [%1] (").arg(port)),
                 qPrintable(lines.at(i + 1)));
        const qint64 delay = lines.at(i).section(u' ', -2, -2).toDouble() * 1000;
        QVERIFY2(times.at(i + 1) - times.at(i) >= delay * 9 / 10,
                 qPrintable(QStringLiteral("%1 ms after %2").arg(times.at(i + 1) - times.at(i))
                                .arg(lines.at(i))));
    }
    // The command queued while the first attempt was still under way failed with it.
    QCOMPARE(answers.size(), 1);
    QCOMPARE(smsgAt(answers, 0).sender, QStringLiteral("early"));
    QCOMPARE(amsgAt(answers, 0).status, QStringLiteral("E"));

    peer->server.close();
    QVERIFY(peer->server.listen(QHostAddress::LocalHost, port));
    QTRY_VERIFY_WITH_TIMEOUT(StateLines::lines.contains(QStringLiteral("Controller connected")),
                             2000);
    QTRY_COMPARE(peer->connections, 1);
    peer->client->close();
    // Once connected, the next loss starts from the first delay again.
    QTRY_COMPARE(StateLines::lines.last(),
                 QStringLiteral("Reconnecting to the controller in 0.04 s"));
    QVERIFY(StateLines::lines.at(StateLines::lines.size() - 2)
                .startsWith(QStringLiteral("Controller connection lost [127.0.0.1] [%1] (").arg(port)));
    QTRY_COMPARE(peer->connections, 2);
}

void tst_ARIES::connectionAttemptTimesOut()
{
    auto nowhere = std::make_unique<NeverConnects>();
    if (!nowhere->isValid())
        QSKIP(qPrintable(QStringLiteral("No address whose connections stay pending: %1")
                             .arg(nowhere->whyNot())));
    const quint16 port = nowhere->port();
    StateLines state;
    link = std::make_unique<ARIES>();
    link->SetAnswerTimeout(kAnswerTimeout);
    link->SetReconnectDelays(40ms, 160ms);
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->ConnectARIES(nowhere->host(), QString::number(port));
    link->QueueCMD(request(QStringLiteral("early")), QStringLiteral("RDP1"), QString());

    // Every attempt is given up after the time-out and counts towards the back-off.
    const QString givenUp =
        QStringLiteral("Cannot connect to the controller [%1] [%2] (no connection within 0.3 s)")
            .arg(nowhere->host())
            .arg(port);
    QTRY_VERIFY_WITH_TIMEOUT(StateLines::lines.size() >= 8, 10000);
    QCOMPARE(StateLines::lines.mid(0, 8),
             (QStringList{givenUp, "Reconnecting to the controller in 0.04 s",
                          givenUp, "Reconnecting to the controller in 0.08 s",
                          givenUp, "Reconnecting to the controller in 0.16 s",
                          givenUp, "Reconnecting to the controller in 0.16 s"}));
    // A retry waits its delay and then its whole time-out.
    for (qsizetype i = 1; i + 1 < 8; i += 2) {
        const qint64 delay = StateLines::lines.at(i).section(u' ', -2, -2).toDouble() * 1000;
        const qint64 took = StateLines::times.at(i + 1) - StateLines::times.at(i);
        QVERIFY2(took >= (delay + kAnswerTimeout.count()) * 9 / 10,
                 qPrintable(QStringLiteral("%1 ms after %2")
                                .arg(took)
                                .arg(StateLines::lines.at(i))));
    }
    // The command queued during the first attempt failed with it.
    QCOMPARE(answers.size(), 1);
    QCOMPARE(smsgAt(answers, 0).sender, QStringLiteral("early"));
    QCOMPARE(amsgAt(answers, 0).status, QStringLiteral("E"));
    QCOMPARE(amsgAt(answers, 0).command, QStringLiteral("RDP1"));

    // Once the address takes connections again, the next attempt gets through.
    nowhere.reset();
    peer->server.close();
    QVERIFY(peer->server.listen(QHostAddress::LocalHost, port));
    QTRY_COMPARE_WITH_TIMEOUT(peer->connections, 1, 5000);
    QTRY_VERIFY(StateLines::lines.contains(QStringLiteral("Controller connected")));
    link->QueueCMD(request(QStringLiteral("later")), QStringLiteral("RDP2"), QString());
    QTRY_COMPARE(peer->framesNow(), QList<QByteArray>{"RDP2"});
}

void tst_ARIES::floodThenRequest()
{
    link = std::make_unique<ARIES>();
    // Time enough for the flood on a slow machine; time-outs are not the point here.
    link->SetAnswerTimeout(60s);
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("before")), QStringLiteral("RDP1"), QString());
    QTRY_COMPARE(peer->frames, QList<QByteArray>{"RDP1"});

    // Random bytes, and lines of several megabytes without an end, then the awaited answer.
    QRandomGenerator random(20240607);
    QByteArray noise(8 << 20, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
    const QByteArray flood = noise + QByteArray(8 << 20, 'x') + "\r\n" + noise.left(1 << 20)
        + QByteArray(6 << 20, '\x80') + "\r\nC RDP1 7\r\n";

    constexpr qint64 kChunk = 64 * 1024;
    qsizetype sent = 0;
    const qint64 baseline = heapInUse();
    qint64 peak = baseline;
    QObject context;
    const auto pump = [&] {
        while (sent < flood.size() && peer->client->bytesToWrite() < kChunk) {
            peer->client->write(flood.mid(sent, kChunk));
            sent += kChunk;
        }
        peak = std::max(peak, heapInUse());
    };
    connect(peer->client, &QTcpSocket::bytesWritten, &context, pump);
    pump();

    QTRY_COMPARE_WITH_TIMEOUT(requestsOf(answers).size(), 1, 30000);
    const int first = requestsOf(answers).at(0);
    QCOMPARE(smsgAt(answers, first).sender, QStringLiteral("before"));
    QCOMPARE(amsgAt(answers, first).line, QStringLiteral("C RDP1 7"));
    QVERIFY2(peak - baseline < (4 << 20),
             qPrintable(QStringLiteral("%1 bytes more in use").arg(peak - baseline)));

    link->QueueCMD(request(QStringLiteral("after")), QStringLiteral("RDP2"), QString());
    QTRY_VERIFY(peer->frames.contains("RDP2"));
    peer->send("C RDP2 5\r\n");
    QTRY_COMPARE(requestsOf(answers).size(), 2);
    const int second = requestsOf(answers).at(1);
    QCOMPARE(smsgAt(answers, second).sender, QStringLiteral("after"));
    QCOMPARE(amsgAt(answers, second).value, QStringLiteral("5"));
}

QTEST_GUILESS_MAIN(tst_ARIES)
#include "tst_aries.moc"
