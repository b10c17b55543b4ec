#include "aries/commandqueue.h"
#include "requestfixture.h"
#include "testsupport.h"

#include <QtTest>
#include <QEventLoop>
#include <QLineEdit>
#include <QTimer>

#include <chrono>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace {

// What a real controller takes over each command.
constexpr std::chrono::milliseconds kCommandTime = 3ms;

QByteArray AllAxes()
{
    QByteArray lines;
    for (int axis = 0; axis <= Axes::Highest; ++axis)
        lines += "AX_NAME_" + QByteArray::number(axis) + " A" + QByteArray::number(axis) + '\n';
    return lines;
}

// The local port and the peer's port of every TCP socket of this process, with its no-delay
// option.
struct OpenSocket
{
    quint16 local = 0;
    quint16 peer = 0;
    bool noDelay = false;
};

QList<OpenSocket> OpenSockets()
{
    QList<OpenSocket> sockets;
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
    for (const QString &name : fds) {
        const int fd = name.toInt();
        sockaddr_in local = {};
        sockaddr_in peer = {};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) != 0
            || local.sin_family != AF_INET)
            continue;
        size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) != 0)
            continue;
        int flag = 0;
        socklen_t flagSize = sizeof flag;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &flagSize) != 0)
            continue;
        sockets.append(OpenSocket{ntohs(local.sin_port), ntohs(peer.sin_port), flag != 0});
    }
    return sockets;
}

} // namespace

// The program with a controller that takes a few milliseconds over each command, one at a
// time, as a real one does: a stop is never held back behind reads, moves or a flood.
class tst_SlowController : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void typedMoveThenStop();
    void stopRightAfterMove();
    void stopBeforeSpeedTableReads();
    void floodThenStopFromAnotherNode();
    void queryAmongPollingAxes_data();
    void queryAmongPollingAxes();
    void positionsWhileAClientFloods();
    void noDelayOnBothSockets();

private:
    bool Start(const QByteArray &axisLines, RequestFixture::Link link, int axisCount);

    std::unique_ptr<RequestFixture> f;
};

void tst_SlowController::cleanup()
{
    f.reset();
}

bool tst_SlowController::Start(const QByteArray &axisLines, RequestFixture::Link link,
                               int axisCount)
{
    f = std::make_unique<RequestFixture>(axisLines, link);
    if (!f->ok)
        return false;
    f->sim.setLatency(kCommandTime);
    if (!f->WaitReady(axisCount))
        return false;
    f->commands.clear();
    f->answers.clear();
    f->received.clear();
    return true;
}

// A move typed on the command line is answered only when its motion ends; the stop and the
// query behind it go at once, and the controller is not taken for lost.
void tst_SlowController::typedMoveThenStop()
{
    StateLines state;
    QVERIFY(Start("AX_NAME_2 Theta\nAX_NAME_5 Phi\n", RequestFixture::Direct, 2));
    f->sim.setPosition(5, 42);
    auto *input = f->window->findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    input->setText(QStringLiteral("APS2/4/30000/0"));
    QTest::keyClick(input, Qt::Key_Return);
    QTRY_VERIFY(f->sim.isMoving(2));

    f->ignorePositions = true;
    f->received.clear();
    f->client->sendLine(QStringLiteral("term1>Quorvant StopEmergency\nterm1>Quorvant.Phi GetValue"));
    QVERIFY2(f->WaitFor(QStringLiteral("Quorvant>term1 @StopEmergency Ok:")),
             qPrintable(f->received.join(u'|')));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Phi>term1 @GetValue 42")));
    QVERIFY(!f->sim.isMoving(2));
    // The typed move ends at the stop, announced on its channel before the stop's answer.
    QCOMPARE(f->received.first(), QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0"));
    QVERIFY(StateLines::startingWith(QStringLiteral("Controller connection lost")).isEmpty());
}

// The stop follows the move at once: it does not wait for the first position read.
void tst_SlowController::stopRightAfterMove()
{
    QVERIFY(Start("AX_NAME_2 Theta\n", RequestFixture::Direct, 1));
    f->client->sendLine(QStringLiteral("term1>Quorvant.Theta SetValue 30000\n"
                                       "term1>Quorvant.Theta Stop"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.Theta>term1 @Stop Ok:")));
    QCOMPARE(f->commands.mid(0, 2), (QStringList{"APS2/4/30000/0", "STP2/0"}));
    // Stopped before it was polled even once, and announced idle before the stop's answer.
    const qsizetype idle = f->received.indexOf(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0"));
    QVERIFY(idle >= 0);
    QVERIFY(idle < f->received.indexOf(QStringLiteral("Quorvant.Theta>term1 @Stop Ok:")));
}

// After a reconnection the speed tables of every axis are read again, 396 commands for 33
// axes; a stop goes ahead of them.
void tst_SlowController::stopBeforeSpeedTableReads()
{
    QVERIFY(Start(AllAxes(), RequestFixture::Direct, Axes::Count));
    const quint16 port = f->sim.serverPort();
    f->sim.close();
    QVERIFY(f->sim.listen(QHostAddress::LocalHost, port));

    // The stop is sent as the first read of the new connection arrives.
    QObject context;
    bool sent = false;
    connect(&f->sim, &AriesSim::commandReceived, &context, [&](const QString &command) {
        if (!sent && command.startsWith(QLatin1String("RTB"))) {
            sent = true;
            f->client->sendLine(QStringLiteral("term1>Quorvant Stop"));
        }
    });
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant>term1 @Stop Ok:"), 10000));
    const qsizetype firstRead = f->commands.indexOf(QRegularExpression(QStringLiteral("RTB.*")));
    const qsizetype stop = f->commands.indexOf(QStringLiteral("STP0/0"));
    QVERIFY(firstRead >= 0);
    // Behind the read under way when it came, and perhaps the next, but not the rest.
    QVERIFY2(stop > firstRead && stop <= firstRead + 3,
             qPrintable(f->commands.mid(firstRead, 6).join(u' ')));
    // The reads go on afterwards, all of them.
    QTRY_COMPARE_WITH_TIMEOUT(f->commands.filter(QRegularExpression(QStringLiteral("^RTB"))).size(),
                              12 * Axes::Count, 10000);
}

// A flood of queries from one node fills the queue up to its bound, and the rest are refused at
// once; a stop from another node goes ahead of the queries that wait, and of the answer that
// the one under way still owes.
void tst_SlowController::floodThenStopFromAnotherNode()
{
    QVERIFY(Start("AX_NAME_2 Theta\n", RequestFixture::ThroughRelay, 1));
    f->sim.setPosition(2, 7);
    f->ignorePositions = true;
    // The controller's answers are held: the first query waits for its answer, the rest queue.
    f->relay.hold(true);
    constexpr int kQueries = 1000;
    QStringList flood;
    for (int i = 0; i < kQueries; ++i)
        flood << QStringLiteral("term1>Quorvant.Theta GetValue");
    f->client->sendLine(flood.join(u'\n'));
    // Refused at once beyond the bound; while the flood is read, a query whose answer is missing
    // lets the next one go after its grace, which may make room for a few more.
    const int mostRefused = kQueries - 1 - CommandQueue::MaxWaiting;
    const QString queueFull = QStringLiteral("Quorvant.Theta>term1 @GetValue Er: queue full");
    QTRY_VERIFY_WITH_TIMEOUT(f->received.count(queueFull) >= mostRefused - 4, 10000);
    QVERIFY(f->received.count(queueFull) <= mostRefused);

    StarsLineClient other(QStringLiteral("term2"), f->keys);
    QStringList otherReceived;
    connect(&other, &StarsLineClient::lineReceived, &other,
            [&](const QString &line) { otherReceived << line; });
    other.connectToServer(QStringLiteral("127.0.0.1"), f->server.serverPort());
    QTRY_VERIFY(other.isAdmitted());
    other.sendLine(QStringLiteral("term2>Quorvant StopEmergency"));
    // Written at once, although the query under way has no answer yet: the controller takes it
    // as its next command.
    QTRY_VERIFY(f->relay.passed.contains("STP0/1"));

    f->relay.hold(false);
    QTRY_COMPARE(otherReceived, QStringList{"Quorvant>term2 @StopEmergency Ok:"});
    // Every query answered once, refused or with the position; refusals may still have come
    // while the flood was read.
    QTRY_COMPARE_WITH_TIMEOUT(f->received.size(), kQueries, 10000);
    const qsizetype refused = f->received.count(queueFull);
    QVERIFY(refused >= mostRefused - 4 && refused <= mostRefused);
    QCOMPARE(f->received.count(QStringLiteral("Quorvant.Theta>term1 @GetValue 7")),
             kQueries - refused);
}

void tst_SlowController::queryAmongPollingAxes_data()
{
    QTest::addColumn<bool>("reconnected");
    QTest::newRow("every axis moving and polled") << false;
    QTest::newRow("right after a reconnection, the speed tables still to be read") << true;
}

// A client's query does not wait behind the link's own reads: it is answered within a few
// commands of the controller, whatever the polls and the table reads have queued.
void tst_SlowController::queryAmongPollingAxes()
{
    QFETCH(bool, reconnected);
    QVERIFY(Start(AllAxes(), RequestFixture::Direct, Axes::Count));
    f->ignorePositions = true;
    if (reconnected) {
        const quint16 port = f->sim.serverPort();
        f->sim.close();
        QVERIFY(f->sim.listen(QHostAddress::LocalHost, port));
        QTRY_VERIFY_WITH_TIMEOUT(!f->commands.filter(QStringLiteral("RTB")).isEmpty(), 5000);
    } else {
        // Every axis but the one asked for moves and is polled.
        QStringList moves;
        for (int axis = 0; axis <= Axes::Highest; ++axis)
            if (axis != 17)
                moves << QStringLiteral("term1>Quorvant.A%1 SetValue 1000000").arg(axis);
        f->client->sendLine(moves.join(u'\n'));
        QTRY_VERIFY_WITH_TIMEOUT(f->commands.filter(QStringLiteral("RDP")).size() > 2 * Axes::Count,
                                 10000);
    }
    f->sim.setPosition(17, 4242);
    f->received.clear();
    const qsizetype sentAt = f->commands.size();
    f->client->sendLine(QStringLiteral("term1>Quorvant.A17 GetValue"));
    QVERIFY(f->WaitFor(QStringLiteral("Quorvant.A17>term1 @GetValue 4242")));
    // The command under way, perhaps one read of the link's own, then the query (or the poll of
    // its axis that it rode on); a little more for the way through the Stars server.
    QVERIFY2(f->commands.size() - sentAt <= 5, qPrintable(f->commands.mid(sentAt).join(u' ')));
}

// A client that asks without pause takes only part of the controller: the polls keep theirs,
// so every moving axis still publishes its positions.
void tst_SlowController::positionsWhileAClientFloods()
{
    QVERIFY(Start(AllAxes(), RequestFixture::Direct, Axes::Count));
    QStringList moves;
    for (int axis = 0; axis <= Axes::Highest; ++axis)
        moves << QStringLiteral("term1>Quorvant.A%1 SetValue 1000000").arg(axis);
    f->client->sendLine(moves.join(u'\n'));
    QTRY_VERIFY_WITH_TIMEOUT(f->received.filter(QStringLiteral("_ChangedValue")).size() > Axes::Count,
                             10000);

    StarsLineClient flooder(QStringLiteral("term2"), f->keys);
    flooder.connectToServer(QStringLiteral("127.0.0.1"), f->server.serverPort());
    QTRY_VERIFY(flooder.isAdmitted());
    int asked = 0;
    QTimer ask;
    connect(&ask, &QTimer::timeout, &flooder, [&] {
        // More than the controller can take: the queue stays full.
        QStringList queries;
        for (int i = 0; i < 4; ++i, ++asked)
            queries << QStringLiteral("term2>Quorvant.A%1 GetValue").arg(asked % Axes::Count);
        flooder.sendLine(queries.join(u'\n'));
    });
    // Measured against the flooder's own answers, not the clock: the polls of moving axes go
    // with the client's queries of their axes or take turns with the others, so about as many
    // positions come as queries are answered.
    constexpr int kAnswers = 300;
    int answered = 0;
    // A real event loop: the peers live in this process and must not wait for its sleeps.
    QEventLoop window;
    connect(&flooder, &StarsLineClient::lineReceived, &window, [&](const QString &line) {
        if (line.contains(QLatin1String("@GetValue")) && !line.contains(QLatin1String("Er:"))
            && ++answered == kAnswers)
            window.quit();
    });
    QTimer::singleShot(30000, &window, &QEventLoop::quit);
    ask.start(5);
    f->received.clear();
    window.exec();
    ask.stop();
    QCOMPARE(answered, kAnswers);
    const qsizetype all = f->received.filter(QStringLiteral("_ChangedValue")).size();
    QVERIFY2(all >= kAnswers / 2,
             qPrintable(QStringLiteral("%1 position events for %2 answers").arg(all).arg(kAnswers)));
    for (int axis = 0; axis <= Axes::Highest; ++axis) {
        const qsizetype events =
            f->received.filter(QStringLiteral("Quorvant.A%1>System _ChangedValue ").arg(axis)).size();
        QVERIFY2(events >= 3, qPrintable(QStringLiteral("axis %1: %2 position events").arg(axis).arg(events)));
    }
}

void tst_SlowController::noDelayOnBothSockets()
{
    QVERIFY(Start("AX_NAME_2 Theta\n", RequestFixture::Direct, 1));
    const quint16 simPort = f->sim.serverPort();
    const quint16 starsPort = f->server.serverPort();
    // The window's two sockets are the ones that lead to the controller and to the server;
    // the test's own client leads to the server too, and is left out by its port.
    auto *clientSocket = f->client->findChild<QTcpSocket *>();
    QVERIFY(clientSocket);
    const quint16 clientPort = clientSocket->localPort();
    int checked = 0;
    for (const OpenSocket &socket : OpenSockets()) {
        if (socket.local == simPort || socket.local == starsPort || socket.local == clientPort)
            continue;
        if (socket.peer == simPort || socket.peer == starsPort) {
            QVERIFY2(socket.noDelay, qPrintable(QStringLiteral("socket to port %1").arg(socket.peer)));
            ++checked;
        }
    }
    QCOMPARE(checked, 2);
}

QTEST_MAIN(tst_SlowController)
#include "tst_slowcontroller.moc"
