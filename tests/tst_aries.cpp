/*
 * Tests a TCP link to an axis controller against two peers: ScriptedController, which records
 * frames and answers as a test dictates, and AriesSim, which works out answers itself. Commands go
 * out as STX, text and CR LF; answers come back as CR LF lines. The link writes one queued command
 * at a time and the next after any answer line, while position reads of busy axes bypass that
 * queue. Many tests therefore release the queue with a line that matches nothing, then examine the
 * frames after a known index.
 */
#include "aries.h"
#include "ariessim.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Long enough for loopback bytes to arrive; used only where nothing may happen.
constexpr int kQuietMs = 60;
// More than two poll intervals: polling that goes on would show within it.
constexpr int kPollsWouldShowMs = 250;

// The controller's side of the link, scripted by the test: it keeps every byte and frame that
// the link writes and sends whatever bytes the test gives it.
class ScriptedController : public QObject
{
public:
    // Only lambdas are connected and no signals declared, so the class needs no Q_OBJECT.
    ScriptedController()
    {
        // The latest connection replaces the earlier pointer; the server stays the owner of the
        // sockets.
        connect(&server, &QTcpServer::newConnection, this, [this] {
            client = server.nextPendingConnection();
            connect(client, &QTcpSocket::readyRead, this, [this] { read(); });
        });
        clock.start();
    }

    // Port 0 lets the system pick a free one, so parallel runs do not collide; port() tells which
    // it became.
    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    QString port() const { return QString::number(server.serverPort()); }
    bool waitForClient() { return QTest::qWaitFor([this] { return client != nullptr; }, 2000); }

    // client has to be set, so a test calls this only after open() or waitForClient() has
    // succeeded.
    void send(const QByteArray &bytes)
    {
        client->write(bytes);
        // Hands the bytes to the system at once, so that two calls with a pause between them reach
        // the link as two pieces.
        client->flush();
    }

    // An index equal to the number of frames gives an empty list, which lets tests poll for frames
    // still to come.
    QList<QByteArray> framesAfter(qsizetype index) const { return frames.mid(index); }

    QTcpServer server;
    QTcpSocket *client = nullptr;
    // The raw stream with STX and CR LF, for tests that compare exact bytes; frames has these
    // removed.
    QByteArray received;
    QList<QByteArray> frames; // the text between STX and CR LF
    QList<qint64> frameTimes; // ms since the controller was made
    // Runs from within read(), once the frame and its time are stored, so frames.size() then
    // already counts that frame.
    std::function<void(const QByteArray &)> onFrame;

private:
    void read()
    {
        const QByteArray data = client->readAll();
        received += data;
        // A frame may arrive in parts, so the unfinished rest waits here for the next read.
        pending += data;
        qsizetype end;
        // One read may also bring several frames; the loop takes them one by one and leaves only
        // an unfinished tail.
        while ((end = pending.indexOf("\r\n")) >= 0) {
            QByteArray frame = pending.left(end);
            pending.remove(0, end + 2);
            // A frame without STX is kept as it came and not rejected; frameBytes() checks the STX
            // itself through received.
            if (frame.startsWith('\x02'))
                frame.remove(0, 1);
            frames << frame;
            frameTimes << clock.elapsed();
            if (onFrame)
                onFrame(frame);
        }
    }

    QByteArray pending;
    QElapsedTimer clock;
};

// The sender serves as a label: it comes back with the answer and shows which request the link
// matched.
SMsg request(const QString &sender, int kind = SMsg::GetValue)
{
    SMsg msg;
    msg.sender = sender;
    msg.kind = kind;
    return msg;
}

// NewMsg carries the request as its first argument and the parsed answer as its second, hence
// index 0 here and 1 in amsgAt().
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

// Builds the expected position reads: reads({1, 3}) gives "RDP1" and "RDP3", in the order given.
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
    void equalCommandsMatchNewestFirst();
    void answerLines_data();
    void answerLines();
    void partialLineLostWhenFrameWritten();
    void overlongLine_data();
    void overlongLine();
    void busyMark_data();
    void busyMark();
    void pollsEveryBusyAxis();
    void moveEnd_data();
    void moveEnd();
    void secondMoveForBusyAxisKeepsOtherPolls();
    void stop_data();
    void stop();
    void groupOfAtMostFour();
    void writeSpeedTable_data();
    void writeSpeedTable();

    void simulatorSpeedTablesReadAtConnect();
    void simulatorMove();
    void simulatorStopAll();
    void simulatorGroupMove();

private:
    bool open(const QMap<int, QString> &names = {}, const QMap<QString, int> &numbers = {});
    bool openOnSimulator(const QMap<int, QString> &names, const QMap<QString, int> &numbers);
    bool queueAndRelease(const QString &command, const QString &args);
    // mark receives the number of frames at the moment of the answer and stays -1 until then. It
    // is written from a callback, so it has to live until cleanup() clears that callback.
    void answerAfterNextPoll(const QByteArray &lastOfTick, const QByteArray &answer,
                             qsizetype *mark);

    // Declared before link, so that link is destroyed first should the members go down with the
    // object.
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
    // The callback may hold references to locals of the test that has just returned, so it goes
    // before anything else can deliver a frame.
    peer->onFrame = nullptr;
    // The link goes before its peers, so it never sees the far end vanish during the teardown.
    link.reset();
    sim.reset();
    peer.reset();
}

bool tst_ARIES::open(const QMap<int, QString> &names, const QMap<QString, int> &numbers)
{
    link = std::make_unique<ARIES>();
    // Has to precede ConnectARIES(): the speed tables read at connect are those of the axes in
    // numbers.
    link->SetAxisMaps(names, numbers);
    link->nodeName = QStringLiteral("Quorvant");
    link->ConnectARIES(QStringLiteral("127.0.0.1"), peer->port());
    return peer->waitForClient();
}

bool tst_ARIES::openOnSimulator(const QMap<int, QString> &names,
                                const QMap<QString, int> &numbers)
{
    // A test may have made the simulator already, in order to attach a spy before the first
    // command reaches it.
    if (!sim)
        sim = std::make_unique<AriesSim>();
    if (!sim->listen())
        return false;
    link = std::make_unique<ARIES>();
    link->SetAxisMaps(names, numbers);
    link->nodeName = QStringLiteral("Quorvant");
    link->ConnectARIES(QStringLiteral("127.0.0.1"), QString::number(sim->serverPort()));
    // Unlike open(), this does not wait for the connection; callers wait for the effect of a
    // command instead.
    return true;
}

// Writes one command and lets the next one go with a line that matches nothing, so that the
// command stays outstanding.
bool tst_ARIES::queueAndRelease(const QString &command, const QString &args)
{
    const qsizetype before = peer->frames.size();
    const QByteArray frame = (command + args).toLatin1();
    link->QueueCMD(request(QStringLiteral("setup")), command, args);
    // Waits for this very frame, since polls of axes already busy may come in between. It relies
    // on the queue being free, otherwise the command would not be written and the wait would time
    // out.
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
    // Fires once: as soon as *mark is set, later frames are ignored. If the awaited frame is the
    // fifth, *mark becomes 5 and framesAfter(5) begins with the first frame after it.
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
    // The row above shows that nothing is put between command and arguments: the slash is part of
    // the arguments.
    QTest::newRow("no arguments") << "RDP2" << "" << QByteArray("\x02RDP2\r\n");
    // Even an empty command is sent as a frame, of STX and CR LF alone.
    QTest::newRow("empty command") << "" << "" << QByteArray("\x02\r\n");
    QTest::newRow("blanks and case kept") << " rdp2  " << "" << QByteArray("\x02 rdp2  \r\n");
    QTest::newRow("Latin-1 characters as single bytes")
        << QStringLiteral("RDP\u00e9") << QStringLiteral("/\u00ff")
        << QByteArray("\x02RDP\xe9/\xff\r\n");
    QTest::newRow("character outside Latin-1 is a question mark")
        << QStringLiteral("RDP\u20ac2") << "" << QByteArray("\x02RDP?2\r\n");
    // The character takes two UTF-16 units in a QString, so replacing unit by unit would give two
    // question marks.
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
    // The whole stream is compared, so any extra byte before or after the frame would fail the
    // test.
    QTRY_COMPARE(peer->received, bytes);
}

void tst_ARIES::portTakesLow16Bits_data()
{
    QTest::addColumn<int>("offset");
    QTest::newRow("port as written") << 0;
    // 65536 is 2 to the 16th and leaves the low 16 bits unchanged: 50000 + 65536 = 115536 still
    // leads to port 50000.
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
    // There is no link yet, so these two are discarded and not kept for later.
    link->QueueCMD(request(QStringLiteral("early")), QStringLiteral("STR1"), QString());
    link->WriteSpeedTable(request(QStringLiteral("early")), 1, 0, 1000);
    link->ConnectARIES(QStringLiteral("127.0.0.1"), peer->port());
    QVERIFY(peer->waitForClient());

    // With no axis configured nothing is read at connect, so this is the first frame.
    link->QueueCMD(request(QStringLiteral("late")), QStringLiteral("RDP5"), QString());
    // Had STR1 or the table write been kept, its frame would stand before RDP5.
    QTRY_COMPARE(peer->received, QByteArray("\x02RDP5\r\n"));
}

void tst_ARIES::secondConnectKeepsFirstLink()
{
    // Listens on a port of its own, so a second connection would show up here.
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, 0));
    QVERIFY(open());

    link->ConnectARIES(QStringLiteral("127.0.0.1"), QString::number(other.serverPort()));
    link->QueueCMD(request(QStringLiteral("a")), QStringLiteral("RDP1"), QString());
    // The command goes to the first controller, so the second call neither replaced nor cut the
    // link.
    QTRY_COMPARE(peer->frames, QList<QByteArray>{"RDP1"});
    QVERIFY(!other.waitForNewConnection(kQuietMs));
}

void tst_ARIES::oneCommandAwaitsItsAnswer()
{
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("a")), QStringLiteral("RDP1"), QString());
    link->QueueCMD(request(QStringLiteral("b")), QStringLiteral("STR2"), QString());
    link->QueueCMD(request(QStringLiteral("c")), QStringLiteral("RTB3"), QStringLiteral("/0"));

    QTRY_COMPARE(peer->frames, QList<QByteArray>{"RDP1"});
    // The two other commands get time to go out by mistake; without the pause the comparison below
    // would prove little.
    QTest::qWait(kQuietMs);
    QCOMPARE(peer->frames, QList<QByteArray>{"RDP1"});

    peer->send("C RDP1 5\r\n");
    // The answer does two things: it goes to the sender of RDP1, and it lets exactly one further
    // command out. RTB3 has to wait for the next line.
    QTRY_COMPARE(peer->frames, (QList<QByteArray>{"RDP1", "STR2"}));
    QCOMPARE(answers.size(), 1);
    QCOMPARE(smsgAt(answers, 0).sender, QStringLiteral("a"));
    // The value is the third word of "C RDP1 5".
    QCOMPARE(amsgAt(answers, 0).value, QStringLiteral("5"));

    // A line that matches nothing is not passed on, but still lets the next command go.
    peer->send("C OTHER9 1\r\n");
    QTRY_COMPARE(peer->frames, (QList<QByteArray>{"RDP1", "STR2", "RTB3/0"}));
    QCOMPARE(answers.size(), 1);

    // STR2 is still outstanding: its late answer is matched all the same.
    peer->send("C STR2 0\r\n");
    QTRY_COMPARE(answers.size(), 2);
    QCOMPARE(smsgAt(answers, 1).sender, QStringLiteral("b"));
    // The kind of the original request comes back with the answer, so receivers can tell what an
    // answer is for.
    QCOMPARE(smsgAt(answers, 1).kind, int(SMsg::GetValue));
}

void tst_ARIES::equalCommandsMatchNewestFirst()
{
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    link->QueueCMD(request(QStringLiteral("older")), QStringLiteral("RDP2"), QString());
    link->QueueCMD(request(QStringLiteral("newer")), QStringLiteral("RDP2"), QString());
    QTRY_COMPARE(peer->frames.size(), 1);
    // Lets the second RDP2 out without answering the first, so that two equal commands are
    // outstanding.
    peer->send("C NOTHING\r\n");
    QTRY_COMPARE(peer->frames, (QList<QByteArray>{"RDP2", "RDP2"}));

    peer->send("C RDP2 10\r\nC RDP2 20\r\n");
    QTRY_COMPARE(answers.size(), 2);
    // The first answer, 10, goes to the later request and the second, 20, to the one before it:
    // the search runs from the newest entry back.
    QCOMPARE(smsgAt(answers, 0).sender, QStringLiteral("newer"));
    QCOMPARE(amsgAt(answers, 0).value, QStringLiteral("10"));
    QCOMPARE(smsgAt(answers, 1).sender, QStringLiteral("older"));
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
    // Answers are matched by command and not by order, so RDP3 may be answered before RDP2.
    QTest::newRow("two lines in one piece")
        << Pieces{"C RDP3 6\r\nC RDP2 5\r\n"} << QStringList{"C RDP3 6", "C RDP2 5"};
    QTest::newRow("second line completed by a later piece")
        << Pieces{"C RDP3 6\r\nC RD", "P2 5\r\n"} << QStringList{"C RDP3 6", "C RDP2 5"};
    // Only CR and LF together end a line. A CR by itself separates words.
    QTest::newRow("lone CR is a blank")
        << Pieces{"C RDP2\r5\r\n"} << QStringList{"C RDP2 5"};
    // The LF ends nothing here, so both pieces form one line with a blank in place of the LF.
    QTest::newRow("line ended by LF alone joins the next")
        << Pieces{"C RDP2\n", "5\r\n"} << QStringList{"C RDP2 5"};
    // The literal is split before the 5, because a hex escape takes all hex digits that follow and
    // would swallow it.
    QTest::newRow("tabs and bytes from 0x80 up are blanks")
        << Pieces{"C\tRDP2\x80\xff" "5\r\n"} << QStringList{"C RDP2 5"};
    // The length is given because the NUL would otherwise end the string after C; the 11 bytes
    // include CR LF.
    QTest::newRow("NUL and other control bytes are blanks")
        << Pieces{QByteArray("C\0RDP2\x01\x1f" "5\r\n", 11)} << QStringList{"C RDP2 5"};
    // The line is passed on with its words joined by single blanks, so receivers need not deal
    // with the original spacing.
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
    // Both commands are outstanding now and the queue is empty, so an answer for either axis finds
    // its request.
    QTRY_COMPARE(peer->frames.size(), 2);

    for (qsizetype i = 0; i < pieces.size(); ++i) {
        peer->send(pieces.at(i));
        // A gap, so that each piece reaches the link on its own.
        if (i + 1 < pieces.size())
            QTest::qWait(kQuietMs);
    }
    QTRY_COMPARE(linesOf(answers), lines);
}

void tst_ARIES::partialLineLostWhenFrameWritten()
{
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    peer->send("C RDP2");
    // Gives the fragment time to reach the link before the next frame is written.
    QVERIFY(!answers.wait(kQuietMs));

    link->QueueCMD(request(QStringLiteral("a")), QStringLiteral("RDP2"), QString());
    // The frame has to be out before the rest of the line is sent, as writing it is what discards
    // the fragment.
    QTRY_COMPARE(peer->frames, QList<QByteArray>{"RDP2"});
    // Had "C RDP2" been kept, this would complete the answer to RDP2.
    peer->send(" 7\r\nC RDP2 8\r\n");
    // What is left of the first line, " 7", matches nothing. Only the complete second line counts
    // as the answer.
    QTRY_COMPARE(linesOf(answers), QStringList{"C RDP2 8"});
}

void tst_ARIES::overlongLine_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<bool>("kept");

    // The line buffer holds ARIES::LineLimit bytes, CR LF included.
    const QByteArray head("C RDP2 ");
    // The head is 7 bytes, so LineLimit - 9 digits fill the text up to LineLimit - 2, and CR LF
    // takes the last two bytes.
    const QByteArray fits = head + QByteArray(ARIES::LineLimit - 2 - head.size(), '1');
    const QByteArray tooLong = fits + '1';

    QTest::newRow("line that just fits") << QList<QByteArray>{fits + "\r\n"} << true;
    QTest::newRow("one byte too long") << QList<QByteArray>{tooLong + "\r\n"} << false;
    QTest::newRow("CR LF in a later piece")
        << QList<QByteArray>{QByteArray(3000, 'x'), "tail\r\n"} << false;
    // The pair that ends a dropped line is recognised across two reads, so the link has to
    // remember the CR.
    QTest::newRow("LF in the piece after the CR")
        << QList<QByteArray>{tooLong + "\r", "\n"} << false;
    // Neither a lone CR nor a lone LF ends the dropping. If one did, the rest would count as a
    // line of its own.
    QTest::newRow("lone CR and LF inside the dropped line")
        << QList<QByteArray>{tooLong + "\r", "x\n", "\r\n"} << false;
}

void tst_ARIES::overlongLine()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(bool, kept);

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
        // The line is passed on without its CR LF, hence two less than the limit.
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
    // The one axis that has to be marked busy, or -1 for none.
    QTest::addColumn<int>("axis");

    QTest::newRow("absolute move") << "APS2" << "/4/100/0" << 2;
    // 32 is the last axis that gets a mark; the row with 33 gets none, though its frame is still
    // written.
    QTest::newRow("relative move") << "RPS32" << "/9/-20/0" << 32;
    // In a group command the axis is the number after the slash; the 1 before it is the place in
    // the group.
    QTest::newRow("group member") << "MPI1/7" << "/0/4" << 7;
    QTest::newRow("axis past the table") << "APS33" << "/4/100/0" << -1;
    QTest::newRow("negative axis") << "RPS-1" << "/4/100/0" << -1;
    QTest::newRow("group member past the table") << "MPI1/40" << "/0/4" << -1;
    // Text that is no number reads as 0 and so marks axis 0, not none.
    QTest::newRow("axis that is no number reads as 0") << "APSx" << "/4/100/0" << 0;
    // The arguments are part of the command here, so what follows APS is "2/4/100/0". That is no
    // number either, and axis 0 is marked instead of 2.
    QTest::newRow("typed move with its arguments reads as axis 0") << "APS2/4/100/0" << "" << 0;
    QTest::newRow("query") << "STR2" << "" << -1;
    // The command word is matched with its case, so this is sent but marks no axis.
    QTest::newRow("lower-case word") << "aps2" << "/4/100/0" << -1;
}

void tst_ARIES::busyMark()
{
    QFETCH(QString, command);
    QFETCH(QString, args);
    QFETCH(int, axis);

    QVERIFY(open());
    link->QueueCMD(request(QStringLiteral("a"), SMsg::SetValue), command, args);
    QTRY_COMPARE(peer->frames.size(), 1);

    // Goes through the whole table, so a mark on a wrong axis fails as well as a missing one.
    for (int a = 0; a < Config::AxisCount; ++a)
        QCOMPARE(link->axisBusy[a], a == axis);
    // A marked axis also has to start the polling. value(0) is an empty array until the first poll
    // arrives, so the retry has something to compare.
    if (axis >= 0)
        QTRY_COMPARE(peer->framesAfter(1).value(0), "RDP" + QByteArray::number(axis));
}

void tst_ARIES::pollsEveryBusyAxis()
{
    QVERIFY(open({{2, QStringLiteral("Theta")}}));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    // Axis 3 starts before axis 2, so the ascending order found below cannot come from the order
    // of the moves.
    QVERIFY(queueAndRelease(QStringLiteral("APS3"), QStringLiteral("/4/100/0")));
    link->QueueCMD(request(QStringLiteral("a"), SMsg::SetValue), QStringLiteral("APS2"),
                   QStringLiteral("/4/100/0"));
    QTRY_VERIFY(peer->frames.contains("APS2/4/100/0"));
    // The index of the first frame after the second move; from there on both axes are busy and a
    // tick consists of two reads.
    const qsizetype start = peer->frames.indexOf("APS2/4/100/0") + 1;

    // Each tick reads every busy axis once, in ascending order, outside the queue.
    QTRY_VERIFY(peer->framesAfter(start).count("RDP3") >= 6);
    const QList<QByteArray> polls = peer->framesAfter(start).mid(0, 12);
    QList<QByteArray> ticks;
    for (int i = 0; i < 6; ++i)
        ticks << "RDP2" << "RDP3";
    QCOMPARE(polls, ticks);
    // start + 1 is the RDP3 of the first tick and start + 11 that of the sixth, five intervals
    // apart. The bounds allow 80 to 140 ms for each.
    const qint64 fiveIntervals = peer->frameTimes.at(start + 11) - peer->frameTimes.at(start + 1);
    QVERIFY2(fiveIntervals >= 400 && fiveIntervals <= 700, QByteArray::number(fiveIntervals));

    // Poll answers come back as position reads named after the axis.
    answers.clear();
    peer->send("C RDP2 11\r\nC RDP3 12\r\n");
    QTRY_COMPARE(answers.size(), 2);
    QCOMPARE(smsgAt(answers, 0).kind, int(SMsg::PositionPoll));
    QCOMPARE(smsgAt(answers, 0).receiver, QStringLiteral("Quorvant.Theta"));
    QCOMPARE(amsgAt(answers, 0).value, QStringLiteral("11"));
    // Axis 3 has no name in the map, so nothing follows the dot.
    QCOMPARE(smsgAt(answers, 1).receiver, QStringLiteral("Quorvant."));
}

void tst_ARIES::moveEnd_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("normal answer") << QByteArray("C APS2 100\r\n");
    // A move that ends in an error ends its polling too; otherwise the axis would stay busy for
    // good.
    QTest::newRow("error answer") << QByteArray("E APS2\r\n");
}

void tst_ARIES::moveEnd()
{
    QFETCH(QByteArray, answer);

    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    // Starts as true, so the check below also fails if the handler never ran.
    bool busyWhenAnswered = true;
    connect(link.get(), &ARIES::NewMsg, this,
            [&] { busyWhenAnswered = link->axisBusy[2]; });
    link->QueueCMD(request(QStringLiteral("a"), SMsg::SetValue), QStringLiteral("APS2"),
                   QStringLiteral("/4/100/0"));
    // Checked without any wait: with a free queue the mark is set within QueueCMD() itself.
    QVERIFY(link->axisBusy[2]);

    qsizetype mark = -1;
    answerAfterNextPoll("RDP2", answer, &mark);
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(smsgAt(answers, 0).kind, int(SMsg::SetValue));
    // The mark is cleared before NewMsg is emitted, so a handler that looks at axisBusy finds the
    // axis free.
    QVERIFY(!busyWhenAnswered);
    // One last read of the position, then no more polls.
    QTRY_COMPARE(peer->framesAfter(mark), QList<QByteArray>{"RDP2"});
    QTest::qWait(kPollsWouldShowMs);
    QCOMPARE(peer->framesAfter(mark), QList<QByteArray>{"RDP2"});
}

void tst_ARIES::secondMoveForBusyAxisKeepsOtherPolls()
{
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    QVERIFY(queueAndRelease(QStringLiteral("APS2"), QStringLiteral("/4/100/0")));
    // Written while axis 2 is busy, so it takes no mark of its own.
    QVERIFY(queueAndRelease(QStringLiteral("APS2"), QStringLiteral("/4/200/0")));
    QVERIFY(queueAndRelease(QStringLiteral("APS3"), QStringLiteral("/4/300/0")));

    qsizetype mark = -1;
    // Answers match the newest request first, so "200" belongs to the second move and "100" to the
    // first. RDP3 ends the tick because both axes are polled in ascending order.
    answerAfterNextPoll("RDP3", "C APS2 200\r\nC APS2 100\r\n", &mark);
    QTRY_COMPARE(answers.size(), 2);
    QVERIFY(!link->axisBusy[2]);
    QVERIFY(link->axisBusy[3]);

    // Each end reads the position once more; axis 3 goes on being polled.
    QTRY_COMPARE(peer->framesAfter(mark).mid(0, 2), (reads({2, 2})));
    QTRY_VERIFY(peer->framesAfter(mark).count("RDP3") >= 2);
    // By now axis 3 has been polled at least twice, so regular polls of axis 2 would have pushed
    // the count past 2.
    QCOMPARE(peer->framesAfter(mark).count("RDP2"), 2);
}

// busy has to be listed in ascending order, as stop() takes its last entry for the final read of a
// tick.
void tst_ARIES::stop_data()
{
    QTest::addColumn<QList<int>>("busy");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("args");
    QTest::addColumn<QList<QByteArray>>("lastReads");
    QTest::addColumn<QList<int>>("stillBusy");
    QTest::addColumn<bool>("pollingGoesOn");

    // Of axes 0 to 4 only 1 and 3 were busy, so only these two get a last read. Axis 7 keeps its
    // mark but is no longer read.
    QTest::newRow("stop of axis 0 ends axes 0 to 4 and all polling")
        << QList<int>{1, 3, 7} << "STP0" << "/0" << reads({1, 3}) << QList<int>{7} << false;
    // Axis 3 was not stopped, so it stays marked and its polls go on.
    QTest::newRow("emergency stop of one axis ends that axis")
        << QList<int>{3, 7} << "STP7" << "/1" << reads({7}) << QList<int>{3} << true;
}

void tst_ARIES::stop()
{
    QFETCH(QList<int>, busy);
    QFETCH(QString, command);
    QFETCH(QString, args);
    QFETCH(QList<QByteArray>, lastReads);
    QFETCH(QList<int>, stillBusy);
    QFETCH(bool, pollingGoesOn);

    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    // The moves stay unanswered, so their marks can be cleared only by the stop.
    for (int axis : busy)
        QVERIFY(queueAndRelease(QStringLiteral("APS%1").arg(axis), QStringLiteral("/4/100/0")));
    link->QueueCMD(request(QStringLiteral("a"), SMsg::Stop), command, args);
    QTRY_VERIFY(peer->frames.contains((command + args).toLatin1()));

    qsizetype mark = -1;
    answerAfterNextPoll("RDP" + QByteArray::number(busy.last()), "C " + command.toLatin1() + "\r\n",
                        &mark);
    QTRY_COMPARE(answers.size(), 1);
    // Only the first frames are compared here, because regular polls may follow them when polling
    // goes on.
    QTRY_COMPARE(peer->framesAfter(mark).mid(0, lastReads.size()), lastReads);
    for (int a = 0; a < Config::AxisCount; ++a)
        QCOMPARE(link->axisBusy[a], stillBusy.contains(a));

    if (pollingGoesOn) {
        QTRY_VERIFY(peer->framesAfter(mark + lastReads.size()).size() >= 2);
        QList<QByteArray> polls;
        for (int axis : stillBusy)
            polls << "RDP" + QByteArray::number(axis);
        // Every later frame has to be a poll of an axis that is still busy, so the stopped axis is
        // not read again.
        for (const QByteArray &frame : peer->framesAfter(mark + lastReads.size()))
            QVERIFY2(polls.contains(frame), frame);
    } else {
        QTest::qWait(kPollsWouldShowMs);
        QCOMPARE(peer->framesAfter(mark), lastReads);
    }
}

void tst_ARIES::groupOfAtMostFour()
{
    QVERIFY(open());
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    // Member and axis have the same number here, MPI1/1 to MPI5/5, so the fifth command is the one
    // that exceeds the group.
    for (int member = 1; member <= 5; ++member)
        QVERIFY(queueAndRelease(QStringLiteral("MPI%1/%2").arg(member).arg(member),
                                QStringLiteral("/0/4")));
    for (int axis = 1; axis <= 4; ++axis)
        QVERIFY(link->axisBusy[axis]);
    // The fifth member's frame is written, since queueAndRelease() waits for it, but its axis is
    // not marked.
    QVERIFY(!link->axisBusy[5]);

    link->QueueCMD(request(QStringLiteral("run"), SMsg::SyncRun), QStringLiteral("MPS1"),
                   QStringLiteral("/10/2/20/3/30/4/40/5/50/0"));
    // Polls run meanwhile, so the frame is looked for among all of them and not at a fixed index.
    QTRY_VERIFY(peer->frames.contains("MPS1/10/2/20/3/30/4/40/5/50/0"));
    qsizetype mark = -1;
    answerAfterNextPoll("RDP4", "C MPS1\r\n", &mark);
    QTRY_COMPARE(answers.size(), 1);
    // The single answer to the group run ends all four axes and reads each of them once.
    QTRY_COMPARE(peer->framesAfter(mark), (reads({1, 2, 3, 4})));
    for (int a = 0; a < Config::AxisCount; ++a)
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

    // After the command come the slot, the start speed, the speed and further values. In the
    // frames, 5 is carried over from here, while start, speed and the two rates may change.
    const QByteArray stored("C RTB2 4 600 1500 16 16 5 0 0");
    // Half of 1000 is 500 and the stored start of 600 lies above it, so 0.4 * 1000 = 400 is
    // written.
    QTest::newRow("start past half the speed becomes 0.4 of it")
        << 4 << stored << 2 << 4 << 1000 << QByteArray("WTB2/4/400/1000/16/16/5");
    QTest::newRow("start at half the speed is kept")
        << 4 << QByteArray("C RTB2 4 500 1500 16 16 5 0 0") << 2 << 4 << 1000
        << QByteArray("WTB2/4/500/1000/16/16/5");
    // 600 is above half of 999, and 0.4 * 999 = 399.6 is cut to 399. The rate drops from 16 at
    // speed 1000 to 1 just below it.
    QTest::newRow("speed 999 gives rate 1")
        << 4 << stored << 2 << 4 << 999 << QByteArray("WTB2/4/399/999/1/1/5");
    // Half of 2500 is 1250, so the start of 600 stays.
    QTest::newRow("speed 2500 gives rate 20")
        << 4 << stored << 2 << 4 << 2500 << QByteArray("WTB2/4/600/2500/20/20/5");
    // The comparison keeps the sign: 600 lies above -250, so the start becomes 0.4 * -500 = -200.
    QTest::newRow("negative speed")
        << 4 << stored << 2 << 4 << -500 << QByteArray("WTB2/4/-200/-500/1/1/5");
    // The stored 600 is used, being below 1000, while the last value was absent from the answer
    // and goes out as 0 instead of 5.
    QTest::newRow("short answer stores missing values as 0")
        << 4 << QByteArray("C RTB2 4 600") << 2 << 4 << 2000
        << QByteArray("WTB2/4/600/2000/20/20/0");
    QTest::newRow("slot never read")
        << 4 << stored << 3 << 0 << 1000 << QByteArray("WTB3/0/0/1000/16/16/0");
    // Slots run from 0 to 11. In a table laid out row after row, slot 12 of axis 2 would be slot 0
    // of axis 3, so that entry is written and has to show no 600.
    QTest::newRow("answer for slot 12 is not stored")
        << 11 << QByteArray("C RTB2 12 600 1500 16 16 5 0 0") << 3 << 0 << 2000
        << QByteArray("WTB3/0/0/2000/20/20/0");
    // The same at the other end: slot -1 of axis 2 would fall on slot 11 of axis 1.
    QTest::newRow("answer for slot -1 is not stored")
        << 0 << QByteArray("C RTB2 -1 600 1500 16 16 5 0 0") << 1 << 11 << 2000
        << QByteArray("WTB1/11/0/2000/20/20/0");
    // Neither number has a table entry, so the values that would come from it are 0.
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

    // Answers the table reads made at connect. Only the read of readSlot gets the row's answer,
    // the others get zeros. It has to be set before open(), which starts the reads.
    peer->onFrame = [&](const QByteArray &read) {
        if (!read.startsWith("RTB2/"))
            return;
        // Cuts off "RTB2/", which leaves the slot number.
        const QByteArray readAt = read.mid(5);
        peer->send(readAt.toInt() == readSlot ? answer + "\r\n"
                                              : "C RTB2 " + readAt + " 0 0 0 0 0 0 0\r\n");
    };
    QVERIFY(open({}, {{QStringLiteral("X"), 2}}));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    // One axis is configured, which makes 12 reads, one for each slot. Waiting for them ensures
    // that the table is filled before it is used.
    QTRY_COMPARE(peer->frames.size(), 12);

    link->WriteSpeedTable(request(QStringLiteral("a"), SMsg::SetMiddleSpeed), axis, slot, speed);
    QTRY_COMPARE(peer->frames.value(12), frame);
    // The link keeps the answers to its own table reads; they are not passed on through NewMsg.
    QCOMPARE(answers.size(), 0);

    peer->send("C WTB" + QByteArray::number(axis) + "\r\n");
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(smsgAt(answers, 0).kind, int(SMsg::SetMiddleSpeed));
}

void tst_ARIES::simulatorSpeedTablesReadAtConnect()
{
    // Read in the order of the names, upper case before lower case.
    const QMap<QString, int> numbers{
        {QStringLiteral("Theta"), 2}, {QStringLiteral("Alpha"), 7}, {QStringLiteral("beta"), 1}};
    QStringList expected;
    // The map sorts by name, giving Alpha, Theta and beta, so the axis numbers come as 7, 2 and 1.
    for (int axis : {7, 2, 1})
        for (int slot = 0; slot < ARIES::SlotCount; ++slot)
            expected << QStringLiteral("RTB%1/%2").arg(axis).arg(slot);

    sim = std::make_unique<AriesSim>();
    QSignalSpy commands(sim.get(), &AriesSim::commandReceived);
    QVERIFY(openOnSimulator({}, numbers));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    QTRY_COMPARE(commands.size(), expected.size());

    link->QueueCMD(request(QStringLiteral("a")), QStringLiteral("RDP2"), QString());
    // The only message is the answer to RDP2, so none of the table answers was passed on.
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

    // The mark goes before the last read is answered, so the test waits for both: a free axis and
    // a final position of 900.
    QTRY_VERIFY(!answers.isEmpty() && smsgAt(answers, answers.size() - 1).kind == SMsg::PositionPoll
                && amsgAt(answers, answers.size() - 1).value == QStringLiteral("900")
                && !link->axisBusy[2]);
    QList<int> positions;
    bool moveAnswered = false;
    for (int i = 0; i < answers.size(); ++i) {
        if (smsgAt(answers, i).kind == SMsg::SetValue) {
            QCOMPARE(amsgAt(answers, i).command, QStringLiteral("APS2"));
            moveAnswered = true;
            // The answer to the move may stand among the polls; the entries other than it have to
            // be position reads.
            continue;
        }
        QCOMPARE(smsgAt(answers, i).receiver, QStringLiteral("Quorvant.Theta"));
        positions << amsgAt(answers, i).value.toInt();
    }
    QVERIFY(moveAnswered);
    // The target lies above the start, so positions read in order must never go down.
    QVERIFY(std::is_sorted(positions.begin(), positions.end()));
    // The first read has to fall within the move. This shows that polling began while the axis was
    // moving and not only at its end.
    QVERIFY2(positions.first() > 0 && positions.first() < 900, "no position read on the way");
    QCOMPARE(sim->position(2), qint64(900));
}

void tst_ARIES::simulatorStopAll()
{
    QVERIFY(openOnSimulator({}, {}));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    // The target is far enough away that the move is still running when the stop arrives.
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
    // The axis came to rest before its target, so the move was cut short and did not run out.
    QVERIFY(sim->position(2) < 100000);
}

void tst_ARIES::simulatorGroupMove()
{
    QVERIFY(openOnSimulator({}, {}));
    QSignalSpy answers(link.get(), &ARIES::NewMsg);
    // A start other than 0 makes the relative move of this axis visible in its end position.
    sim->setPosition(5, 1000);
    const SMsg run = request(QStringLiteral("run"), SMsg::SyncRun);
    link->QueueCMD(run, QStringLiteral("MPI1/2"), QStringLiteral("/0/0"));
    link->QueueCMD(run, QStringLiteral("MPI2/5"), QStringLiteral("/1/0"));
    // The distances are paired with the group places: 400 for member 1, which is axis 2, and -300
    // for member 2, which is axis 5.
    link->QueueCMD(run, QStringLiteral("MPS1"), QStringLiteral("/400/2/-300/0"));
    QTRY_VERIFY(sim->isMoving(2) && sim->isMoving(5));
    QVERIFY(link->axisBusy[2] && link->axisBusy[5]);

    QTRY_VERIFY(!link->axisBusy[2] && !link->axisBusy[5]);
    QStringList commands;
    for (int i = 0; i < answers.size(); ++i)
        if (smsgAt(answers, i).kind == SMsg::SyncRun)
            commands << amsgAt(answers, i).command;
    // The commands that fill the group are answered one by one as well, and the run itself only
    // when the move has ended.
    QCOMPARE(commands, (QStringList{"MPI1/2", "MPI2/5", "MPS1"}));
    QCOMPARE(sim->position(2), qint64(400));
    // 1000 - 300 = 700: the 1 in "/1/0" made this member move relative to its position.
    QCOMPARE(sim->position(5), qint64(700));
}

QTEST_GUILESS_MAIN(tst_ARIES)
#include "tst_aries.moc"
