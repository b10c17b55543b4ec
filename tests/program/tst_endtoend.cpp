#include "ariessim.h"
#include "starslineclient.h"
#include "starsserver.h"
#include "testsupport.h"

#include <QProcess>
#include <QtTest>

#include <memory>

// The real quorvant executable, started in a folder of its own: what it does without a key,
// how it joins the Stars server stand-in and answers there, and two of them as bridges of two
// controllers on one server.
class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void exitWithoutKey_data();
    void exitWithoutKey();
    void joinsAndAnswersUndefinedCommand();
    void twoBridgesOnOneServer();

private:
    void writeFile(const QString &name, const QByteArray &content);
    void startQuorvant();

    QTemporaryDir *dir = nullptr;
    QProcess *process = nullptr;
};

void tst_EndToEnd::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    process = new QProcess;
}

void tst_EndToEnd::cleanup()
{
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(5000);
    }
    delete process;
    process = nullptr;
    delete dir;
    dir = nullptr;
}

void tst_EndToEnd::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(dir->filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

void tst_EndToEnd::startQuorvant()
{
    QVERIFY(startProgram(*process, QStringLiteral(QUORVANT_EXE), dir->path()));
}

void tst_EndToEnd::exitWithoutKey_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QByteArray>("keyFile"); // null: no Quorvant.key in the folder
    QTest::addColumn<bool>("needsEmptyBuiltIn");
    QTest::addColumn<QStringList>("debugLines");

    QTest::newRow("no key file")
        << QByteArray("STARS_IP 127.0.0.1\n") << QByteArray() << true
        << QStringList{"Cannot open [Quorvant.key]",
                       "Cannot open both [Quorvant.key] and [:Quorvant.key]"};
    QTest::newRow("key file without a key")
        << QByteArray("STARS_IP 127.0.0.1\n") << QByteArray(" \n\n") << true
        << QStringList{"Key file [Quorvant.key] holds no key",
                       "Cannot open both [Quorvant.key] and [:Quorvant.key]"};
    QTest::newRow("empty key-file name")
        << QByteArray("KEY_FILE_NAME #none\n") << QByteArray() << true
        << QStringList{"Cannot open both [.key] and [:Quorvant.key]"};
    // The built-in key file is looked up by node name and only exists for the default name.
    QTest::newRow("other node name and no key file")
        << QByteArray("NAME_ON_STARS Other\n") << QByteArray() << false
        << QStringList{"Cannot open [Quorvant.key]",
                       "Cannot open both [Quorvant.key] and [:Other.key]"};
}

void tst_EndToEnd::exitWithoutKey()
{
    QFETCH(QByteArray, config);
    QFETCH(QByteArray, keyFile);
    QFETCH(bool, needsEmptyBuiltIn);
    QFETCH(QStringList, debugLines);

    if (needsEmptyBuiltIn && QUORVANT_KEY_BUILT_IN)
        QSKIP("quorvant was built with a key file (QUORVANT_KEY_FILE)");

    writeFile(QStringLiteral("ARIES.cfg"), config);
    if (!keyFile.isNull())
        writeFile(QStringLiteral("Quorvant.key"), keyFile);
    startQuorvant();
    QVERIFY(process->waitForFinished(10000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 1);

    const QStringList lines =
        QString::fromUtf8(process->readAllStandardError()).split(QLatin1Char('\n'));
    for (const QString &expected : std::as_const(debugLines))
        QVERIFY2(lines.contains(expected), qPrintable(expected));
}

void tst_EndToEnd::joinsAndAnswersUndefinedCommand()
{
    const QStringList keys = randomKeys(5);
    StarsServer server(keys);
    QVERIFY(server.listen());
    QSignalSpy admitted(&server, &StarsServer::nodeAdmitted);

    writeFile(QStringLiteral("ARIES.cfg"),
              QStringLiteral("STARS_IP 127.0.0.1\nSTARS_PORT %1\n").arg(server.serverPort()).toUtf8());
    writeFile(QStringLiteral("Quorvant.key"), keys.join(QLatin1Char('\n')).toUtf8());
    startQuorvant();
    QVERIFY(admitted.wait(10000));
    QCOMPARE(admitted.at(0).at(0).toString(), QStringLiteral("Quorvant"));

    StarsLineClient term1(QStringLiteral("term1"), keys);
    QSignalSpy received(&term1, &StarsLineClient::lineReceived);
    term1.sendLine(QStringLiteral("term1>Quorvant Home"));
    term1.connectToServer(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(received.wait(5000));
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("Quorvant>term1 Er: Undefined Command"));

    process->kill();
    QVERIFY(process->waitForFinished(5000));
    // The key the program answered with is in none of its output.
    const QByteArray output = process->readAllStandardError() + process->readAllStandardOutput();
    QVERIFY(output.contains("Key file [Quorvant.key], node [Quorvant]"));
    for (const QString &key : std::as_const(keys))
        QVERIFY2(!output.contains(key.toUtf8()), "a key was written out");
}

namespace {

// One bridge: the program in a folder of its own, in front of its own controller simulator.
struct Bridge
{
    ~Bridge()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

    QTemporaryDir dir;
    AriesSim sim;
    QProcess process;
    QStringList commands; // to the controller, its position reads left out
};

} // namespace

void tst_EndToEnd::twoBridgesOnOneServer()
{
    const QStringList keys = randomKeys(3);
    StarsServer server(keys);
    QVERIFY(server.listen());
    QStringList routed;
    connect(&server, &StarsServer::lineRouted, this, [&routed](const QString &line) { routed << line; });
    QSignalSpy serverErrors(&server, &StarsServer::errorSent);
    QSignalSpy admitted(&server, &StarsServer::nodeAdmitted);

    std::unique_ptr<Bridge> bridges[2];
    for (int i = 0; i < 2; ++i) {
        bridges[i] = std::make_unique<Bridge>();
        Bridge &bridge = *bridges[i];
        QVERIFY(bridge.dir.isValid());
        QVERIFY(bridge.sim.listen());
        connect(&bridge.sim, &AriesSim::commandReceived, this, [&bridge](const QString &command) {
            if (!command.startsWith(QLatin1String("RDP")))
                bridge.commands << command;
        });
        QFile cfg(bridge.dir.filePath(QStringLiteral("ARIES.cfg")));
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        cfg.write(QStringLiteral("NAME_ON_STARS Bridge%1\nKEY_FILE_NAME Quorvant\nAX_NAME_2 Theta\n"
                                 "ARIES_IP 127.0.0.1\nARIES_PORT %2\nSTARS_IP 127.0.0.1\nSTARS_PORT %3\n")
                      .arg(i + 1)
                      .arg(bridge.sim.serverPort())
                      .arg(server.serverPort())
                      .toUtf8());
        cfg.close();
        QFile key(bridge.dir.filePath(QStringLiteral("Quorvant.key")));
        QVERIFY(key.open(QIODevice::WriteOnly));
        key.write(keys.join(QLatin1Char('\n')).toUtf8());
        key.close();
        QVERIFY(startProgram(bridge.process, QStringLiteral(QUORVANT_EXE), bridge.dir.path()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(admitted.count(), 2, 10000);

    StarsLineClient term1(QStringLiteral("term1"), keys);
    QStringList received;
    connect(&term1, &StarsLineClient::lineReceived, this,
            [&received](const QString &line) { received << line; });
    QSignalSpy term1Admitted(&term1, &StarsLineClient::admitted);
    term1.connectToServer(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(term1Admitted.wait(5000));
    // Each bridge answers a query only after the lines before it: once both have answered,
    // both have handled what term1 sent first.
    const auto bothHandled = [&] {
        received.clear();
        term1.sendLine(QStringLiteral("term1>Bridge1.Theta GetValue"));
        term1.sendLine(QStringLiteral("term1>Bridge2.Theta GetValue"));
        return QTest::qWaitFor([&] {
            return received.filter(QLatin1String(".Theta>term1 @GetValue ")).size() == 2;
        }, 5000);
    };

    // Lines to System reach both bridges, but they are meant for the server.
    term1.sendLine(QStringLiteral("term1>System.Theta SetValue 600"));
    QVERIFY(bothHandled());
    for (const auto &bridge : bridges)
        QVERIFY2(bridge->commands.filter(QLatin1String("APS")).isEmpty(),
                 qPrintable(bridge->commands.join(QLatin1Char(' '))));

    // One move on the first bridge; a Stop to System while it runs stops nothing.
    received.clear();
    term1.sendLine(QStringLiteral("term1>Bridge1.Theta SetValue 1500"));
    QTRY_VERIFY_WITH_TIMEOUT(received.contains(QStringLiteral("Bridge1.Theta>term1 @SetValue 1500 Ok:")), 5000);
    term1.sendLine(QStringLiteral("term1>System Stop"));
    QVERIFY(bothHandled());
    QTRY_VERIFY_WITH_TIMEOUT(routed.contains(QStringLiteral("Bridge1.Theta>System _ChangedIsBusy 0")), 10000);
    QCOMPARE(bridges[0]->sim.position(2), 1500);
    for (const auto &bridge : bridges)
        QVERIFY2(bridge->commands.filter(QLatin1String("STP")).isEmpty(),
                 qPrintable(bridge->commands.join(QLatin1Char(' '))));

    // Two seconds after the move: the bridges do not answer each other's events or errors.
    // (Nothing can be awaited for lines that must not come.)
    const qsizetype afterMove = routed.size();
    QTest::qWait(2000);
    const QStringList later = routed.mid(afterMove);
    QVERIFY2(later.size() <= 2, qPrintable(later.join(QLatin1Char('\n'))));
    // The bridges' own error answers come from the node name alone: none was sent at all.
    for (const QString &line : std::as_const(routed)) {
        QVERIFY2(!line.contains(QLatin1String(" Er:")), qPrintable(line));
        QVERIFY2(!line.startsWith(QLatin1String("Bridge1>"))
                     && !line.startsWith(QLatin1String("Bridge2>")),
                 qPrintable(line));
    }
    QCOMPARE(serverErrors.count(), 0);
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
