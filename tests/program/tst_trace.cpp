#include "ariessim.h"
#include "starslineclient.h"
#include "starsserver.h"
#include "testsupport.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <optional>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// TRACE in ARIES.cfg: the real quorvant between the controller simulator and the Stars
// stand-in, with a client that asks for a position and moves an axis, and what the program
// writes to standard error.
class tst_Trace : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void followsTheSetting_data();
    void followsTheSetting();
    void stopWhileStandardErrorStalls();

private:
    std::optional<CurrentFolder> folder;
};

namespace {

// A trace line: time of day to the millisecond, link, direction, the line.
const QRegularExpression traceLine(
    QStringLiteral("^(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d\\d\\d) (stars|aries) ([<>]) (.*)$"));

// The key file and an ARIES.cfg for sim and server in the current folder, with more lines.
bool writeFolder(const QStringList &keys, const AriesSim &sim, const StarsServer &server,
                 const QByteArray &more)
{
    QFile cfg(QStringLiteral("ARIES.cfg"));
    if (!writeKeyFile(QStringLiteral("Quorvant.key"), keys) || !cfg.open(QIODevice::WriteOnly))
        return false;
    cfg.write("ARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\n");
    cfg.write("ARIES_PORT " + QByteArray::number(sim.serverPort()) + '\n');
    cfg.write("STARS_PORT " + QByteArray::number(server.serverPort()) + '\n');
    return cfg.write(more) == more.size();
}

} // namespace

void tst_Trace::init()
{
    folder.emplace();
    QVERIFY(folder->isValid());
}

void tst_Trace::cleanup()
{
    folder.reset();
}

void tst_Trace::followsTheSetting_data()
{
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<bool>("on");

    QTest::newRow("absent") << QByteArray() << false;
    QTest::newRow("off") << QByteArray("TRACE off\n") << false;
    QTest::newRow("0") << QByteArray("TRACE 0\n") << false;
    QTest::newRow("empty value") << QByteArray("TRACE #\n") << false;
    QTest::newRow("on") << QByteArray("TRACE on\n") << true;
    QTest::newRow("1") << QByteArray("TRACE 1\n") << true;
    QTest::newRow("Yes, key and value in other cases") << QByteArray("trace Yes\n") << true;
}

void tst_Trace::followsTheSetting()
{
    QFETCH(QByteArray, setting);
    QFETCH(bool, on);

    const QStringList keys = randomKeys(3);
    AriesSim sim;
    StarsServer server(keys);
    QVERIFY(sim.listen());
    QVERIFY(server.listen());
    QVERIFY(writeFolder(keys, sim, server, "AX_NAME_2 Theta\n" + setting));

    QSignalSpy commands(&sim, &AriesSim::commandReceived);
    QSignalSpy answers(&sim, &AriesSim::answerSent);
    QSignalSpy admitted(&server, &StarsServer::nodeAdmitted);
    QProcess process;
    QVERIFY(startProgram(process, QStringLiteral(QUORVANT_EXE), folder->path()));
    QVERIFY(admitted.wait(10000));

    sim.setPosition(2, 740);
    StarsLineClient term1(QStringLiteral("term1"), keys);
    QStringList received;
    connect(&term1, &StarsLineClient::lineReceived, this,
            [&received](const QString &line) { received << line; });
    term1.sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
    term1.sendLine(QStringLiteral("term1>Quorvant.Theta SetValue 760"));
    term1.connectToServer(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(received.contains(QStringLiteral("Quorvant.Theta>System _ChangedIsBusy 0")),
                             10000);
    // The move's last position read is answered after its end.
    QTRY_COMPARE(answers.count(), commands.count());
    QTRY_VERIFY(received.contains(QStringLiteral("Quorvant.Theta>System _ChangedValue 760")));
    process.kill();
    QVERIFY(process.waitForFinished(5000));
    const QString output = QString::fromUtf8(process.readAllStandardError());
    for (const QString &key : keys)
        QVERIFY2(!output.contains(key), "a key was written out");

    QStringList stars;
    QStringList aries;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = traceLine.match(line);
        if (!match.hasMatch())
            continue;
        QVERIFY2(match.captured(1).toInt() < 24 && match.captured(2).toInt() < 60
                     && match.captured(3).toInt() < 60,
                 qPrintable(line));
        (match.captured(5) == QLatin1String("stars") ? stars : aries)
            << match.captured(6) + QLatin1Char(' ') + match.captured(7);
    }
    if (!on) {
        QCOMPARE(stars, QStringList());
        QCOMPARE(aries, QStringList());
        return;
    }

    // Every frame the controller got and every line it sent, in order, without framing; its
    // tabs shown as \t.
    QStringList controller;
    for (int i = 0; i < commands.count(); ++i)
        controller << "> " + commands.at(i).at(0).toString();
    QStringList fromController;
    for (int i = 0; i < answers.count(); ++i)
        fromController << "< " + answers.at(i).at(0).toString().replace(QLatin1Char('\t'), QLatin1String("\\t"));
    QStringList written;
    QStringList read;
    for (const QString &line : std::as_const(aries))
        (line.startsWith(QLatin1Char('>')) ? written : read) << line;
    QCOMPARE(written, controller);
    QCOMPARE(read, fromController);
    QVERIFY(written.contains(QStringLiteral("> RDP2")));
    QVERIFY(written.contains(QStringLiteral("> APS2/4/760/0")));

    // The key exchange, the key masked; then the client's requests and what the program said.
    QVERIFY2(stars.size() >= 3, qPrintable(output));
    QVERIFY2(QRegularExpression(QStringLiteral("^< \\d+$")).match(stars.at(0)).hasMatch(),
             qPrintable(stars.at(0)));
    QCOMPARE(stars.at(1), QStringLiteral("> Quorvant ***"));
    QCOMPARE(stars.at(2), QStringLiteral("< System>Quorvant Ok: admitted"));
    const QStringList exchange = stars.mid(3);
    QStringList expected = {"< term1>Quorvant.Theta GetValue",
                            "< term1>Quorvant.Theta SetValue 760"};
    for (const QString &line : std::as_const(received))
        expected << "> " + line;
    QStringList sorted = exchange;
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(sorted, expected);
    QVERIFY(exchange.indexOf(QStringLiteral("< term1>Quorvant.Theta GetValue"))
            < exchange.indexOf(QStringLiteral("> Quorvant.Theta>term1 @GetValue 740")));
}

// Standard error is a pipe that nobody reads, as a stalled journal would be: once it is full the
// trace waits in memory, and beyond its bound is dropped, but a stop still reaches the
// controller and is answered. When the reader comes back it learns how much it missed.
void tst_Trace::stopWhileStandardErrorStalls()
{
    const QStringList keys = randomKeys(3);
    AriesSim sim;
    StarsServer server(keys);
    QVERIFY(sim.listen());
    QVERIFY(server.listen());
    QByteArray axes = "TRACE on\n";
    for (int axis = 0; axis < AriesSim::AxisCount; ++axis)
        axes += "AX_NAME_" + QByteArray::number(axis) + " A" + QByteArray::number(axis) + '\n';
    QVERIFY(writeFolder(keys, sim, server, axes));

    int stderrPipe[2] = {-1, -1};
    QVERIFY(::pipe2(stderrPipe, O_CLOEXEC) == 0);
    ::fcntl(stderrPipe[0], F_SETFL, O_NONBLOCK);
    const auto closePipe = qScopeGuard([&] {
        for (const int fd : stderrPipe)
            if (fd >= 0)
                ::close(fd);
    });
    QSignalSpy admitted(&server, &StarsServer::nodeAdmitted);
    QSignalSpy commands(&sim, &AriesSim::commandReceived);
    QProcess process;
    process.setChildProcessModifier([fd = stderrPipe[1]] { ::dup2(fd, STDERR_FILENO); });
    QVERIFY(startProgram(process, QStringLiteral(QUORVANT_EXE), folder->path()));
    ::close(stderrPipe[1]);
    stderrPipe[1] = -1;
    QVERIFY(admitted.wait(10000));

    StarsLineClient term1(QStringLiteral("term1"), keys);
    QStringList received;
    connect(&term1, &StarsLineClient::lineReceived, this,
            [&received](const QString &line) { received << line; });
    term1.connectToServer(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_VERIFY(term1.isAdmitted());
    QStringList moves;
    for (int axis = 0; axis < AriesSim::AxisCount; ++axis)
        moves << QStringLiteral("term1>Quorvant.A%1 SetValue 10000000").arg(axis);
    term1.sendLine(moves.join(u'\n'));

    // The pipe is full: nobody has read a byte of what the moving axes' polls traced.
    const auto waiting = [&] {
        int bytes = 0;
        return ::ioctl(stderrPipe[0], FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    const int capacity = ::fcntl(stderrPipe[0], F_GETPIPE_SZ);
    QVERIFY(capacity > 0);
    QTRY_VERIFY_WITH_TIMEOUT(waiting() > capacity - 1024, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(received.filter(QStringLiteral("_ChangedValue")).size() > 200, 10000);

    term1.sendLine(QStringLiteral("term1>Quorvant StopEmergency"));
    QTRY_VERIFY_WITH_TIMEOUT(received.contains(QStringLiteral("Quorvant>term1 @StopEmergency Ok:")),
                             10000);
    QVERIFY(std::any_of(commands.cbegin(), commands.cend(), [](const QList<QVariant> &c) {
        return c.at(0).toString() == QLatin1String("STP0/1");
    }));
    for (int axis = 0; axis < AriesSim::AxisCount; ++axis)
        QVERIFY(!sim.isMoving(axis));

    QByteArray read;
    const auto readAll = [&] {
        char buffer[65536];
        ssize_t got;
        while ((got = ::read(stderrPipe[0], buffer, sizeof buffer)) > 0)
            read.append(buffer, got);
        return read.contains(" log lines dropped\n");
    };
    // What waited comes out in order; beyond the bound a notice says what was dropped.
    QTRY_VERIFY_WITH_TIMEOUT(readAll() || read.contains(" aries > STP0/1\n"), 10000);
    process.kill();
    QVERIFY(process.waitForFinished(5000));
}

QTEST_GUILESS_MAIN(tst_Trace)
#include "tst_trace.moc"
