/*
 * Drives a Stars client over loopback TCP and checks the bytes it writes, the signals it emits and
 * the lines it logs. Most tests call start() or makeReady(), which load keys, connect the client
 * to the fixture's QTcpServer and leave the server's end of the connection in peer; the test then
 * plays the server by writing to peer. The client's log collects in records through AskRecord.
 * Since silence cannot be observed directly, tests that expect no reply send a probe line
 * afterwards and check that the probe's answer arrives first. The last test replaces the scripted
 * end with a StarsServer and a second client.
 */
#include "starslineclient.h"
#include "requestwords.h"
#include "starsserver.h"
#include "stars/stars.h"
#include "starsadmission.h"
#include "testsupport.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

// The Stars client against a scripted server in the test, which sees its exact bytes, and
// against the server stand-in for the admission path. This binary carries made-up keys as its
// built-in key file.
class tst_Stars : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test gives these three slots their meaning by name: initTestCase() runs once before the
    // tests, while init() and cleanup() run around each test, and for a data-driven test around
    // each row. A slot named like a test with _data appended fills that test's table.
    void initTestCase();
    void init();
    void cleanup();
    void loadKeys_data();
    void loadKeys();
    void keyChoice_data();
    void keyChoice();
    void successOnlyAfterSecondLine();
    void linesWithTheVerdictServed();
    void challengeInPieces_data();
    void challengeInPieces();
    void nothingWrittenBeforeTheKeyExchange();
    void dispatch_data();
    void dispatch();
    void requestToAnotherNode();
    void severalLinesInOnePacket();
    void partialLineKeptUntilLineFeed();
    void overlongLine_data();
    void overlongLine();
    void longestLineServed();
    void notDispatched_data();
    void notDispatched();
    void sendFormats_data();
    void sendFormats();
    void settersBeforeConnection();
    void portText_data();
    void portText();
    void newPortReconnects();
    void joinsTheStandIn();

private:
    // Reports failure through its result because QVERIFY and QCOMPARE expand to a plain return,
    // which a bool function cannot use. Callers therefore wrap it in QVERIFY. The default name
    // matches the file that init() writes, so without an argument the keys in use are diskKeys.
    bool start(const QString &keyFileName = QStringLiteral("Quorvant"));
    bool makeReady();

    // Optional so that init() can build a new one for each test and cleanup() can end it at a set
    // moment, instead of both being tied to the life of the fixture.
    std::optional<CurrentFolder> folder;
    // Both key lists hold three keys, and the expected indexes in the tables are worked out modulo
    // 3. A different count in either list would invalidate those indexes.
    QStringList builtInKeys;
    QStringList diskKeys;
    QTcpServer server;
    // Not owned here: QTcpServer makes the sockets it hands out its own children, so a peer lives
    // until its server object is destroyed. It is null until start() succeeds and must not be used
    // before that.
    QTcpSocket *peer = nullptr;
    std::unique_ptr<Stars> stars;
    // Filled by the connection made in start(). Tests that look at one step remember its size
    // beforehand and compare the entries from there on, since connecting has already added lines.
    QStringList records;
    // Copies taken straight after LoadKeys() in start(), before the address and port setters add
    // debug lines of their own.
    QStringList loadLines;
    QList<QtMsgType> loadTypes;
    std::optional<DebugLines> debugOutput;
};

namespace {

QString randomWord()
{
    // A 64-bit number in base 36 has at most 13 characters from 0-9 and a-z. It contains no white
    // space, so a key file splits into exactly the words written, and toLatin1() loses nothing.
    // New values for each test keep a key left over from an earlier one from matching.
    return QString::number(QRandomGenerator::global()->generate64(), 36);
}

// One spy per request signal, in declaration order.
struct RequestSpies
{
    // The spies follow the order of requestSignals(), and the indexes used with operator[] and
    // signalIndexOf() refer to that order. They are held by pointer because a QSignalSpy is a
    // QObject and can be neither copied nor moved inside the vector.
    explicit RequestSpies(Stars *stars)
    {
        for (RequestSignal signal : requestSignals())
            spies.push_back(std::make_unique<QSignalSpy>(stars, signal));
    }
    // Comparing this sum with 1, next to the count of the expected spy, proves that no other
    // request signal fired as well. A sum of 0 proves that nothing was dispatched at all.
    int total() const
    {
        int count = 0;
        for (const auto &spy : spies)
            count += int(spy->count());
        return count;
    }
    // A wrong index throws std::out_of_range through at(); a negative one turns into a huge size_t
    // and ends the same way.
    QSignalSpy &operator[](int index) { return *spies.at(size_t(index)); }

    std::vector<std::unique_ptr<QSignalSpy>> spies;
};

// The reply to a line that names no sender, such as "hello": the place after '>' stays empty. Many
// tests use this pair as a probe, because any unexpected earlier output would be read in its
// place.
const QByteArray undefinedFromNode = "Quorvant> Er: Undefined Command\n";

} // namespace

void tst_Stars::initTestCase()
{
    QFile file(QStringLiteral(TEST_KEY_FILE));
    QVERIFY(file.open(QIODevice::ReadOnly));
    builtInKeys = QString::fromUtf8(file.readAll())
                      .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    // Checked up front, since the rows that fall back to these keys expect keys[1] for challenge
    // 4, which holds for a count of three: 4 mod 3 = 1.
    QCOMPARE(builtInKeys.size(), 3);
}

void tst_Stars::init()
{
    // Comes first because the key files below and in loadKeys() are opened by relative names and
    // so land in the current folder.
    folder.emplace();
    QVERIFY(folder->isValid());

    diskKeys = QStringList{randomWord(), randomWord(), randomWord()};
    QFile key(QStringLiteral("Quorvant.key"));
    QVERIFY(key.open(QIODevice::WriteOnly));
    // The three keys are separated by a line feed with two blanks, then by a tab, so every test
    // that picks the second or third key also checks that mixed white space separates keys.
    key.write(QStringLiteral("%1\n  %2\t%3\n").arg(diskKeys[0], diskKeys[1], diskKeys[2]).toUtf8());
    key.close();

    // Port 0 lets the system choose a free port, so tests never depend on a fixed one. The chosen
    // number is read back with serverPort() wherever it is needed.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    records.clear();
    debugOutput.emplace();
}

void tst_Stars::cleanup()
{
    debugOutput.reset();
    // The client goes while its server is still listening, so closing the server cannot set off
    // client activity that runs into the next test. Destroying it also drops the lambdas that
    // tests connected to its signals.
    stars.reset();
    // Only the pointer is cleared. In newPortReconnects() it refers to a socket of a local server
    // that is already gone by now, so it must not be dereferenced here.
    peer = nullptr;
    server.close();
    folder.reset();
}

// Loads the keys and connects a client to the scripted server; peer is its other end.
bool tst_Stars::start(const QString &keyFileName)
{
    stars = std::make_unique<Stars>();
    // Connected before any other call on the client, so no log line of the connection can be
    // missed.
    connect(stars.get(), &Stars::AskRecord, this, [this](const QString &msg) { records << msg; });
    // Clears what earlier steps printed, so that the copies taken after LoadKeys() hold the lines
    // of that call alone.
    DebugLines::clear();
    stars->LoadKeys(keyFileName, QStringLiteral("Quorvant"));
    loadLines = DebugLines::lines;
    loadTypes = DebugLines::types;
    stars->SetNewSVAddress(QStringLiteral("127.0.0.1"));
    stars->SetNewSVPort(QString::number(server.serverPort()));

    // The spy has to exist before the connection is started, otherwise the signal could pass
    // unseen and the wait would run into its timeout.
    QSignalSpy connected(&server, &QTcpServer::newConnection);
    stars->ConnectToServer();
    if (!connected.wait(3000))
        return false;
    peer = server.nextPendingConnection();
    return peer != nullptr;
}

// Runs the key exchange to its end.
bool tst_Stars::makeReady()
{
    // The order matters: if start() fails, && stops there and admitNode() is not called with a
    // null peer. Challenge 0 selects the first key, 0 mod 3 = 0, hence diskKeys[0].
    return start() && admitNode(peer, stars.get(), "0\n", diskKeys[0]);
}

void tst_Stars::loadKeys_data()
{
    QTest::addColumn<QString>("keyFileName");
    QTest::addColumn<QByteArray>("fileContent"); // null: no file of that name
    QTest::addColumn<bool>("builtIn");
    QTest::addColumn<QStringList>("expectedDebug");
    // Of each line: a missing file is no mistake when the built-in keys are there, a file
    // without a key is.
    QTest::addColumn<QList<QtMsgType>>("expectedTypes");

    const QString names = QStringLiteral("Key file [Site.key], node [Quorvant]");
    // "DISK" is a marker, not file content: diskKeys are made anew by init() for each row, after
    // this table has been built, so loadKeys() puts them in when it writes the file.
    QTest::newRow("key file on disk")
        << "Site" << QByteArray("DISK") << false << QStringList{names}
        << QList<QtMsgType>{QtDebugMsg};
    QTest::newRow("missing file falls back to the built-in keys")
        << "Site" << QByteArray() << true << QStringList{names, "Cannot open [Site.key]"}
        << QList<QtMsgType>{QtDebugMsg, QtDebugMsg};
    // This content is blank but not null, so the file is created. That separates it from the row
    // above, where the null array means that no file exists.
    QTest::newRow("file without a key falls back to the built-in keys")
        << "Site" << QByteArray(" \n\t\r\n") << true
        << QStringList{names, "Key file [Site.key] holds no key"}
        << QList<QtMsgType>{QtDebugMsg, QtWarningMsg};
    // The debug output has no "Cannot open [.key]" line, which tells this case from a missing
    // file: with an empty name, opening is not even reported as tried.
    QTest::newRow("empty key-file name tries only the built-in keys")
        << "" << QByteArray() << true << QStringList{"Key file [.key], node [Quorvant]"}
        << QList<QtMsgType>{QtDebugMsg};
}

void tst_Stars::loadKeys()
{
    QFETCH(QString, keyFileName);
    QFETCH(QByteArray, fileContent);
    QFETCH(bool, builtIn);
    QFETCH(QStringList, expectedDebug);
    QFETCH(QList<QtMsgType>, expectedTypes);

    if (!fileContent.isNull()) {
        QFile file(keyFileName + QStringLiteral(".key"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Blanks join the keys here, while init() uses other white space; the client has to accept
        // both.
        file.write(fileContent == "DISK" ? diskKeys.join(QLatin1Char(' ')).toUtf8() : fileContent);
        file.close();
    }

    QVERIFY(start(keyFileName));
    QCOMPARE(loadLines, expectedDebug);
    QCOMPARE(loadTypes, expectedTypes);

    // Challenge 4 picks the second of three keys, so the reply shows which file was read.
    const QStringList &keys = builtIn ? builtInKeys : diskKeys;
    peer->write("4\n");
    QCOMPARE(nextLine(peer), "Quorvant " + keys[1].toLatin1() + '\n');
}

void tst_Stars::keyChoice_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<int>("index");

    // With three keys the index is the remainder brought into the range 0 to 2. A C++ remainder
    // keeps the sign of the dividend, so negative numbers need a correction: -4 % 3 is -1, plus 3
    // gives 2, and -2147483648 % 3 is -2, plus 3 gives 1.
    QTest::newRow("zero") << QByteArray("0\n") << 0;
    QTest::newRow("n mod count") << QByteArray("7\n") << 1;
    QTest::newRow("multiple of the count") << QByteArray("3\n") << 0;
    QTest::newRow("largest 32-bit number") << QByteArray("2147483647\n") << 1;
    QTest::newRow("negative one picks the last") << QByteArray("-1\n") << 2;
    QTest::newRow("negative four") << QByteArray("-4\n") << 2;
    QTest::newRow("smallest 32-bit number") << QByteArray("-2147483648\n") << 1;
    QTest::newRow("blanks and carriage return") << QByteArray("  8 \r\n") << 2;
    QTest::newRow("letters pick the first") << QByteArray("abc\n") << 0;
    // Accepting the leading 5 would give index 2, so the expected 0 shows that the whole line has
    // to be a number. The same holds for the row with two numbers.
    QTest::newRow("number then letters picks the first") << QByteArray("5x\n") << 0;
    QTest::newRow("two numbers pick the first") << QByteArray("5 7\n") << 0;
    QTest::newRow("empty line picks the first") << QByteArray("\n") << 0;
    // The number was chosen so that wrong handling shows: its true remainder is 2, and cutting it
    // to 32 bits leaves 1 and index 1. Index 0 can come only from treating it as no number.
    QTest::newRow("beyond 32 bits picks the first") << QByteArray("4294967297\n") << 0;
}

void tst_Stars::keyChoice()
{
    QFETCH(QByteArray, challenge);
    QFETCH(int, index);

    QVERIFY(start());
    QSignalSpy ready(stars.get(), &Stars::ConnectionIsReady);
    peer->write(challenge);
    QCOMPARE(nextLine(peer), "Quorvant " + diskKeys[index].toLatin1() + '\n');

    // The comparison covers the whole list, so it also proves that success has not been logged
    // after the key reply.
    QCOMPARE(records,
             QStringList{QStringLiteral("Connecting Stars Server [127.0.0.1] [%1] as [Quorvant]")
                             .arg(server.serverPort())});
    QCOMPARE(ready.count(), 0);
    // The key is sent and nowhere else: not in the debug output, not in the log.
    for (const QString &key : std::as_const(diskKeys)) {
        for (const QString &line : std::as_const(DebugLines::lines))
            QVERIFY2(!line.contains(key), qPrintable(line));
        for (const QString &line : std::as_const(records))
            QVERIFY2(!line.contains(key), qPrintable(line));
    }
}

void tst_Stars::successOnlyAfterSecondLine()
{
    QVERIFY(start());
    QSignalSpy ready(stars.get(), &Stars::ConnectionIsReady);
    RequestSpies requests(stars.get());

    // 12 mod 3 = 0, so the first key is expected.
    peer->write("12\n");
    QCOMPARE(nextLine(peer), "Quorvant " + diskKeys[0].toLatin1() + '\n');
    QVERIFY(!records.contains(QStringLiteral("Success to connect.")));

    // The verdict is not examined: even a refusal ends the exchange.
    peer->write("System>Quorvant Er: Wrong key\n");
    QVERIFY(ready.wait(3000));
    QCOMPARE(ready.count(), 1);
    QCOMPARE(ready.at(0).at(0).value<Stars *>(), stars.get());
    QCOMPARE(records.last(), QStringLiteral("Success to connect."));
    // The two entries are the connecting line and the success line; the text of the verdict leaves
    // no entry of its own.
    QCOMPARE(records.size(), 2);

    // The verdict itself was not answered: the first answer is the one to this line.
    peer->write("hello\n");
    QCOMPARE(nextLine(peer), undefinedFromNode);
    QCOMPARE(requests.total(), 0);
}

// A request that a client sent the moment the program was admitted may come in one piece with
// the verdict; it is served like any later one.
void tst_Stars::linesWithTheVerdictServed()
{
    QVERIFY(start());
    RequestSpies requests(stars.get());
    peer->write("1\n");
    QCOMPARE(nextLine(peer), "Quorvant " + diskKeys[1].toLatin1() + '\n');

    // One write carries the verdict and two requests, so the client finds more lines in its buffer
    // at the moment the exchange ends. If it waited for new data before reading on, the two
    // requests would stay unserved.
    peer->write("System>Quorvant Ok: admitted\nterm1>Quorvant.X1 GetValue\nterm1>Quorvant Home\n");
    QTRY_VERIFY(records.contains(QStringLiteral("Success to connect.")));
    QTRY_COMPARE(requests[1].count(), 1);
    QCOMPARE(requests[1].at(0).at(0).value<SMsg>().sender, QStringLiteral("term1"));
    // The verdict itself is not answered; the unknown word is.
    QCOMPARE(nextLine(peer), QByteArray("Quorvant>term1 Er: Undefined Command\n"));
    QCOMPARE(requests.total(), 1);
}

void tst_Stars::challengeInPieces_data()
{
    QTest::addColumn<QList<QByteArray>>("challenge"); // pieces, 50 ms apart
    QTest::addColumn<int>("index");
    QTest::addColumn<QList<QByteArray>>("verdict");

    const QList<QByteArray> verdict{"System>Quorvant Ok: admitted\n"};
    // The indexes reveal a piece taken for a whole line: 11 mod 3 = 2, whereas the first piece
    // alone gives 1. In the next row 22 mod 3 = 1, whereas 2 alone gives 2.
    QTest::newRow("11 in two pieces") << QList<QByteArray>{"1", "1\n"} << 2 << verdict;
    QTest::newRow("three pieces") << QList<QByteArray>{"2", "2", "\n"} << 1 << verdict;
    QTest::newRow("line feed after the carriage return")
        << QList<QByteArray>{"5\r", "\n"} << 2 << verdict;
    // A server that never ends the challenge line is still answered, after a wait.
    QTest::newRow("no line end at all") << QList<QByteArray>{"7"} << 1 << verdict;
    QTest::newRow("verdict in two pieces")
        << QList<QByteArray>{"8\n"} << 2
        << QList<QByteArray>{"System>Quorvant Ok: adm", "itted\n"};
}

void tst_Stars::challengeInPieces()
{
    QFETCH(QList<QByteArray>, challenge);
    QFETCH(int, index);
    QFETCH(QList<QByteArray>, verdict);

    QVERIFY(start());
    QSignalSpy ready(stars.get(), &Stars::ConnectionIsReady);
    RequestSpies requests(stars.get());
    // The scripted server writes each piece on its own, 50 ms after the one before.
    int written = 0;
    const auto sendPieces = [this, &written](const QList<QByteArray> &pieces) {
        written = 0;
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            // Piece i is due after 50 * i ms, so three pieces leave at 0, 50 and 100 ms. Using
            // peer as the context drops pending writes if the socket is destroyed.
            QTimer::singleShot(std::chrono::milliseconds(50 * i), peer,
                               [this, &written, piece = pieces[i]] {
                                   peer->write(piece);
                                   // Pushes the piece to the system at once; left in the socket's
                                   // buffer it could be joined with the next one, and the test
                                   // would no longer exercise split lines.
                                   peer->flush();
                                   ++written;
                               });
        }
    };
    sendPieces(challenge);
    QCOMPARE(nextLine(peer), "Quorvant " + diskKeys[index].toLatin1() + '\n');
    // All pieces must be out before sendPieces() runs again, because that call sets the shared
    // counter back to 0 and a late piece of the challenge would be counted as one of the verdict.
    QTRY_COMPARE(written, challenge.size());

    sendPieces(verdict);
    QVERIFY(ready.wait(3000));
    QTRY_COMPARE(written, verdict.size());
    // No piece of either line was taken for a line of its own: the first answer is this one's.
    peer->write("probe>Quorvant Hello\n");
    QCOMPARE(nextLine(peer), QByteArray("Quorvant>probe Er: Undefined Command\n"));
    QCOMPARE(ready.count(), 1);
    QCOMPARE(requests.total(), 0);
}

void tst_Stars::nothingWrittenBeforeTheKeyExchange()
{
    QVERIFY(start());
    // What the request handlers and the controller link produce meanwhile has nowhere to go:
    // the server would take the first line for the key reply.
    const auto produce = [this] {
        // One call of each sending method, so that none of the three paths can write ahead of the
        // exchange.
        stars->SendEvent(QStringLiteral("Quorvant.X1"), QStringLiteral("_ChangedValue 5"));
        stars->SendAnswer(QStringLiteral("Quorvant.X1"), QStringLiteral("term1"),
                          QStringLiteral("@GetValue 5"));
        stars->SendMessage(QStringLiteral("term1"), QStringLiteral("@Stop"), QString());
    };
    produce();
    peer->write("0\n");
    QCOMPARE(nextLine(peer), "Quorvant " + diskKeys[0].toLatin1() + '\n');

    // Repeated between the key reply and the verdict, the second stretch in which output must be
    // held back. A line written here would be read below in place of the answer to "hello".
    produce();
    QSignalSpy ready(stars.get(), &Stars::ConnectionIsReady);
    peer->write("System>Quorvant Ok: admitted\n");
    QVERIFY(ready.wait(3000));
    peer->write("hello\n");
    QCOMPARE(nextLine(peer), undefinedFromNode);
    // They were logged as they were produced, as before.
    QCOMPARE(records.filter(QStringLiteral("Sending an Event")).size(), 2);
}

void tst_Stars::dispatch_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("signalIndex");

    int kind = 0;
    // The position of a word in requestWords serves as its kind, and signalIndexOf() maps it to a
    // spy. Reordering the words without the signals would make these rows fail.
    for (const char *word : requestWords) {
        // The three speed settings share the last signal.
        QTest::newRow(word) << QString::fromLatin1(word) << signalIndexOf(kind);
        ++kind;
    }
}

void tst_Stars::dispatch()
{
    QFETCH(QString, word);
    QFETCH(int, signalIndex);

    QVERIFY(makeReady());
    RequestSpies requests(stars.get());
    peer->write(QStringLiteral("term1.ui>Quorvant.X1 %1 200\n").arg(word).toUtf8());

    QTRY_COMPARE(requests[signalIndex].count(), 1);
    QCOMPARE(requests.total(), 1);
    const SMsg msg = requests[signalIndex].at(0).at(0).value<SMsg>();
    QCOMPARE(msg.command, word);
    QCOMPARE(msg.kind, SMsg::KindOf(word));
    QCOMPARE(msg.sender, QStringLiteral("term1.ui"));
    QCOMPARE(msg.receiver, QStringLiteral("Quorvant.X1"));
    QCOMPARE(msg.channel, QStringLiteral("X1"));
    // The channel from the receiver comes first in params, ahead of the arguments: "Quorvant.X1
    // SetValue 200" gives X1 and 200.
    QCOMPARE(msg.params, (QStringList{QStringLiteral("X1"), QStringLiteral("200")}));

    // A dispatched request is left to its handler: the client itself answered nothing.
    peer->write("hello\n");
    QCOMPARE(nextLine(peer), undefinedFromNode);
}

void tst_Stars::requestToAnotherNode()
{
    QVERIFY(makeReady());
    QSignalSpy getValue(stars.get(), &Stars::AskGetValue);
    // The client's own name is Quorvant, yet the signal is expected: the receiving node is passed
    // on in the message and not filtered here, so a handler that cares has to look at
    // receiverNode.
    peer->write("term1>other.X1 GetValue\n");
    QVERIFY(getValue.wait(3000));
    const SMsg msg = getValue.at(0).at(0).value<SMsg>();
    QCOMPARE(msg.receiver, QStringLiteral("other.X1"));
    QCOMPARE(msg.receiverNode, QStringLiteral("other"));
    QCOMPARE(msg.sender, QStringLiteral("term1"));
}

void tst_Stars::severalLinesInOnePacket()
{
    QVERIFY(makeReady());
    // A handler that answers at once: its answer must come before the next line is handled.
    connect(stars.get(), &Stars::AskGetValue, this, [this](SMsg msg) {
        stars->SendAnswer(msg.receiver, msg.sender, QStringLiteral("@GetValue 7"));
    });

    peer->write("term1>Quorvant.X1 GetValue\nterm2>Quorvant Home\nterm3>Quorvant.X2 GetValue\n");
    // The two GetValue answers come from the handler and the middle one from the client itself.
    // Reading them in this order proves that each line is finished before the next is taken up.
    QCOMPARE(nextLine(peer), QByteArray("Quorvant.X1>term1 @GetValue 7\n"));
    QCOMPARE(nextLine(peer), QByteArray("Quorvant>term2 Er: Undefined Command\n"));
    QCOMPARE(nextLine(peer), QByteArray("Quorvant.X2>term3 @GetValue 7\n"));
}

void tst_Stars::partialLineKeptUntilLineFeed()
{
    QVERIFY(makeReady());
    QSignalSpy stop(stars.get(), &Stars::AskStop);
    QSignalSpy setValue(stars.get(), &Stars::AskSetValue);

    // One write holds a full line and the start of another. Waiting for Stop ensures that the
    // client has read the buffer before the absence of SetValue is checked.
    peer->write("term1>Quorvant.X1 Stop\nterm1>Quorvant.X1 SetVal");
    QVERIFY(stop.wait(3000));
    QCOMPARE(setValue.count(), 0);

    peer->write("ue 15");
    peer->write("00\r\n");
    QVERIFY(setValue.wait(3000));
    const SMsg msg = setValue.at(0).at(0).value<SMsg>();
    // The three pieces "SetVal", "ue 15" and "00" join to "SetValue 1500", and the carriage return
    // is not part of the number.
    QCOMPARE(msg.params, (QStringList{QStringLiteral("X1"), QStringLiteral("1500")}));

    // No piece of the partial line was answered on its own.
    peer->write("hello\n");
    QCOMPARE(nextLine(peer), undefinedFromNode);
}

void tst_Stars::overlongLine_data()
{
    QTest::addColumn<QByteArray>("line"); // without its line feed
    QTest::addColumn<QByteArray>("answer");

    // 4000 bytes: cut at the limit, it would move Theta to 1234.
    QByteArray padded = "term1>Quorvant.Theta SetValue";
    // The request takes 29 bytes, then come 3966 blanks and 5 digits, 4000 in all. The first 3999
    // bytes end in "1234", a complete and valid looking request, which is why an over-long line
    // must be refused and not shortened.
    padded += QByteArray(4000 - padded.size() - 5, ' ') + "12345";
    QTest::newRow("request padded past the limit")
        << padded << QByteArray("Quorvant>term1 Er: Undefined Command\n");
    // Past the limit, another sender's request would start a line of its own.
    QByteArray carrier = "term1>Quorvant.X1 GetValue ";
    carrier += QByteArray(3999 - carrier.size(), 'x') + "term2>Quorvant.X1 Stop";
    QTest::newRow("request carried past the limit")
        << carrier << QByteArray("Quorvant>term1 Er: Undefined Command\n");
    // 15 bytes plus 3984 make 3999, so the line feed would be byte 4000. Reaching 3999 bytes
    // without a line feed is therefore already too long.
    QTest::newRow("one byte over, with the line feed")
        << "term1>Quorvant " + QByteArray(3999 - 15, 'x')
        << QByteArray("Quorvant>term1 Er: Undefined Command\n");
    const QByteArray latin1Start = "t\xebrm>Quorvant ";
    // The byte EB followed by 'r' is not valid UTF-8. The answer has to return the sender's raw
    // bytes, since decoding and encoding the name again would address another node.
    QTest::newRow("from a Latin-1 name")
        << latin1Start + QByteArray(3999 - latin1Start.size(), 'x')
        << QByteArray("Quorvant>t\xebrm Er: Undefined Command\n");
    // However far the line runs past the limit, it gets a single refusal; a second one would be
    // read in overlongLine() in place of a later answer.
    QTest::newRow("no sender") << QByteArray(100000, 'y') << undefinedFromNode;
    QTest::newRow("sender past the limit")
        << QByteArray(4000, 'z') + "term1>Quorvant.X1 Stop" << undefinedFromNode;
}

void tst_Stars::overlongLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, answer);

    QVERIFY(makeReady());
    RequestSpies requests(stars.get());
    const qsizetype before = records.size();
    peer->write(line);
    // Refused as soon as it is too long, without waiting for its line feed.
    QCOMPARE(nextLine(peer), answer);
    // The answer is logged before the report. The report shows the first 3999 bytes with runs of
    // blanks collapsed, so the padded row appears as "term1>Quorvant.Theta SetValue 1234".
    QCOMPARE(records.mid(before),
             (QStringList{QStringLiteral("Sending an answer [%1] to Stars").arg(QString::fromUtf8(answer)),
                          QStringLiteral("Receive an over-long message from Stars [%1]")
                              .arg(QString::fromUtf8(line.left(3999).simplified()))}));

    // Nothing of the rest is served or answered; the next line is read as usual.
    peer->write("\nhello\nterm3>Quorvant.X2 GetValue\n");
    QCOMPARE(nextLine(peer), undefinedFromNode);
    QTRY_COMPARE(requests[1].count(), 1);
    QCOMPARE(requests[1].at(0).at(0).value<SMsg>().sender, QStringLiteral("term3"));
    QCOMPARE(requests.total(), 1);
}

void tst_Stars::longestLineServed()
{
    QVERIFY(makeReady());
    QSignalSpy getValue(stars.get(), &Stars::AskGetValue);
    // 3999 bytes with the carriage return and the line feed.
    QByteArray line = "term1>Quorvant.X1 GetValue";
    // 26 bytes of request, 3971 blanks and the two line-end bytes make exactly 3999, the greatest
    // length accepted.
    line += QByteArray(3999 - line.size() - 2, ' ') + "\r\n";
    peer->write(line);
    QVERIFY(getValue.wait(3000));
    // The trailing blanks add no empty parameters; the channel is all that remains.
    QCOMPARE(getValue.at(0).at(0).value<SMsg>().params, QStringList{QStringLiteral("X1")});
    peer->write("hello\n");
    QCOMPARE(nextLine(peer), undefinedFromNode);
}

void tst_Stars::notDispatched_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("answer"); // empty: nothing is written back
    QTest::addColumn<QStringList>("log");

    // The line feed sits inside the brackets because the log shows the bytes as sent, including
    // the line end.
    const auto sending = [](const QString &line) {
        return QStringLiteral("Sending an answer [%1\n] to Stars").arg(line);
    };
    const auto unrecognized = [](const QString &line) {
        return QStringLiteral("Receive an unrecognized message from Stars [%1]").arg(line);
    };
    QTest::newRow("word not in the table")
        << QByteArray("term1>Quorvant.X1 Home\n")
        << QByteArray("Quorvant>term1 Er: Undefined Command\n")
        << QStringList{sending("Quorvant>term1 Er: Undefined Command")};
    // Words are matched with regard to case, so "getvalue" is as unknown as "Home".
    QTest::newRow("word in another case")
        << QByteArray("term1>Quorvant.X1 getvalue\n")
        << QByteArray("Quorvant>term1 Er: Undefined Command\n")
        << QStringList{sending("Quorvant>term1 Er: Undefined Command")};
    // The sender goes back as it came, and the log shows it as UTF-8.
    QTest::newRow("word not in the table from a UTF-8 name")
        << QByteArray("t\xc3\xabrm>Quorvant.X1 Home\n")
        << QByteArray("Quorvant>t\xc3\xabrm Er: Undefined Command\n")
        << QStringList{sending(QStringLiteral("Quorvant>t\u00ebrm Er: Undefined Command"))};
    // The wire and the log differ on purpose: the reply carries the raw byte EB, while the log
    // decodes the line as UTF-8 and shows U+FFFD for it.
    QTest::newRow("word not in the table from a Latin-1 name")
        << QByteArray("t\xebrm.ui>Quorvant.X1 Home\n")
        << QByteArray("Quorvant>t\xebrm.ui Er: Undefined Command\n")
        << QStringList{sending(QStringLiteral("Quorvant>t\uFFFDrm.ui Er: Undefined Command"))};
    QTest::newRow("line without a sender")
        << QByteArray("hello there\n") << undefinedFromNode
        << QStringList{sending("Quorvant> Er: Undefined Command"), unrecognized("hello there")};
    QTest::newRow("empty line")
        << QByteArray("\n") << undefinedFromNode
        << QStringList{sending("Quorvant> Er: Undefined Command"), unrecognized("")};
    // A line without a word gets two log entries, the answer and the report. An unknown word, as
    // in the first row, gets just the answer entry.
    QTest::newRow("sender and receiver without a word")
        << QByteArray("term1>Quorvant\n")
        << QByteArray("Quorvant>term1 Er: Undefined Command\n")
        << QStringList{sending("Quorvant>term1 Er: Undefined Command"),
                       unrecognized("term1>Quorvant")};

    // Answering answers, errors and events lets two nodes answer each other without end.
    QTest::newRow("answer of another node")
        << QByteArray("term2.ui>Quorvant @GetValue 5\n") << QByteArray()
        << QStringList{unrecognized("term2.ui>Quorvant @GetValue 5")};
    QTest::newRow("error of another node")
        << QByteArray("Bridge2>Quorvant.Theta Er: Undefined Command\n") << QByteArray()
        << QStringList{unrecognized("Bridge2>Quorvant.Theta Er: Undefined Command")};
    QTest::newRow("error of the server")
        << QByteArray("System>Quorvant Er: Node [term9] is not connected\n") << QByteArray()
        << QStringList{unrecognized("System>Quorvant Er: Node [term9] is not connected")};
    // The receiver is System, yet the line is logged as an event and not as an ignored request, so
    // the check for events has to come before the check for System.
    QTest::newRow("event")
        << QByteArray("Bridge1.Theta>System _ChangedIsBusy 1\n") << QByteArray()
        << QStringList{"Receive an event from Stars [Bridge1.Theta>System _ChangedIsBusy 1]"};
    QTest::newRow("event with untidy blanks")
        << QByteArray("  term2>Quorvant\t_ChangedValue   5 \r\n") << QByteArray()
        << QStringList{"Receive an event from Stars [term2>Quorvant _ChangedValue 5]"};

    // Lines to System reach every node, but they are meant for the server.
    const auto toSystem = [](const QString &line) {
        return QStringLiteral("Ignore a request to System from Stars [%1]").arg(line);
    };
    QTest::newRow("request to System")
        << QByteArray("term2>System Stop\n") << QByteArray()
        << QStringList{toSystem("term2>System Stop")};
    // The node part before the dot decides. Without that, this line would be a valid SetValue
    // request and be dispatched, as requestToAnotherNode() shows for other nodes.
    QTest::newRow("request to a channel of System")
        << QByteArray("term1>System.X1 SetValue 600\n") << QByteArray()
        << QStringList{toSystem("term1>System.X1 SetValue 600")};
    QTest::newRow("unknown word to System")
        << QByteArray("term1>System Hello\n") << QByteArray()
        << QStringList{toSystem("term1>System Hello")};
}

void tst_Stars::notDispatched()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, log);

    QVERIFY(makeReady());
    RequestSpies requests(stars.get());
    const qsizetype before = records.size();

    peer->write(line);
    // Waiting for the log entries first makes sure that the line has been handled before the probe
    // goes out.
    if (answer.isEmpty()) {
        // Answers keep their order: the first to arrive is the one to this probe.
        QTRY_COMPARE(records.size(), before + log.size());
        peer->write("probe>Quorvant Hello\n");
        QCOMPARE(nextLine(peer), QByteArray("Quorvant>probe Er: Undefined Command\n"));
    } else {
        QCOMPARE(nextLine(peer), answer);
    }
    // Limited to log.size() entries because the answer to the probe adds an entry of its own.
    QCOMPARE(records.mid(before, log.size()), log);
    QCOMPARE(requests.total(), 0);
}

void tst_Stars::sendFormats_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("log");

    QTest::newRow("answer") << "answer"
                            << QStringList{"Quorvant.Theta", "term1", "@GetValue 350"}
                            << QByteArray("Quorvant.Theta>term1 @GetValue 350\n")
                            << "Sending an answer [Quorvant.Theta>term1 @GetValue 350\n] to Stars";
    QTest::newRow("event") << "event" << QStringList{"Quorvant.Theta", "_ChangedIsBusy 1"}
                           << QByteArray("Quorvant.Theta>System _ChangedIsBusy 1\n")
                           << "Sending an Event [Quorvant.Theta>System _ChangedIsBusy 1\n] to Stars";
    // A message starts with the receiver and has no "sender>" part, unlike answers and events. A
    // tail that is not empty follows after one blank.
    QTest::newRow("message with a tail")
        << "message" << QStringList{"term1", "@GetValue", "Er: no answer"}
        << QByteArray("term1 @GetValue Er: no answer\n")
        << "Sending a message [term1 @GetValue Er: no answer\n] to Stars";
    QTest::newRow("message without a tail has no trailing blank")
        << "message" << QStringList{"term1", "@GetValue Er:", ""}
        << QByteArray("term1 @GetValue Er:\n")
        << "Sending a message [term1 @GetValue Er:\n] to Stars";
    QTest::newRow("Latin-1 characters as single bytes")
        << "answer" << QStringList{"Quorvant.Theta", "term1", "@GetValue café"}
        << QByteArray("Quorvant.Theta>term1 @GetValue caf\xe9\n")
        << "Sending an answer [Quorvant.Theta>term1 @GetValue café\n] to Stars";
    // Each character without a Latin-1 code turns into one '?' on the wire, while the log keeps
    // the original text.
    QTest::newRow("what Latin-1 cannot hold becomes ?")
        << "event" << QStringList{"Quorvant.Φ", "_Note 5 € ok"}
        << QByteArray("Quorvant.?>System _Note 5 ? ok\n")
        << "Sending an Event [Quorvant.Φ>System _Note 5 € ok\n] to Stars";
}

void tst_Stars::sendFormats()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, wire);
    QFETCH(QString, log);

    QVERIFY(makeReady());
    const qsizetype before = records.size();
    if (operation == QLatin1String("answer"))
        stars->SendAnswer(arguments[0], arguments[1], arguments[2]);
    else if (operation == QLatin1String("event"))
        stars->SendEvent(arguments[0], arguments[1]);
    else
        stars->SendMessage(arguments[0], arguments[1], arguments[2]);

    // Waits for the exact byte count before reading, so a line that arrives in parts is not
    // compared too early, and surplus bytes make the wait fail.
    QTRY_COMPARE(peer->bytesAvailable(), qint64(wire.size()));
    QCOMPARE(peer->readAll(), wire);
    QCOMPARE(records.mid(before), QStringList{log});
}

void tst_Stars::settersBeforeConnection()
{
    Stars client;
    QSignalSpy record(&client, &Stars::AskRecord);
    QSignalSpy reconnected(&client, &Stars::ReConnected);
    client.LoadKeys(QStringLiteral("Quorvant"), QStringLiteral("Quorvant"));

    DebugLines::clear();
    client.SetNewSVAddress(QStringLiteral("127.0.0.1"));
    client.SetNewSVPort(QString::number(server.serverPort()));
    // Called before any start, it still emits ReConnected but opens nothing; the empty record spy
    // below confirms that no connecting line was logged.
    client.ReConnect();
    QCOMPARE(DebugLines::lines,
             (QStringList{QStringLiteral("Stars Server [127.0.0.1]"),
                          QStringLiteral("Stars Port [%1]").arg(server.serverPort())}));
    QCOMPARE(reconnected.count(), 1);
    QCOMPARE(record.count(), 0); // nothing started a connection

    QSignalSpy connected(&server, &QTcpServer::newConnection);
    client.ConnectToServer();
    client.ConnectToServer(); // a second start without a new request does nothing
    QVERIFY(connected.wait(3000));
    QCOMPARE(record.count(), 1);
    // Takes the one expected connection out of the queue, so that the next check can show whether
    // the second start opened another.
    QVERIFY(server.nextPendingConnection());
    QVERIFY(!server.hasPendingConnections());
}

void tst_Stars::portText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("debug");
    QTest::newRow("decimal") << "6057" << "Stars Port [6057]";
    QTest::newRow("not a number gives 0") << "x12" << "Stars Port [0]";
    QTest::newRow("empty gives 0") << "" << "Stars Port [0]";
    // A port has 16 bits. Letting 70000 wrap would give 4464, a valid but wrong port; in the same
    // way -1 would become 65535.
    QTest::newRow("beyond the port range gives 0") << "70000" << "Stars Port [0]";
    QTest::newRow("negative gives 0") << "-1" << "Stars Port [0]";
}

void tst_Stars::portText()
{
    QFETCH(QString, text);
    QFETCH(QString, debug);
    Stars client;
    DebugLines::clear();
    client.SetNewSVPort(text);
    QCOMPARE(DebugLines::lines, QStringList{debug});
}

void tst_Stars::newPortReconnects()
{
    QVERIFY(makeReady());
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost, 0));
    QSignalSpy otherConnected(&other, &QTcpServer::newConnection);
    // Must watch the old socket now, because peer is pointed at the new connection further down.
    QSignalSpy oldClosed(peer, &QTcpSocket::disconnected);

    stars->SetNewSVPort(QString::number(other.serverPort()));
    QVERIFY(otherConnected.wait(3000));
    // The old connection may close while the line above is waiting. Its signal would then be past,
    // and a plain wait would time out, so the count is looked at first.
    QVERIFY(oldClosed.count() == 1 || oldClosed.wait(3000));
    QCOMPARE(records.last(), QStringLiteral("Connecting Stars Server [127.0.0.1] [%1] as [Quorvant]")
                                 .arg(other.serverPort()));

    // The key exchange starts again on the new connection.
    peer = other.nextPendingConnection();
    peer->write("2\n");
    QCOMPARE(nextLine(peer), "Quorvant " + diskKeys[2].toLatin1() + '\n');

    QSignalSpy reconnected(stars.get(), &Stars::ReConnected);
    QSignalSpy againConnected(&other, &QTcpServer::newConnection);
    // Address and port are unchanged here, so the second connection to the same server comes from
    // this call alone.
    stars->ReConnect();
    QCOMPARE(reconnected.count(), 1);
    QVERIFY(againConnected.wait(3000));
}

void tst_Stars::joinsTheStandIn()
{
    StarsServer standIn(diskKeys);
    QVERIFY(standIn.listen());
    QSignalSpy admitted(&standIn, &StarsServer::nodeAdmitted);

    // Built by hand and not through start(), which would connect to the scripted server. peer
    // stays null in this test.
    stars = std::make_unique<Stars>();
    QSignalSpy ready(stars.get(), &Stars::ConnectionIsReady);
    stars->LoadKeys(QStringLiteral("Quorvant"), QStringLiteral("Quorvant"));
    stars->SetNewSVAddress(QStringLiteral("127.0.0.1"));
    stars->SetNewSVPort(QString::number(standIn.serverPort()));
    stars->ConnectToServer();
    QVERIFY(admitted.wait(3000));
    QCOMPARE(admitted.at(0).at(0).toString(), QStringLiteral("Quorvant"));
    QTRY_COMPARE(ready.count(), 1);

    connect(stars.get(), &Stars::AskGetValue, this, [this](SMsg msg) {
        // Receiver and sender swap places: the addressed channel answers in its own name, which
        // gives "Quorvant.Theta>term1 @GetValue 350" at the other client.
        stars->SendAnswer(msg.receiver, msg.sender, QStringLiteral("@GetValue 350"));
    });
    StarsLineClient term1(QStringLiteral("term1"), diskKeys);
    QSignalSpy received(&term1, &StarsLineClient::lineReceived);
    // Handed over before term1 has a connection; the answer expected below can arrive only if the
    // line is kept until it can be sent.
    term1.sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
    term1.connectToServer(QStringLiteral("127.0.0.1"), standIn.serverPort());
    QVERIFY(received.wait(3000));
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("Quorvant.Theta>term1 @GetValue 350"));
}

// Runs the tests under a QCoreApplication, which supplies the event loop that sockets and timers
// need without requiring a display.
QTEST_GUILESS_MAIN(tst_Stars)
#include "tst_stars.moc"
