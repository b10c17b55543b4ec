#include "ariessim.h"
#include "bytenode.h"
#include "starslineclient.h"
#include "starsserver.h"

#include <QtTest>

#include <algorithm>

// The real quorvant executable between the controller simulator and the Stars stand-in.
class tst_Executable : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void typicalRequest();
    void moveWithPositionEvents();
    void answersReachAnyName_data();
    void answersReachAnyName();

private:
    QStringList WaitLines(int count);
    bool WaitFor(const QString &line, int timeout = 5000);

    QTemporaryDir *dir = nullptr;
    QStringList keys;
    AriesSim *sim = nullptr;
    StarsServer *server = nullptr;
    StarsLineClient *client = nullptr;
    QProcess *process = nullptr;
    QStringList received;
};

void tst_Executable::init()
{
    keys.clear();
    for (int i = 0; i < 4; ++i)
        keys << QString::number(QRandomGenerator::global()->generate64(), 36);

    dir = new QTemporaryDir;
    sim = new AriesSim;
    server = new StarsServer(keys);
    QVERIFY(sim->listen());
    QVERIFY(server->listen());

    QFile cfg(dir->filePath(QStringLiteral("ARIES.cfg")));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write("# a controller and a Stars server on this machine\n"
              "ARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\nAX_NAME_2 Theta\nAX_NAME_5 Phi\n"
              "KEY_FILE_NAME site\n");
    cfg.write("ARIES_PORT " + QByteArray::number(sim->serverPort()) + "\r\n");
    cfg.write("STARS_PORT " + QByteArray::number(server->serverPort()) + "\n");
    cfg.close();
    QFile key(dir->filePath(QStringLiteral("site.key")));
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write(keys.join(QLatin1Char(' ')).toUtf8());
    key.close();

    process = new QProcess;
    process->setWorkingDirectory(dir->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process->setProcessEnvironment(env);
    process->start(QStringLiteral(QUORVANT_EXE), {});
    QVERIFY(process->waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(server->nodes().contains(QStringLiteral("Quorvant")), 10000);

    client = new StarsLineClient(QStringLiteral("term1"), keys);
    connect(client, &StarsLineClient::lineReceived, this,
            [this](const QString &line) { received << line; });
    client->connectToServer(QStringLiteral("127.0.0.1"), server->serverPort());
    QTRY_VERIFY(client->isAdmitted());
}

void tst_Executable::cleanup()
{
    if (process) {
        process->kill();
        process->waitForFinished();
    }
    delete process;
    delete client;
    delete server;
    delete sim;
    delete dir;
    process = nullptr;
    client = nullptr;
    received.clear();
}

QStringList tst_Executable::WaitLines(int count)
{
    QElapsedTimer timer;
    timer.start();
    while (received.size() < count && timer.elapsed() < 5000)
        QTest::qWait(5);
    return received;
}

bool tst_Executable::WaitFor(const QString &line, int timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!received.contains(line) && timer.elapsed() < timeout)
        QTest::qWait(5);
    return received.contains(line);
}

void tst_Executable::typicalRequest()
{
    sim->setPosition(2, 350);
    QSignalSpy commands(sim, &AriesSim::commandReceived);
    client->sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
    QCOMPARE(WaitLines(1), QStringList{"Quorvant.Theta>term1 @GetValue 350"});
    QVERIFY(!commands.isEmpty());
    // The controller was asked, whether or not the start-up reads were still going on.
    QVERIFY(std::any_of(commands.cbegin(), commands.cend(), [](const QList<QVariant> &c) {
        return c.at(0).toString() == QLatin1String("RDP2");
    }));
}

void tst_Executable::moveWithPositionEvents()
{
    sim->setPosition(5, 0);
    client->sendLine(QStringLiteral("term1>Quorvant.Phi SetValue 1200"));
    QCOMPARE(WaitLines(2).mid(0, 2), (QStringList{"Quorvant.Phi>System _ChangedIsBusy 1",
                                                  "Quorvant.Phi>term1 @SetValue 1200 Ok:"}));
    QVERIFY(WaitFor(QStringLiteral("Quorvant.Phi>System _ChangedIsBusy 0")));
    const QStringList positions = received.filter(QStringLiteral("Quorvant.Phi>System _ChangedValue "));
    QVERIFY2(positions.size() >= 2, qPrintable(received.join(QLatin1Char('|'))));
    // Positions only grow on the way to the target, and the last read shows it reached.
    int previous = -1;
    for (const QString &line : positions) {
        const int value = line.section(QLatin1Char(' '), -1).toInt();
        QVERIFY(value >= previous);
        previous = value;
    }
    QVERIFY(WaitFor(QStringLiteral("Quorvant.Phi>System _ChangedValue 1200")));
    client->sendLine(QStringLiteral("term1>Quorvant.Phi IsBusy"));
    QVERIFY(WaitFor(QStringLiteral("Quorvant.Phi>term1 @IsBusy 0")));
}

void tst_Executable::answersReachAnyName_data()
{
    QTest::addColumn<QByteArray>("node");   // the name the client joins under
    QTest::addColumn<QByteArray>("sender"); // the address its requests come from
    QTest::addColumn<QByteArray>("twin");   // another node, whose name is easily taken for it

    // Its answers went to the name in Latin-1 before, so to a node of that name when there is one.
    QTest::newRow("UTF-8 name") << QByteArray("t\xc3\xabrm") << QByteArray("t\xc3\xabrm")
                                << QByteArray("t\xebrm");
    // Read as UTF-8 the two names are the same text.
    QTest::newRow("Latin-1 name") << QByteArray("t\xebrm") << QByteArray("t\xebrm")
                                  << QByteArray("t\xe4rm");
    QTest::newRow("UTF-8 name with a sub-name")
        << QByteArray("\xce\xa6\xce\xb9") << QByteArray("\xce\xa6\xce\xb9.ui")
        << QByteArray("\xce\xa6\xce\xb9x");
}

// Each kind of answer goes back under the client's address byte for byte: from the
// controller's answer, at once, the client's own refusal of an unknown word, and the error of
// a refused command.
void tst_Executable::answersReachAnyName()
{
    QFETCH(QByteArray, node);
    QFETCH(QByteArray, sender);
    QFETCH(QByteArray, twin);

    ByteNode asker;
    ByteNode other;
    QVERIFY(asker.Join(server->serverPort(), node, keys));
    QVERIFY(other.Join(server->serverPort(), twin, keys));
    sim->setPosition(2, 350);
    sim->setRejected(QStringLiteral("STP"), true);

    const QList<QPair<QByteArray, QByteArray>> exchanges = {
        {"Quorvant.Theta GetValue", "Quorvant.Theta>" + sender + " @GetValue 350"},
        {"Quorvant.Theta GetSpeedSelected", "Quorvant.Theta>" + sender + " @GetSpeedSelected M"},
        {"Quorvant.Theta Home", "Quorvant>" + sender + " Er: Undefined Command"},
        {"Quorvant.Theta Stop", "Quorvant>" + sender + " @Stop Er:"},
    };
    for (const auto &[request, answer] : exchanges) {
        asker.Send(sender + '>' + request);
        QCOMPARE(asker.NextLine(), answer);
    }

    // Anything of the above sent to the other node would reach it before its own answer.
    other.Send(twin + ">Quorvant.Theta GetSpeedSelected");
    QCOMPARE(other.NextLine(), "Quorvant.Theta>" + twin + " @GetSpeedSelected M");
}

QTEST_MAIN(tst_Executable)
#include "tst_executable.moc"
