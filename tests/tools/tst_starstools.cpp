/*
 * Checks a line-based node protocol at three levels: the key, challenge and verdict helpers alone,
 * conversations between clients and a server, and a child process fed through its standard input.
 * Qt Test calls init() before and cleanup() after each data row as well as each plain test, so no
 * keys, nodes or connections carry over. The socket tests mostly get admitted clients from join()
 * and compare what signal spies collect on both ends. Spies have to exist before the action they
 * watch, and their signals arrive while a wait or a QTRY macro runs the event loop.
 */
#include "bytenode.h"
#include "starskeys.h"
#include "starslineclient.h"
#include "starsserver.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

// The Stars server stand-in and the line client, in-process on loopback, and the line client's
// executable as a script drives it.
class tst_StarsTools : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void keyIndex_data();
    void keyIndex();
    void challenge_data();
    void challenge();
    void verdict_data();
    void verdict();
    void keyFile();
    void admitsWithTheRightKey();
    void refusals_data();
    void refusals();
    void replyWithoutNodeNameRefused();
    void routing_data();
    void routing();
    void namesByteForByte_data();
    void namesByteForByte();
    void lineClientJoinsUnderAUtf8Name();
    void overlongLineRefused();
    void linesHeldUntilAdmitted();
    void unreachableServerRefuses();
    void addressed_data();
    void addressed();
    void closeDropsEveryNode();
    void lineClientExecutable();

private:
    // The caller owns the client and has to check it for null: a timeout in here does not fail the
    // test by itself.
    std::unique_ptr<StarsLineClient> join(const QString &node);

    // Server and clients get the same list in the same order, because a challenge selects a key by
    // its position in it.
    QStringList keys;
    std::unique_ptr<StarsServer> server;
};

namespace {

// Base 36 yields digits and lower-case letters only, so a word holds no blank or line break that
// would split it in a key file or in a reply. 64 bits give at most 13 characters.
QString randomWord()
{
    return QString::number(QRandomGenerator::global()->generate64(), 36);
}

} // namespace

void tst_StarsTools::init()
{
    // replyWithoutNodeNameRefused() computes its key index with a literal 4, which has to stay
    // equal to the number of words here.
    keys = QStringList{randomWord(), randomWord(), randomWord(), randomWord()};
    server = std::make_unique<StarsServer>(keys);
    // When a check fails in init(), Qt Test skips the test function, so no test runs against a
    // server that does not listen.
    QVERIFY(server->listen());
}

void tst_StarsTools::cleanup()
{
    // The clients are locals of the test functions and are gone by now, so the server is the last
    // party to go.
    server.reset();
}

// An admitted line client, or null after a failed check.
std::unique_ptr<StarsLineClient> tst_StarsTools::join(const QString &node)
{
    auto client = std::make_unique<StarsLineClient>(node, keys);
    QSignalSpy admitted(client.get(), &StarsLineClient::admitted);
    // The spy is connected before this call, so an admission cannot slip by unseen. The port is
    // asked from the server each time, since a new server may listen on another one.
    client->connectToServer(QStringLiteral("127.0.0.1"), server->serverPort());
    if (!admitted.wait(3000))
        return nullptr;
    return client;
}

void tst_StarsTools::keyIndex_data()
{
    QTest::addColumn<qint64>("challenge");
    QTest::addColumn<int>("index");
    // With four keys, challenge 2 is used as it is, and 9 leaves a remainder of 1.
    QTest::newRow("below the count") << qint64(2) << 2;
    QTest::newRow("wraps around") << qint64(9) << 1;
    // In C++ -1 % 4 is -1, so a bare remainder would index before the list; the result has to be
    // lifted by the count to 3.
    QTest::newRow("negative one is the last") << qint64(-1) << 3;
    // Here the remainder is already 0. Adding the count without reducing again would give 4, one
    // past the last key.
    QTest::newRow("negative multiple is the first") << qint64(-8) << 0;
}

void tst_StarsTools::keyIndex()
{
    QFETCH(qint64, challenge);
    QFETCH(int, index);
    QCOMPARE(StarsKeys::index(challenge, 4), index);
}

// Both line clients read the challenge as the program does.
void tst_StarsTools::challenge_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("number");
    QTest::newRow("plain number") << QByteArray("1804289383") << 1804289383;
    // Blanks at both ends are dropped, among them the CR that stays behind when a line ending in
    // CR LF is cut at its LF.
    QTest::newRow("blanks around") << QByteArray(" \t42\r") << 42;
    QTest::newRow("negative") << QByteArray("-7") << -7;
    QTest::newRow("plus sign") << QByteArray("+7") << 7;
    // The largest value that is still taken as it is; the next row is one higher and falls back to
    // 0 instead of wrapping to a negative number.
    QTest::newRow("largest int") << QByteArray("2147483647") << 2147483647;
    QTest::newRow("beyond an int") << QByteArray("2147483648") << 0;
    // The whole line has to be a number. A parser that stops at the first odd character would give
    // 12 here and 1 in the next row.
    QTest::newRow("digits then junk") << QByteArray("12abc") << 0;
    QTest::newRow("two numbers") << QByteArray("1 2") << 0;
    QTest::newRow("two signs") << QByteArray("+-5") << 0;
    // An empty line gives 0 as well, so the result alone does not tell a failed parse from a
    // challenge of 0.
    QTest::newRow("empty") << QByteArray() << 0;
}

void tst_StarsTools::challenge()
{
    QFETCH(QByteArray, line);
    QFETCH(int, number);
    QCOMPARE(StarsKeys::challenge(line.toStdString()), number);
}

void tst_StarsTools::verdict_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("refuses");
    QTest::newRow("admitted") << QByteArray("System>term1 Ok: admitted") << false;
    QTest::newRow("wrong key") << QByteArray("System>term1 Er: Wrong key") << true;
    // The refusal has to be recognised even when no name stands between the > and the blank.
    QTest::newRow("refused before a name")
        << QByteArray("System> Er: Expected a node name and a key") << true;
    // Er: counts only as the first word after the name; a search through the whole line would take
    // this admission for a refusal.
    QTest::newRow("Er: later in the text") << QByteArray("System>term1 Ok: Er: fine") << false;
}

void tst_StarsTools::verdict()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, refuses);
    QCOMPARE(StarsKeys::refuses(line.toStdString()), refuses);
}

void tst_StarsTools::keyFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("site.key")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Blanks, tabs, CR LF and empty lines appear before, between and after the keys. They may
    // separate keys but must not produce empty ones or stay attached to a key.
    file.write(QStringLiteral("\n %1\t%2\r\n\n%3 ").arg(keys[0], keys[1], keys[2]).toUtf8());
    // Closing writes out the buffered text, which readFile() needs because it opens the file by
    // name on its own.
    file.close();
    QStringList read;
    for (const std::string &key : StarsKeys::readFile(file.fileName().toStdString()))
        read << QString::fromStdString(key);
    // Only three of the four keys were written, and they have to come back in file order, since a
    // key is chosen by position.
    QCOMPARE(read, keys.mid(0, 3));

    std::string error;
    // A file that cannot be read gives an empty list plus a text in error; the text is what tells
    // it from a file without keys.
    QVERIFY(StarsKeys::readFile(dir.filePath(QStringLiteral("none.key")).toStdString(), &error)
                .empty());
    QVERIFY(!error.empty());
}

void tst_StarsTools::admitsWithTheRightKey()
{
    // Admission takes place inside join(), so this spy has to be in place before it.
    QSignalSpy admitted(server.get(), &StarsServer::nodeAdmitted);
    auto term1 = join(QStringLiteral("term1"));
    QVERIFY(term1);
    QVERIFY(term1->isAdmitted());
    QCOMPARE(admitted.count(), 1);
    QCOMPARE(admitted.at(0).at(0).toString(), QStringLiteral("term1"));
    QCOMPARE(server->nodes(), QStringList{QStringLiteral("term1")});
}

void tst_StarsTools::refusals_data()
{
    QTest::addColumn<QString>("node");
    QTest::addColumn<bool>("rightKey");
    QTest::addColumn<QString>("reason");

    // The reason is the complete line from the server, which repeats the name exactly as the
    // client gave it, even a name it rejects.
    QTest::newRow("wrong key") << "term2" << false << "System>term2 Er: Wrong key";
    // The key is right here and term1 is already connected, so the name is the ground for refusal.
    QTest::newRow("name in use") << "term1" << true << "System>term1 Er: Node name in use";
    // System is the receiver that addresses the other nodes at once, as the event row of
    // routing_data() shows, so no node may bear it.
    QTest::newRow("name of everyone") << "System" << true << "System>System Er: Bad node name";
    // A dot separates a node from its channel or sub-name, and > separates sender from receiver; a
    // name with either could not be told apart in a line.
    QTest::newRow("name with a dot") << "term2.ui" << true << "System>term2.ui Er: Bad node name";
    QTest::newRow("name with a >") << "a>b" << true << "System>a>b Er: Bad node name";
}

void tst_StarsTools::refusals()
{
    QFETCH(QString, node);
    QFETCH(bool, rightKey);
    QFETCH(QString, reason);

    auto term1 = join(QStringLiteral("term1"));
    QVERIFY(term1);
    QSignalSpy nodeRefused(server.get(), &StarsServer::nodeRefused);

    // Four new random words, so that whichever key the challenge selects, it practically cannot
    // equal the server's.
    const QStringList otherKeys{randomWord(), randomWord(), randomWord(), randomWord()};
    StarsLineClient client(node, rightKey ? keys : otherKeys);
    QSignalSpy refused(&client, &StarsLineClient::refused);
    QSignalSpy admitted(&client, &StarsLineClient::admitted);
    client.connectToServer(QStringLiteral("127.0.0.1"), server->serverPort());
    QVERIFY(refused.wait(3000));
    QCOMPARE(refused.at(0).at(0).toString(), reason);
    // Checked after the refusal has arrived, so an admission sent ahead of it would have been
    // counted.
    QCOMPARE(admitted.count(), 0);
    QCOMPARE(nodeRefused.count(), 1);
    QCOMPARE(nodeRefused.at(0).at(0).toString(), node);
    // One entry is left in the rows with another name and in the row that tries term1 again: a
    // refusal neither adds nor removes a node.
    QCOMPARE(server->nodes(), QStringList{QStringLiteral("term1")});

    // The node already admitted under the name is not disturbed.
    QSignalSpy received(term1.get(), &StarsLineClient::lineReceived);
    term1->sendLine(QStringLiteral("term1>term1 still here"));
    QVERIFY(received.wait(3000));
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("term1>term1 still here"));
}

void tst_StarsTools::replyWithoutNodeNameRefused()
{
    QSignalSpy nodeRefused(server.get(), &StarsServer::nodeRefused);
    QSignalSpy errors(server.get(), &StarsServer::errorSent);
    QTcpSocket raw;
    // A bare socket takes the client's place, because StarsLineClient sends its node name along
    // with the key.
    raw.connectToHost(QHostAddress::LocalHost, server->serverPort());
    QTRY_VERIFY(raw.canReadLine());
    bool isNumber = false;
    const qint64 challenge = raw.readLine().trimmed().toLongLong(&isNumber);
    QVERIFY(isNumber);
    // The server sends challenges that are not negative, although StarsKeys::index() copes with
    // negative ones too.
    QVERIFY(challenge >= 0);

    // Only the key: no word of the reply may show up in what the server says or signals.
    const QByteArray key = keys.at(StarsKeys::index(challenge, 4)).toLatin1();
    // The key is the right one for this challenge, so the refusal comes from the missing name and
    // not from a wrong key.
    raw.write(key + '\n');
    QTRY_VERIFY(raw.canReadLine());
    QCOMPARE(raw.readLine(), QByteArray("System> Er: Expected a node name and a key\n"));
    // The server closes the connection itself after the refusal; the test never does.
    QTRY_COMPARE(raw.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(nodeRefused.count(), 1);
    // The signal carries an empty name instead of the lone word, which is the key and must not
    // leak through it.
    QCOMPARE(nodeRefused.at(0).at(0).toString(), QString());
    QVERIFY(!errors.at(0).at(0).toString().contains(QString::fromLatin1(key)));
}

void tst_StarsTools::routing_data()
{
    QTest::addColumn<QString>("line"); // sent by term1
    QTest::addColumn<QStringList>("toTerm1");
    QTest::addColumn<QStringList>("toTerm2");
    QTest::addColumn<QStringList>("toTerm3");
    // The lines the server reports as routed, with the sender already put in front. Rejected and
    // blank lines do not appear here.
    QTest::addColumn<QStringList>("routed");

    const QStringList none;
    QTest::newRow("to a node") << "term1>term2 hello" << none << QStringList{"term1>term2 hello"}
                               << none << QStringList{"term1>term2 hello"};
    QTest::newRow("to a channel of a node")
        << "term1>term2.X1 GetValue" << none << QStringList{"term1>term2.X1 GetValue"} << none
        << QStringList{"term1>term2.X1 GetValue"};
    QTest::newRow("from a sub-name of the sender")
        << "term1.ui>term3 hi" << none << none << QStringList{"term1.ui>term3 hi"}
        << QStringList{"term1.ui>term3 hi"};
    QTest::newRow("to itself") << "term1>term1 echo" << QStringList{"term1>term1 echo"} << none
                               << none << QStringList{"term1>term1 echo"};
    // The sender is left out when an event goes to System, and the line is reported as routed
    // once, not once per receiver.
    QTest::newRow("event to every other node")
        << "term1.X1>System _ChangedValue 5" << none << QStringList{"term1.X1>System _ChangedValue 5"}
        << QStringList{"term1.X1>System _ChangedValue 5"}
        << QStringList{"term1.X1>System _ChangedValue 5"};
    // The first word holds no >, so the server puts "term1>" before the line; the receiver learns
    // who sent it.
    QTest::newRow("message without a sender")
        << "term2 @GetValue Er:" << none << QStringList{"term1>term2 @GetValue Er:"} << none
        << QStringList{"term1>term2 @GetValue Er:"};
    // Only a > in the first word marks a sender. The one in "a>b" is text, so this line still gets
    // its sender added.
    QTest::newRow("message to a channel, > later in the line")
        << "term3.X1 @Stop Er: a>b" << none << none << QStringList{"term1>term3.X1 @Stop Er: a>b"}
        << QStringList{"term1>term3.X1 @Stop Er: a>b"};
    QTest::newRow("spoofed sender")
        << "term2>term3 hello" << QStringList{"System>term1 Er: Sender [term2] is not term1"} << none
        << none << none;
    // term1x starts with term1, so comparing only the beginning would let it pass. After the
    // node's name the sender may go on only with a dot, as in term1.ui.
    QTest::newRow("sender that only begins like the node")
        << "term1x>term3 hello" << QStringList{"System>term1 Er: Sender [term1x] is not term1"}
        << none << none << none;
    // The channel is cut off before the lookup, so the error names term9 and not term9.X1.
    QTest::newRow("node not connected")
        << "term1>term9.X1 GetValue" << QStringList{"System>term1 Er: Node [term9] is not connected"}
        << none << none << none;
    QTest::newRow("message to a node not connected")
        << "term9 @GetValue Er:" << QStringList{"System>term1 Er: Node [term9] is not connected"}
        << none << none << none;
    QTest::newRow("empty receiver")
        << "term1> hello" << QStringList{"System>term1 Er: Node [] is not connected"} << none
        << none << none;
    QTest::newRow("blank line ignored") << "   " << none << none << none << none;
}

void tst_StarsTools::routing()
{
    QFETCH(QString, line);
    QFETCH(QStringList, toTerm1);
    QFETCH(QStringList, toTerm2);
    QFETCH(QStringList, toTerm3);
    QFETCH(QStringList, routed);

    auto term1 = join(QStringLiteral("term1"));
    auto term2 = join(QStringLiteral("term2"));
    auto term3 = join(QStringLiteral("term3"));
    QVERIFY(term1 && term2 && term3);
    QStringList got1, got2, got3;
    connect(term1.get(), &StarsLineClient::lineReceived, this, [&](const QString &l) { got1 << l; });
    connect(term2.get(), &StarsLineClient::lineReceived, this, [&](const QString &l) { got2 << l; });
    connect(term3.get(), &StarsLineClient::lineReceived, this, [&](const QString &l) { got3 << l; });
    // Created after the joins and before the line under test, so it holds that line and the three
    // end markers alone.
    QSignalSpy routedSpy(server.get(), &StarsServer::lineRouted);

    term1->sendLine(line);
    // The server handles term1's lines in order, so when these arrive, anything the line
    // above caused has arrived before them.
    term1->sendLine(QStringLiteral("term1>term1 end"));
    // A line reaches only the node it names, so each node needs an end marker of its own.
    term1->sendLine(QStringLiteral("term1>term2 end"));
    term1->sendLine(QStringLiteral("term1>term3 end"));
    QTRY_VERIFY(got1.contains(QStringLiteral("term1>term1 end")));
    QTRY_VERIFY(got2.contains(QStringLiteral("term1>term2 end")));
    QTRY_VERIFY(got3.contains(QStringLiteral("term1>term3 end")));

    // The lists are compared whole, so a line too many fails as well as a missing one.
    QCOMPARE(got1, toTerm1 + QStringList{"term1>term1 end"});
    QCOMPARE(got2, toTerm2 + QStringList{"term1>term2 end"});
    QCOMPARE(got3, toTerm3 + QStringList{"term1>term3 end"});
    QStringList routedLines;
    for (const QList<QVariant> &args : std::as_const(routedSpy))
        routedLines << args.at(0).toString();
    QCOMPARE(routedLines.mid(0, routed.size()), routed);
    // The three end markers are routed too. For the spoofed sender, where nothing is routed,
    // exactly 3 lines remain.
    QCOMPARE(routedLines.size(), routed.size() + 3);
}

// A node's name is the bytes of its reply, whatever their encoding: two names that read alike
// are two nodes, and lines reach each of them as they were written.
void tst_StarsTools::namesByteForByte_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");

    QTest::newRow("UTF-8 names") << QByteArray("t\xc3\xabrm") << QByteArray("\xce\xa6\xce\xb9");
    // The letter ë is the two bytes C3 AB in UTF-8 and the single byte EB in Latin-1. A server
    // that turned both into text by guessing the encoding would see one name twice.
    QTest::newRow("a UTF-8 name and its Latin-1 spelling")
        << QByteArray("t\xc3\xabrm") << QByteArray("t\xebrm");
    // Neither EB nor E4 followed by r is valid UTF-8, so decoding turns both into the same
    // replacement character, and the second node would be refused as a duplicate.
    QTest::newRow("Latin-1 names that read alike as UTF-8")
        << QByteArray("t\xebrm") << QByteArray("t\xe4rm");
}

void tst_StarsTools::namesByteForByte()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);

    ByteNode one;
    ByteNode two;
    QVERIFY(one.Join(server->serverPort(), first, keys));
    QVERIFY(two.Join(server->serverPort(), second, keys));
    QCOMPARE(server->nodes().size(), 2);

    // The bytes FF and FE never occur in valid UTF-8, so any step that decodes and encodes the
    // line again would change them.
    one.Send(first + '>' + second + ".X1 GetValue \xff\xfe");
    QCOMPARE(two.NextLine(), first + '>' + second + ".X1 GetValue \xff\xfe");
    two.Send(second + ".ui>" + first + " @GetValue 5");
    QCOMPARE(one.NextLine(), second + ".ui>" + first + " @GetValue 5");
    // A message names only its receiver; the server puts the sender in front.
    two.Send(first + " @Stop Er:");
    QCOMPARE(one.NextLine(), second + '>' + first + " @Stop Er:");
    // Error lines have to give back the unknown name in its own bytes too. The hex escape ends at
    // r, which is no hex digit.
    one.Send(first + ">t\xe9rm9 hello");
    QCOMPARE(one.NextLine(), "System>" + first + " Er: Node [t\xe9rm9] is not connected");
}

// The line client joins under its name in UTF-8, as it writes its lines.
void tst_StarsTools::lineClientJoinsUnderAUtf8Name()
{
    auto term2 = join(QStringLiteral("term2"));
    QVERIFY(term2);
    QSignalSpy toTerm2(term2.get(), &StarsLineClient::lineReceived);
    // Created after term2 has joined, so its first entry belongs to the second client.
    QSignalSpy admitted(server.get(), &StarsServer::nodeAdmitted);
    auto client = join(QStringLiteral("t\u00ebrm"));
    QVERIFY(client);
    QCOMPARE(admitted.at(0).at(0).toString(), QStringLiteral("t\u00ebrm"));

    QSignalSpy toClient(client.get(), &StarsLineClient::lineReceived);
    client->sendLine(QStringLiteral("t\u00ebrm>term2 hello"));
    QVERIFY(toTerm2.wait(3000));
    QCOMPARE(toTerm2.at(0).at(0).toString(), QStringLiteral("t\u00ebrm>term2 hello"));
    term2->sendLine(QStringLiteral("term2>t\u00ebrm hi"));
    QVERIFY(toClient.wait(3000));
    QCOMPARE(toClient.at(0).at(0).toString(), QStringLiteral("term2>t\u00ebrm hi"));
}

void tst_StarsTools::overlongLineRefused()
{
    auto term1 = join(QStringLiteral("term1"));
    auto term2 = join(QStringLiteral("term2"));
    QVERIFY(term1 && term2);
    QSignalSpy to1(term1.get(), &StarsLineClient::lineReceived);
    QSignalSpy to2(term2.get(), &StarsLineClient::lineReceived);

    // One far beyond the limit, arriving in several reads, and one just beyond it.
    term1->sendLine(QStringLiteral("term1>term2 ") + QString(40000, QLatin1Char('x')));
    // The prefix has 12 characters, so this line is 12 longer than the limit.
    term1->sendLine(QStringLiteral("term1>term2 ") + QString(StarsServer::MaxLineLength, QLatin1Char('x')));
    term1->sendLine(QStringLiteral("term1>term2 after"));
    // "after" has to be the first line to arrive, which shows that nothing of the two long lines,
    // not even a cut-off part, went through.
    QVERIFY(to2.wait(3000));
    QCOMPARE(to2.at(0).at(0).toString(), QStringLiteral("term1>term2 after"));
    QTRY_COMPARE(to1.count(), 2);
    QCOMPARE(to1.at(0).at(0).toString(), QStringLiteral("System>term1 Er: Line too long"));
    QCOMPARE(to1.at(1).at(0).toString(), QStringLiteral("System>term1 Er: Line too long"));

    // The longest line that is accepted still goes through whole.
    const QString longest = QStringLiteral("term1>term2 ")
        + QString(StarsServer::MaxLineLength - 12, QLatin1Char('y'));
    // 12 characters of prefix and MaxLineLength - 12 of text make exactly MaxLineLength, so the
    // limit itself is allowed and the line end does not count.
    term1->sendLine(longest);
    QVERIFY(to2.wait(3000));
    QCOMPARE(to2.at(1).at(0).toString(), longest);
}

void tst_StarsTools::linesHeldUntilAdmitted()
{
    auto term2 = join(QStringLiteral("term2"));
    QVERIFY(term2);
    QSignalSpy received(term2.get(), &StarsLineClient::lineReceived);

    StarsLineClient term1(QStringLiteral("term1"), keys);
    term1.sendLine(QStringLiteral("term1>term2 first"));
    // The line break at the end is dropped: term2 gets the bare text, and no empty line follows
    // it.
    term1.sendLine(QStringLiteral("term1>term2 second\n"));
    QVERIFY(!term1.isAdmitted());
    // Lines that are held count as being sent, so a caller can wait for isSending() to turn false
    // before it closes, even before the connection exists.
    QVERIFY(term1.isSending());
    term1.connectToServer(QStringLiteral("127.0.0.1"), server->serverPort());
    QTRY_COMPARE(received.count(), 2);
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("term1>term2 first"));
    QCOMPARE(received.at(1).at(0).toString(), QStringLiteral("term1>term2 second"));
    QTRY_VERIFY(!term1.isSending());
}

void tst_StarsTools::unreachableServerRefuses()
{
    // A port that was just free: nothing listens on it.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    // Read before close(), since a QTcpServer that does not listen reports port 0.
    const quint16 port = probe.serverPort();
    probe.close();

    StarsLineClient client(QStringLiteral("term1"), keys);
    QSignalSpy refused(&client, &StarsLineClient::refused);
    client.connectToServer(QStringLiteral("127.0.0.1"), port);
    // A failed connection comes through the same signal as a refusal by the server, so callers
    // need only one path for both.
    QVERIFY(refused.wait(3000));
    QCOMPARE(refused.count(), 1);
    QVERIFY(!client.isAdmitted());
}

void tst_StarsTools::addressed_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("sent");
    QTest::newRow("request without a sender")
        << "Quorvant.Theta GetValue" << "term1>Quorvant.Theta GetValue";
    QTest::newRow("line with a sender") << "term1>Quorvant Home" << "term1>Quorvant Home";
    // As on the server, only a > in the first word counts as a sender, so "x>y" does not stop the
    // name from being added.
    QTest::newRow("> only after the first word") << "Quorvant x>y" << "term1>Quorvant x>y";
    QTest::newRow("surrounding blanks") << "  Quorvant Stop \t" << "term1>Quorvant Stop";
}

void tst_StarsTools::addressed()
{
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    // The client never connects: addressed() works on the text and the node's name alone.
    StarsLineClient client(QStringLiteral("term1"), keys);
    QCOMPARE(client.addressed(typed), sent);
}

void tst_StarsTools::closeDropsEveryNode()
{
    auto term1 = join(QStringLiteral("term1"));
    auto term2 = join(QStringLiteral("term2"));
    QVERIFY(term1 && term2);
    QSignalSpy gone1(term1.get(), &StarsLineClient::disconnected);
    QSignalSpy gone2(term2.get(), &StarsLineClient::disconnected);
    server->close();
    // The server's list is empty as soon as close() returns, while the clients notice only once
    // the event loop runs.
    QVERIFY(server->nodes().isEmpty());
    QTRY_COMPARE(gone1.count(), 1);
    QTRY_COMPARE(gone2.count(), 1);
}

void tst_StarsTools::lineClientExecutable()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString keyFile = dir.filePath(QStringLiteral("site.key"));
    QFile file(keyFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(keys.join(QLatin1Char('\n')).toUtf8());
    file.close();

    auto term1 = join(QStringLiteral("term1"));
    QVERIFY(term1);
    QSignalSpy toTerm1(term1.get(), &StarsLineClient::lineReceived);
    QSignalSpy admitted(server.get(), &StarsServer::nodeAdmitted);

    QProcess process;
    // The path of the executable is a macro set by the build. The key file is passed by path, so
    // the keys themselves stay off the command line.
    process.start(QStringLiteral(STARS_CLIENT_EXE),
                  {QStringLiteral("--port"), QString::number(server->serverPort()),
                   QStringLiteral("--node"), QStringLiteral("term2"), QStringLiteral("--keys"),
                   keyFile, QStringLiteral("--settle"), QStringLiteral("50")});
    QVERIFY(process.waitForStarted(5000));

    // Typed before admission: held, and given the node as sender.
    process.write("term1.X1 GetValue\n");
    QVERIFY(admitted.wait(5000));
    QTRY_COMPARE(toTerm1.count(), 1);
    QCOMPARE(toTerm1.at(0).at(0).toString(), QStringLiteral("term2>term1.X1 GetValue"));

    term1->sendLine(QStringLiteral("term1>term2 Wert 5 °C"));
    QTRY_VERIFY(process.canReadLine());
    QCOMPARE(QString::fromUtf8(process.readLine()), QStringLiteral("term1>term2 Wert 5 °C\n"));

    // The end of its input ends it, after the last line is out.
    process.write("term1 bye");
    // QProcess closes the pipe only after the text above is written, so the child reads the line
    // and then the end of input.
    process.closeWriteChannel();
    QTRY_COMPARE(toTerm1.count(), 2);
    QCOMPARE(toTerm1.last().at(0).toString(), QStringLiteral("term2>term1 bye"));
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(process.readAllStandardOutput(), QByteArray()); // nothing but received lines
    // Progress messages go to standard error, which keeps standard output free for a script to
    // read. They must not contain a key.
    const QByteArray diagnostics = process.readAllStandardError();
    QVERIFY(diagnostics.contains("admitted"));
    for (const QString &key : std::as_const(keys))
        QVERIFY(!diagnostics.contains(key.toUtf8()));
}

QTEST_GUILESS_MAIN(tst_StarsTools)
#include "tst_starstools.moc"
