/*
 * Drives StarsKeyExchange over an in-memory connection and checks what it writes, what it signals
 * and what it leaves unread. Before each row, init makes three random keys and writes them to a
 * key file, which loadKeys hands to the exchange. The main test starts the exchange on a
 * Connection, appends the server's pieces one at a time and calls Receive after each, as arriving
 * data would. The other tests call Refusal, Reply and Masked directly, or run an exchange that has
 * no keys.
 */
#include "stars/starskeyexchange.h"
#include "testsupport.h"

#include <QIODevice>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <optional>

using namespace std::chrono_literals;

// The key exchange on plain bytes: challenge lines in, the key reply out, the verdict taken
// with what follows it left for the reader; which verdicts refuse the node; the key masked
// wherever a line may be shown. The keys are made up at run time.
class tst_StarsKeyExchange : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void exchange_data();
    void exchange();
    void withoutKeysNothingIsSent();
    void refusal_data();
    void refusal();
    void masked_data();
    void masked();

private:
    bool loadKeys(StarsKeyExchange &exchange);

    // One directory serves the whole run; init writes over the same Site.key for each row, so the
    // file and the keys list must be renewed together.
    QTemporaryDir dir;
    QStringList keys;
    // Optional so that it lives for one row: init builds it and cleanup ends it.
    std::optional<DebugLines> debugOutput;
};

namespace {

// The client's end of a connection, in memory: what the server sent waits to be read, what the
// client writes is kept.
class Connection : public QIODevice
{
public:
    // Unbuffered matters: with a buffer QIODevice would read ahead and empty incoming, and the
    // tests could no longer tell what the exchange itself left for the reader.
    Connection() { open(QIODevice::ReadWrite | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    // Bytes that QIODevice holds itself, for example after a peek, are no longer in incoming and
    // must be added. canReadLine looks in both places for the same reason.
    qint64 bytesAvailable() const override { return incoming.size() + QIODevice::bytesAvailable(); }
    bool canReadLine() const override
    {
        return incoming.contains('\n') || QIODevice::canReadLine();
    }

    QByteArray incoming;
    QByteArray written;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // With nothing incoming this returns 0, which on a sequential device means nothing for
        // now; -1 would mean that no more can come.
        const qint64 size = std::min<qint64>(maxSize, incoming.size());
        std::memcpy(data, incoming.constData(), size_t(size));
        incoming.remove(0, size);
        return size;
    }
    qint64 writeData(const char *data, qint64 size) override
    {
        written.append(data, size);
        return size;
    }
};

// The longest line that is read, its line feed included.
constexpr qsizetype longest = 3999;

} // namespace

void tst_StarsKeyExchange::init()
{
    QVERIFY(dir.isValid());
    keys = randomKeys(3);
    QVERIFY(writeKeyFile(dir.filePath(QStringLiteral("Site.key")), keys));
    debugOutput.emplace();
}

void tst_StarsKeyExchange::cleanup()
{
    debugOutput.reset();
}

bool tst_StarsKeyExchange::loadKeys(StarsKeyExchange &exchange)
{
    // Far longer than a row takes, so the time-out has no part in the results.
    exchange.SetTimeout(30s);
    // The path goes in without its suffix: "Site" has to find the Site.key that init wrote. The
    // node name given here is the first word of the reply.
    return exchange.LoadKeys(dir.filePath(QStringLiteral("Site")), QStringLiteral("Quorvant"));
}

void tst_StarsKeyExchange::exchange_data()
{
    // "KEY1" stands for the second key of the node's file.
    QTest::addColumn<QList<QByteArray>>("fromServer"); // pieces, each read as it arrives
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("verdict");           // null: none taken yet
    QTest::addColumn<bool>("cut");
    QTest::addColumn<QByteArray>("left");              // for the reader
    QTest::addColumn<QList<QByteArray>>("repeated");   // challenges repeated before the verdict

    const QByteArray admitted = "System>Quorvant Ok: admitted\n";
    const QList<QByteArray> none;
    const QByteArray request = "term1>Quorvant.X1 GetValue\n";
    // The remainder of the challenge over the number of keys picks the key: 4 % 3 = 1, so KEY1.
    // The verdict ends the exchange, so the request that came in the same piece must still be in
    // the connection.
    QTest::newRow("challenge, then the verdict with a request after it")
        << QList<QByteArray>{"4\n", admitted + request} << QByteArray("Quorvant KEY1\n")
        << admitted << false << request << none;
    QTest::newRow("a refusal ends the exchange too")
        << QList<QByteArray>{"2\n", "System>Quorvant Er: Wrong key\n"}
        << QByteArray("Quorvant KEY2\n") << QByteArray("System>Quorvant Er: Wrong key\n")
        << false << QByteArray() << none;
    // 11 % 3 = 2. An exchange that answered the first piece at once would read the challenge as 1
    // and send KEY1.
    QTest::newRow("challenge in pieces waits for its line feed")
        << QList<QByteArray>{"1", "1", "\n"} << QByteArray("Quorvant KEY2\n") << QByteArray()
        << false << QByteArray() << none;
    // The digit and 3998 blanks make 3999 bytes, so there is no waiting for a line feed. The
    // blanks do not spoil the number: 5 % 3 = 2.
    QTest::newRow("challenge filling the read limit is taken without its line feed")
        << QList<QByteArray>{"5" + QByteArray(longest - 1, ' ')} << QByteArray("Quorvant KEY2\n")
        << QByteArray() << false << QByteArray() << none;
    QTest::newRow("verdict in pieces")
        << QList<QByteArray>{"0\n", "System>Quorvant Ok", ": admitted\n"}
        << QByteArray("Quorvant KEY0\n") << admitted << false << QByteArray() << none;
    // The unfinished verdict stays in the connection, where later bytes can still complete it.
    QTest::newRow("verdict without its line feed waits")
        << QList<QByteArray>{"0\n", "System>Quorvant Ok:"} << QByteArray("Quorvant KEY0\n")
        << QByteArray() << false << QByteArray("System>Quorvant Ok:") << none;
    // The rest of such a line is the reader's to skip.
    QTest::newRow("verdict filling the read limit is cut")
        << QList<QByteArray>{"0\n", QByteArray(longest, 'v')} << QByteArray("Quorvant KEY0\n")
        << QByteArray(longest, 'v') << true << QByteArray() << none;

    // A server may send its challenge twice; the verdict is the next line after that.
    QTest::newRow("challenge twice in one piece, then the verdict")
        << QList<QByteArray>{"1\n1\n", admitted} << QByteArray("Quorvant KEY1\n") << admitted
        << false << QByteArray() << QList<QByteArray>{"1\n"};
    // A repeat is known by its number, not by its bytes: " 2\r\n" matches "2\n". The signal
    // carries the line just as it came, and no second reply is written.
    QTest::newRow("challenge repeated on its own, then a refusal")
        << QList<QByteArray>{"2\n", " 2\r\n", "System>Quorvant Er: Wrong key\n"}
        << QByteArray("Quorvant KEY2\n") << QByteArray("System>Quorvant Er: Wrong key\n") << false
        << QByteArray() << QList<QByteArray>{" 2\r\n"};
    QTest::newRow("challenge repeated twice, with the verdict and a request")
        << QList<QByteArray>{"4\n", "4\n4\n" + admitted + request} << QByteArray("Quorvant KEY1\n")
        << admitted << false << request << QList<QByteArray>{"4\n", "4\n"};
    // Only the same number counts as a repeat. As 2 is not 1, the line is taken as the verdict and
    // no reply with KEY2 goes out.
    QTest::newRow("another number is the verdict")
        << QList<QByteArray>{"1\n", "2\n"} << QByteArray("Quorvant KEY1\n") << QByteArray("2\n")
        << false << QByteArray() << none;
}

void tst_StarsKeyExchange::exchange()
{
    QFETCH(QList<QByteArray>, fromServer);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, verdict);
    QFETCH(bool, cut);
    QFETCH(QByteArray, left);
    QFETCH(QList<QByteArray>, repeated);

    StarsKeyExchange exchange;
    QVERIFY(loadKeys(exchange));
    QSignalSpy verdicts(&exchange, &StarsKeyExchange::VerdictReceived);
    QSignalSpy repeats(&exchange, &StarsKeyExchange::ChallengeRepeated);
    // Each spy records its own signal and cannot show the order between two. The number of repeats
    // is therefore noted at the moment the verdict comes; -1 stays if none does.
    qsizetype repeatsBeforeVerdict = -1;
    connect(&exchange, &StarsKeyExchange::VerdictReceived, this,
            [&] { repeatsBeforeVerdict = repeats.size(); });
    Connection connection;
    exchange.Start(&connection);
    for (const QByteArray &piece : std::as_const(fromServer)) {
        connection.incoming += piece;
        exchange.Receive();
    }

    // The table is filled before init makes the keys of a row, so the placeholders can be replaced
    // only here. The fetched reply is a copy, and the table keeps its own.
    for (int i = 0; i < keys.size(); ++i)
        reply.replace("KEY" + QByteArray::number(i), keys[i].toLatin1());
    QCOMPARE(connection.written, reply);
    QList<QByteArray> repeatedLines;
    for (const QList<QVariant> &arguments : std::as_const(repeats))
        repeatedLines << arguments.at(0).toByteArray();
    QCOMPARE(repeatedLines, repeated);
    // A null verdict expects no signal at all, so the recorded arguments may be looked at only
    // when it is not null.
    QCOMPARE(verdicts.size(), verdict.isNull() ? 0 : 1);
    if (!verdict.isNull()) {
        QCOMPARE(verdicts.at(0).at(0).toByteArray(), verdict);
        QCOMPARE(verdicts.at(0).at(1).toBool(), cut);
        QCOMPARE(repeatsBeforeVerdict, repeated.size());
        // Once over, the exchange takes nothing more.
        connection.incoming += "1\n";
        exchange.Receive();
        QCOMPARE(connection.written, reply);
        left += "1\n";
    }
    // Bytes missing here would be lost to the reader. In the first row the request must remain,
    // followed by the late "1\n".
    QCOMPARE(connection.incoming, left);
}

// The server would take any line for the reply; without a key there is none to give.
void tst_StarsKeyExchange::withoutKeysNothingIsSent()
{
    StarsKeyExchange exchange;
    exchange.SetTimeout(30s);
    // This test carries no built-in key file.
    QVERIFY(!exchange.LoadKeys(dir.filePath(QStringLiteral("Absent")), QStringLiteral("Quorvant")));
    // Without a key the reply is empty, not a line with the bare node name.
    QCOMPARE(exchange.Reply("1\n"), QByteArray());

    QSignalSpy verdicts(&exchange, &StarsKeyExchange::VerdictReceived);
    Connection connection;
    exchange.Start(&connection);
    connection.incoming = "1\nSystem>Quorvant Ok: admitted\n";
    // Two calls for two lines: neither the challenge nor the line after it may bring out a reply
    // or a verdict.
    exchange.Receive();
    exchange.Receive();
    QCOMPARE(connection.written, QByteArray());
    QCOMPARE(verdicts.size(), 0);
}

// The rows follow one rule: leading blanks are passed over, a first word with ">" in it is skipped
// as the address, and the line refuses the node if the remaining text begins with "Er:". A line
// with no text left is no refusal.
void tst_StarsKeyExchange::refusal_data()
{
    QTest::addColumn<QByteArray>("verdict");
    QTest::addColumn<bool>("refused");

    QTest::newRow("admitted") << QByteArray("System>Quorvant Ok: admitted\n") << false;
    QTest::newRow("error answer") << QByteArray("System>Quorvant Er: Wrong key\n") << true;
    QTest::newRow("error without an address") << QByteArray("Er: Wrong key\n") << true;
    QTest::newRow("untidy blanks") << QByteArray("  System>Quorvant \t Er: in use\r\n") << true;
    QTest::newRow("Er: further on") << QByteArray("System>Quorvant Ok: Er: none\n") << false;
    // The whole first word, "System>QuorvantEr:", is the address here, so the text begins at "x".
    QTest::newRow("Er: glued to the address") << QByteArray("System>QuorvantEr: x\n") << false;
    QTest::newRow("address alone") << QByteArray("System>Quorvant\n") << false;
    // A ">" after the first blank is part of the text, not an address.
    QTest::newRow("error that names a route") << QByteArray("Er: term1>Quorvant refused\n") << true;
    // "Welcome" has no ">" and is not skipped, so the text begins with it and the later "Er:" does
    // not count.
    QTest::newRow("words without an address") << QByteArray("Welcome Er: none\n") << false;
    QTest::newRow("empty line") << QByteArray("\n") << false;
}

void tst_StarsKeyExchange::refusal()
{
    QFETCH(QByteArray, verdict);
    QFETCH(bool, refused);
    QCOMPARE(StarsKeyExchange::Refusal(verdict), refused);
}

void tst_StarsKeyExchange::masked_data()
{
    // "KEY" stands for the key of the reply.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("the key repeated by the server")
        << QByteArray("System>Quorvant Er: Wrong key [Quorvant KEY]\n")
        << QByteArray("System>Quorvant Er: Wrong key [Quorvant ***]");
    QTest::newRow("every time it comes") << QByteArray("KEY,KEY\n") << QByteArray("***,***");
    // Only the closing line feed is dropped. The tab, the byte 1 and the carriage return become
    // readable text, so "\r\n" at the end leaves a written-out \r.
    QTest::newRow("control characters written out")
        << QByteArray("Ok:\tadmitted\x01\r\n") << QByteArray("Ok:\\tadmitted\\x01\\r");
    // The tab comes out as a backslash and a t right before the key, and the key must still be
    // found there.
    QTest::newRow("key next to a control character")
        << QByteArray("\tKEY\r\n") << QByteArray("\\t***\\r");
}

void tst_StarsKeyExchange::masked()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, shown);

    StarsKeyExchange exchange;
    QVERIFY(loadKeys(exchange));
    // Reply comes first because the key to mask is the one it picked: 1 % 3 = 1, so keys[1]. The
    // comparison also fixes the form of the reply: node name, blank, key, line feed.
    QCOMPARE(exchange.Reply("1\n"), "Quorvant " + keys[1].toLatin1() + '\n');
    QCOMPARE(exchange.Masked(line.replace("KEY", keys[1].toLatin1())), shown);
}

QTEST_GUILESS_MAIN(tst_StarsKeyExchange)
#include "tst_starskeyexchange.moc"
