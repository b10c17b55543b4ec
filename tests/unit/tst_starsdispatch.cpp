#include "requestwords.h"
#include "stars/stars.h"
#include "stars/starsdispatch.h"

#include <QtTest>

#include <iterator>

// Where each line from the Stars server goes, on plain lines: the Ask signal of its word, an
// error answer to its sender, or only the log; and which rule wins where several apply.
class tst_StarsDispatch : public QObject
{
    Q_OBJECT

private slots:
    void route_data();
    void route();
    void overlong_data();
    void overlong();
};

namespace {

constexpr int noSignal = -1;

int SignalIndex(StarsDispatch::RequestSignal signal)
{
    const qsizetype index = requestSignals().indexOf(signal);
    return index < 0 ? noSignal : int(index);
}

} // namespace

void tst_StarsDispatch::route_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("signalIndex");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("record"); // empty: nothing is logged
    QTest::addColumn<QString>("sender");

    int kind = 0;
    for (const char *word : requestWords) {
        // The three speed settings share the last signal.
        QTest::addRow("%s", word) << QStringLiteral("term1>Quorvant.X1 %1 200").arg(QLatin1String(word))
                                  << signalIndexOf(kind) << false << QString()
                                  << "term1";
        ++kind;
    }
    QTest::newRow("request to the node itself")
        << "term2.ui>Quorvant Stop" << SignalIndex(&Stars::AskStop) << false << QString()
        << "term2.ui";
    // The server passes on only what is meant for this node; the node does not check again.
    QTest::newRow("request to another node")
        << "term1>other.X1 GetValue" << SignalIndex(&Stars::AskGetValue) << false << QString()
        << "term1";

    const auto unrecognized = [](const char *line) {
        return QStringLiteral("Receive an unrecognized message from Stars [%1]").arg(QLatin1String(line));
    };
    QTest::newRow("word not in the table") << "term1>Quorvant.X1 Home" << noSignal << true
                                           << QString() << "term1";
    QTest::newRow("word in another case") << "term1>Quorvant.X1 getvalue" << noSignal << true
                                          << QString() << "term1";
    QTest::newRow("line without a sender")
        << "hello there" << noSignal << true << unrecognized("hello there") << "";
    QTest::newRow("empty line") << "" << noSignal << true << unrecognized("") << "";
    QTest::newRow("sender and receiver without a word")
        << "term1>Quorvant" << noSignal << true << unrecognized("term1>Quorvant") << "term1";

    // Answering answers and errors lets two nodes answer each other without end.
    QTest::newRow("answer of another node") << "term2.ui>Quorvant @GetValue 5" << noSignal << false
                                            << unrecognized("term2.ui>Quorvant @GetValue 5")
                                            << "term2.ui";
    QTest::newRow("error of another node")
        << "Bridge2>Quorvant.Theta Er: Undefined Command" << noSignal << false
        << unrecognized("Bridge2>Quorvant.Theta Er: Undefined Command") << "Bridge2";
    QTest::newRow("answer to System is an answer")
        << "term2>System @Stop Ok:" << noSignal << false << unrecognized("term2>System @Stop Ok:")
        << "term2";
    QTest::newRow("event") << "Bridge1.Theta>System _ChangedIsBusy 1" << noSignal << false
                           << "Receive an event from Stars [Bridge1.Theta>System _ChangedIsBusy 1]"
                           << "Bridge1.Theta";
    QTest::newRow("event to this node") << "term2>Quorvant _ChangedValue 5" << noSignal << false
                                        << "Receive an event from Stars [term2>Quorvant _ChangedValue 5]"
                                        << "term2";

    // Lines to System reach every node, but they are meant for the server.
    const auto toSystem = [](const char *line) {
        return QStringLiteral("Ignore a request to System from Stars [%1]").arg(QLatin1String(line));
    };
    QTest::newRow("request to System") << "term2>System Stop" << noSignal << false
                                       << toSystem("term2>System Stop") << "term2";
    QTest::newRow("request to a channel of System")
        << "term1>System.X1 SetValue 600" << noSignal << false
        << toSystem("term1>System.X1 SetValue 600") << "term1";
    QTest::newRow("unknown word to System is not answered")
        << "term1>System Hello" << noSignal << false << toSystem("term1>System Hello") << "term1";
    QTest::newRow("a node named like System is another node")
        << "term1>Systems.X1 Stop" << SignalIndex(&Stars::AskStop) << false << QString() << "term1";
}

void tst_StarsDispatch::route()
{
    QFETCH(QString, line);
    QFETCH(int, signalIndex);
    QFETCH(bool, refused);
    QFETCH(QString, record);
    QFETCH(QString, sender);

    SMsg msg;
    const StarsDispatch route = StarsDispatch::Of(msg, line);
    QCOMPARE(SignalIndex(route.request), signalIndex);
    QCOMPARE(route.refused, refused);
    QCOMPARE(StarsDispatch::Record(route.note, line), record);
    // The error answer goes to the sender, and a handler gets the parsed line.
    QCOMPARE(msg.sender, sender);
}

void tst_StarsDispatch::overlong_data()
{
    QTest::addColumn<QString>("head"); // the start of the line that was read
    QTest::addColumn<QString>("sender");

    QTest::newRow("request") << "term1>Quorvant.Theta SetValue 1234" << "term1";
    QTest::newRow("answer") << "term2>Quorvant @GetValue 12" << "term2";
    QTest::newRow("no sender") << QString(3999, QLatin1Char('y')) << "";
}

// Whatever its start says, nothing of an over-long line is served: its sender is told.
void tst_StarsDispatch::overlong()
{
    QFETCH(QString, head);
    QFETCH(QString, sender);

    SMsg msg;
    const StarsDispatch route = StarsDispatch::OfOverlong(msg, head);
    QVERIFY(!route.request);
    QVERIFY(route.refused);
    QCOMPARE(msg.sender, sender);
    QCOMPARE(StarsDispatch::Record(route.note, head),
             QStringLiteral("Receive an over-long message from Stars [%1]").arg(head));
}

QTEST_GUILESS_MAIN(tst_StarsDispatch)
#include "tst_starsdispatch.moc"
