#include "stars/starsoutput.h"
#include "testsupport.h"

#include <QIODevice>
#include <QtTest>

#include <optional>

using namespace std::chrono_literals;

// The bounded output on a connection whose output the test lets go by hand: lines held back
// beyond the bound, positions superseded while held, reading paused and resumed, and the
// time-out on what the server acknowledges, at times the test gives.
class tst_StarsOutput : public QObject
{
    Q_OBJECT

private slots:
    void held_data();
    void held();
    void releasedAtHalf_data();
    void releasedAtHalf();
    void lostWithTheConnection();
    void progress_data();
    void progress();
};

namespace {

// A connection whose output waits until Take lets it go: every byte written counts as waiting
// for the server until then.
class Connection : public QIODevice
{
public:
    Connection() { open(QIODevice::WriteOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }
    qint64 bytesToWrite() const override { return waiting; }
    void Take(qint64 size)
    {
        size = std::min(size, waiting);
        waiting -= size;
        emit bytesWritten(size);
    }

    QByteArray written;
    qint64 waiting = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        written.append(data, size);
        waiting += size;
        return size;
    }
};

// One line for StarsOutput::Write, written as "source|position|text" in the tables; a source
// "-" stands for a line that is no node's.
struct Line
{
    explicit Line(const QByteArray &row)
    {
        const QList<QByteArray> parts = row.split('|');
        source = parts.value(0) == "-" ? QString() : QString::fromLatin1(parts.value(0));
        position = parts.value(1) == "p";
        text = parts.value(2) + '\n';
    }
    QString source;
    bool position = false;
    QByteArray text;
};

// Fills the connection to the bound, so that what comes next is held.
void Fill(StarsOutput &output, Connection &connection)
{
    output.Write(QByteArray(StarsOutput::MaxPending - 1, 'f') + '\n', QStringLiteral("Quorvant"),
                 false);
    connection.written.clear();
}

} // namespace

void tst_StarsOutput::held_data()
{
    QTest::addColumn<QList<QByteArray>>("lines");   // written while the connection is full
    QTest::addColumn<QList<QByteArray>>("expected"); // what the server gets once it takes them

    QTest::newRow("lines keep their order")
        << QList<QByteArray>{"Quorvant.X1|a|@GetValue 1", "Quorvant.X2|e|_ChangedIsBusy 1",
                             "-|m|term1 @Stop Er:"}
        << QList<QByteArray>{"@GetValue 1", "_ChangedIsBusy 1", "term1 @Stop Er:"};
    QTest::newRow("a newer position replaces the held one of its source")
        << QList<QByteArray>{"Quorvant.X1|p|_ChangedValue 1", "Quorvant.X1|p|_ChangedValue 2",
                             "Quorvant.X1|p|_ChangedValue 3"}
        << QList<QByteArray>{"_ChangedValue 3"};
    QTest::newRow("in the place of the first")
        << QList<QByteArray>{"Quorvant.X1|p|_ChangedValue 1", "Quorvant.X2|p|_ChangedValue 7",
                             "Quorvant.X1|p|_ChangedValue 2"}
        << QList<QByteArray>{"_ChangedValue 2", "_ChangedValue 7"};
    QTest::newRow("a line of another source leaves the position replaceable")
        << QList<QByteArray>{"Quorvant.X1|p|_ChangedValue 1", "Quorvant.X2|a|@GetValue 5",
                             "Quorvant.X1|p|_ChangedValue 2"}
        << QList<QByteArray>{"_ChangedValue 2", "@GetValue 5"};
    // The end of a move must not come before a position of the move.
    QTest::newRow("a later line of the source keeps the position")
        << QList<QByteArray>{"Quorvant.X1|p|_ChangedValue 1", "Quorvant.X1|e|_ChangedIsBusy 0",
                             "Quorvant.X1|p|_ChangedValue 2"}
        << QList<QByteArray>{"_ChangedValue 1", "_ChangedIsBusy 0", "_ChangedValue 2"};
    QTest::newRow("a line that is no node's keeps every position")
        << QList<QByteArray>{"Quorvant.X1|p|_ChangedValue 1", "Quorvant.X2|p|_ChangedValue 1",
                             "-|m|term1 @GetValue Er:", "Quorvant.X1|p|_ChangedValue 2",
                             "Quorvant.X2|p|_ChangedValue 2"}
        << QList<QByteArray>{"_ChangedValue 1", "_ChangedValue 1", "term1 @GetValue Er:",
                             "_ChangedValue 2", "_ChangedValue 2"};
    QTest::newRow("other events are never replaced")
        << QList<QByteArray>{"Quorvant.X1|e|_ChangedIsBusy 1", "Quorvant.X1|e|_ChangedIsBusy 1"}
        << QList<QByteArray>{"_ChangedIsBusy 1", "_ChangedIsBusy 1"};
}

void tst_StarsOutput::held()
{
    QFETCH(QList<QByteArray>, lines);
    QFETCH(QList<QByteArray>, expected);

    StarsOutput output;
    Connection connection;
    output.Attach(&connection);
    Fill(output, connection);
    for (const QByteArray &row : std::as_const(lines)) {
        const Line line(row);
        output.Write(line.text, line.source, line.position);
    }
    QCOMPARE(connection.written, QByteArray());

    connection.Take(connection.waiting);
    QList<QByteArray> received = connection.written.split('\n');
    QCOMPARE(received.takeLast(), QByteArray());
    QCOMPARE(received, expected);
}

void tst_StarsOutput::releasedAtHalf_data()
{
    QTest::addColumn<qint64>("left"); // bytes still waiting after the server took some
    QTest::addColumn<bool>("released");
    QTest::addColumn<bool>("reading");

    QTest::newRow("at the bound") << StarsOutput::MaxPending << false << false;
    QTest::newRow("one byte over half") << StarsOutput::MaxPending / 2 + 1 << false << false;
    // The released line itself waits now, over half.
    QTest::newRow("half") << StarsOutput::MaxPending / 2 << true << false;
    QTest::newRow("a quarter") << StarsOutput::MaxPending / 4 << true << true;
}

// Held lines go, and requests are read again, only once the server has taken more than half:
// otherwise every answer would be held and released in turn.
void tst_StarsOutput::releasedAtHalf()
{
    QFETCH(qint64, left);
    QFETCH(bool, released);
    QFETCH(bool, reading);

    StarsOutput output;
    Connection connection;
    QSignalSpy room(&output, &StarsOutput::Room);
    output.Attach(&connection);
    QVERIFY(output.TakesMore());
    Fill(output, connection);
    QVERIFY(!output.TakesMore());
    const QByteArray answer = "Quorvant.X1>term1 @GetValue 5\n";
    output.Write(answer, QStringLiteral("Quorvant.X1"), false);

    connection.Take(connection.waiting - left);
    QCOMPARE(connection.written, released ? answer : QByteArray());
    QCOMPARE(room.size(), reading ? 1 : 0);
    QCOMPARE(output.TakesMore(), reading);
}

// Lines that have not gone when the connection is lost are not sent on the next one.
void tst_StarsOutput::lostWithTheConnection()
{
    StarsOutput output;
    Connection first;
    output.Attach(&first);
    Fill(output, first);
    output.Write("Quorvant.X1>System _ChangedValue 5\n", QStringLiteral("Quorvant.X1"), true);
    output.Detach();
    first.Take(first.waiting);
    QCOMPARE(first.written, QByteArray());

    Connection second;
    output.Attach(&second);
    QVERIFY(output.TakesMore());
    output.Write("Quorvant.X1>System _ChangedValue 6\n", QStringLiteral("Quorvant.X1"), true);
    QCOMPARE(second.written, QByteArray("Quorvant.X1>System _ChangedValue 6\n"));
}

void tst_StarsOutput::progress_data()
{
    // Steps: "write N" (N bytes of output), "take N" (the server acknowledges N bytes),
    // "check T" (the check at T ms). The time-out is 1000 ms.
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("stalledAt"); // index of the step that gives up; -1: none

    QTest::newRow("nothing acknowledged for the time-out")
        << QStringList{"write 100", "check 0", "check 999", "check 1000"} << 3;
    QTest::newRow("the first check starts the wait")
        << QStringList{"write 100", "check 5000", "check 5999", "check 6000"} << 3;
    QTest::newRow("a little acknowledged within every time-out")
        << QStringList{"write 100", "check 0",    "take 1",    "check 900", "take 1",
                       "check 1800", "take 1",    "check 2700", "check 3699"}
        << -1;
    QTest::newRow("the wait runs from the last acknowledgement")
        << QStringList{"write 100", "check 0", "take 1", "check 900", "check 1899", "check 1900"}
        << 5;
    QTest::newRow("new output does not begin the wait again")
        << QStringList{"write 100", "check 0", "write 100", "check 500", "write 100", "check 1000"}
        << 5;
    QTest::newRow("all acknowledged ends the wait")
        << QStringList{"write 100", "check 0", "take 100", "check 999", "check 5000"} << -1;
    QTest::newRow("output after that is waited for afresh")
        << QStringList{"write 100", "check 0", "take 100", "check 500", "write 10", "check 3000",
                       "check 3999", "check 4000"}
        << 7;
}

void tst_StarsOutput::progress()
{
    QFETCH(QStringList, steps);
    QFETCH(int, stalledAt);

    std::optional<DebugLines> debugOutput;
    debugOutput.emplace();
    StarsOutput output;
    output.SetTimeout(1s);
    Connection connection;
    output.Attach(&connection);
    QSignalSpy stalled(&output, &StarsOutput::Stalled);
    int stalledStep = -1;
    for (int i = 0; i < steps.size(); ++i) {
        const QStringList words = steps[i].split(QLatin1Char(' '));
        const int number = words.value(1).toInt();
        if (words[0] == QLatin1String("write"))
            output.Write(QByteArray(number - 1, 'w') + '\n', QStringLiteral("Quorvant.X1"), false);
        else if (words[0] == QLatin1String("take"))
            connection.Take(number);
        else
            output.CheckProgress(std::chrono::milliseconds(number));
        if (stalled.size() == 1 && stalledStep < 0)
            stalledStep = i;
    }
    QCOMPARE(stalledStep, stalledAt);
    QCOMPARE(stalled.size(), stalledAt < 0 ? 0 : 1);
    QCOMPARE(DebugLines::lines,
             stalledAt < 0 ? QStringList()
                           : QStringList{"Stars server takes no output for 1 s: connection closed"});
    QCOMPARE(DebugLines::types,
             stalledAt < 0 ? QList<QtMsgType>() : QList<QtMsgType>{QtWarningMsg});
}

QTEST_GUILESS_MAIN(tst_StarsOutput)
#include "tst_starsoutput.moc"
