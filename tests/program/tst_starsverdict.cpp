/*
 * Checks the log lines and message types that follow the server's answer to the key, at two
 * levels. In the in-process test a Stars client connects to a plain listener; the test writes a
 * challenge, reads the key line, writes a verdict, then compares the captured lines and sends
 * requests over the same connection. In the process test the executable reads its settings from a
 * file, and its standard error is searched for the same wording. Both rely on a fresh folder with
 * a key file and on log capture, set up before a row runs and torn down after it.
 */
#include "starsserver.h"
#include "stars/stars.h"
#include "testsupport.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <optional>

// What the debug output says about the server's answer to the key: the client against a
// scripted server that answers in many ways, and the real quorvant executable against the
// Stars stand-in, which refuses a wrong key and drops the connection.
class tst_StarsVerdict : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void verdictLogged_data();
    void verdictLogged();
    void executableLogsVerdict_data();
    void executableLogsVerdict();

private:
    std::optional<CurrentFolder> folder;
    // The challenge is an index into this list: "2" asks for keys[2], the last of the three.
    QStringList keys;
    std::optional<DebugLines> debugOutput;
};

void tst_StarsVerdict::init()
{
    // The folder comes first because the key file, and later ARIES.cfg, are written under relative
    // names.
    folder.emplace();
    QVERIFY(folder->isValid());
    keys = randomKeys(3);
    QVERIFY(writeKeyFile(QStringLiteral("Quorvant.key"), keys));
    debugOutput.emplace();
}

void tst_StarsVerdict::cleanup()
{
    debugOutput.reset();
    folder.reset();
}

void tst_StarsVerdict::verdictLogged_data()
{
    // "KEY" stands for the key the client sent.
    QTest::addColumn<QByteArray>("verdict");
    // The text expected between the brackets of the log line, where a carriage return appears as a
    // backslash and r, and the key as three asterisks.
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("admitted");
    QTest::addColumn<QByteArray>("challenge"); // the server's first line, or two
    QTest::addColumn<QByteArray>("repeat");    // sent after the key reply, before the verdict
    QTest::addColumn<QString>("repeatShown");  // empty: no repeated challenge

    const QByteArray once = "2\n";
    QTest::newRow("admitted") << QByteArray("System>Quorvant Ok: admitted\n")
                              << "System>Quorvant Ok: admitted" << true << once << QByteArray()
                              << QString();
    QTest::newRow("wrong key") << QByteArray("System>Quorvant Er: Wrong key\n")
                               << "System>Quorvant Er: Wrong key" << false << once << QByteArray()
                               << QString();
    QTest::newRow("refusal without an address")
        << QByteArray("Er: Wrong key\n") << "Er: Wrong key" << false << once << QByteArray()
        << QString();
    QTest::newRow("refusal ending in CR LF")
        << QByteArray("System>Quorvant Er: Node name in use\r\n")
        << "System>Quorvant Er: Node name in use\\r" << false << once << QByteArray() << QString();
    QTest::newRow("Er: further on is no refusal")
        << QByteArray("System>Quorvant Ok: Er: none\n") << "System>Quorvant Ok: Er: none" << true
        << once << QByteArray() << QString();
    // An empty line holds no "Er:" and so counts as an admission, logged with empty brackets.
    QTest::newRow("empty line") << QByteArray("\n") << "" << true << once << QByteArray()
                                << QString();
    // With no line end to wait for, the client has to take the unfinished text as the verdict
    // within the 3 s that the test allows.
    QTest::newRow("without a line end, taken after a wait")
        << QByteArray("System>Quorvant Ok:") << "System>Quorvant Ok:" << true << once
        << QByteArray() << QString();
    QTest::newRow("the server repeats the key")
        << QByteArray("System>Quorvant Er: Wrong key [Quorvant KEY]\n")
        << "System>Quorvant Er: Wrong key [Quorvant ***]" << false << once << QByteArray()
        << QString();

    // The challenge sent twice is no verdict: the verdict that follows it is.
    QTest::newRow("challenge twice, then admitted")
        << QByteArray("System>Quorvant Ok:\n") << "System>Quorvant Ok:" << true
        << QByteArray("2\n2\n") << QByteArray() << "2";
    QTest::newRow("challenge twice, then the wrong key")
        << QByteArray("System>Quorvant Er: Wrong key\n") << "System>Quorvant Er: Wrong key"
        << false << QByteArray("2\n2\n") << QByteArray() << "2";
    // The repeat ends in CR LF here although the first challenge ended in LF alone, so it has to
    // be recognised despite the extra character.
    QTest::newRow("challenge again after the reply, then admitted")
        << QByteArray("System>Quorvant Ok:\n") << "System>Quorvant Ok:" << true << once
        << QByteArray("2\r\n") << "2\\r";
    QTest::newRow("challenge again after the reply, then the wrong key")
        << QByteArray("System>Quorvant Er: Wrong key\n") << "System>Quorvant Er: Wrong key"
        << false << once << QByteArray("2\n") << "2";
}

void tst_StarsVerdict::verdictLogged()
{
    QFETCH(QByteArray, verdict);
    QFETCH(QString, shown);
    QFETCH(bool, admitted);
    QFETCH(QByteArray, challenge);
    QFETCH(QByteArray, repeat);
    QFETCH(QString, repeatShown);

    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 0));
    Stars stars;
    stars.LoadKeys(QStringLiteral("Quorvant"), QStringLiteral("Quorvant"));
    stars.SetNewSVAddress(QStringLiteral("127.0.0.1"));
    stars.SetNewSVPort(QString::number(listener.serverPort()));
    stars.ConnectToServer();
    // Creating the spy after the connect call loses nothing, as the listener reports connections
    // from the event loop, which runs inside wait().
    QSignalSpy connected(&listener, &QTcpServer::newConnection);
    QVERIFY(connected.wait(5000));
    QTcpSocket *peer = listener.nextPendingConnection();
    const QString server = QStringLiteral("Stars Server [127.0.0.1] [%1]").arg(listener.serverPort());
    QStringList logged;
    if (!repeatShown.isEmpty())
        logged << server + " repeats the challenge: [" + repeatShown + "]";

    DebugLines::clear();
    // Watched from before the challenge, so that a signal sent too early, on the key reply or on a
    // repeated challenge, is counted as well.
    QSignalSpy ready(&stars, &Stars::ConnectionIsReady);
    peer->write(challenge);
    QCOMPARE(nextLine(peer), "Quorvant " + keys[2].toLatin1() + '\n');
    // In rows without a repeat this array is empty and nothing is sent.
    peer->write(repeat);
    // Logged as it comes, and no verdict: the client waits for the real one.
    QTRY_COMPARE(DebugLines::lines, logged);
    QCOMPARE(ready.count(), 0);

    // Changes the row's local copy; a verdict without KEY goes out as it stands.
    peer->write(verdict.replace("KEY", keys[2].toLatin1()));
    // The signal is expected after refusals too: it tells that a verdict came, not that it was
    // favourable.
    QVERIFY(ready.wait(3000));
    logged << server + " answers the key: [" + shown + "]"
           << (admitted ? "Connected to " + server : "Not admitted by " + server);
    QCOMPARE(DebugLines::lines, logged);
    // A refusal is a warning, an admission information; what led to it debug output.
    QList<QtMsgType> types(logged.size() - 1, QtDebugMsg);
    // The outcome is the last line. With a repeated challenge there are three lines, so two debug
    // types and then this one; without it, one debug type comes first.
    types << (admitted ? QtInfoMsg : QtWarningMsg);
    QCOMPARE(DebugLines::types, types);

    // The verdict changes nothing: requests that come anyway are served.
    QSignalSpy getValue(&stars, &Stars::AskGetValue);
    peer->write("term1>Quorvant.X1 GetValue\n");
    QVERIFY(getValue.wait(3000));
    // Nothing was answered before: the first line the server gets is the answer to this one.
    peer->write("probe>Quorvant Hello\n");
    // Had the client answered a repeated challenge with a second key line, or replied to the
    // verdict, that line would be read here instead.
    QCOMPARE(nextLine(peer), QByteArray("Quorvant>probe Er: Undefined Command\n"));
}

void tst_StarsVerdict::executableLogsVerdict_data()
{
    // The attempts column is the least number of outcome lines to wait for, not an exact count.
    QTest::addColumn<bool>("rightKey");
    QTest::addColumn<QByteArray>("reconnect");
    QTest::addColumn<int>("attempts");

    QTest::newRow("refused, without reconnection") << false << QByteArray() << 1;
    QTest::newRow("refused, again every second") << false << QByteArray("STARS_RECONNECT 1\n") << 3;
    QTest::newRow("admitted at the first connection") << true << QByteArray() << 1;
}

void tst_StarsVerdict::executableLogsVerdict()
{
    QFETCH(bool, rightKey);
    QFETCH(QByteArray, reconnect);
    QFETCH(int, attempts);

    // The stand-in holds the site's keys; a program with other keys is refused.
    const QStringList serverKeys = rightKey ? keys : randomKeys(3);
    StarsServer server(serverKeys);
    QVERIFY(server.listen());
    QFile cfg(QStringLiteral("ARIES.cfg"));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write("STARS_IP 127.0.0.1\nSTARS_PORT " + QByteArray::number(server.serverPort()) + '\n');
    // Empty in two rows, which leaves STARS_RECONNECT out of the file and so turns reconnection
    // off.
    cfg.write(reconnect);
    cfg.close();

    QSignalSpy admitted(&server, &StarsServer::nodeAdmitted);
    QSignalSpy refused(&server, &StarsServer::nodeRefused);
    QProcess process;
    QVERIFY(startProgram(process, QStringLiteral(QUORVANT_EXE), folder->path()));
    const QByteArray address = "Stars Server [127.0.0.1] [" + QByteArray::number(server.serverPort()) + "]";
    const QByteArray verdict = rightKey ? address + " answers the key: [System>Quorvant Ok: admitted]"
                                        : address + " answers the key: [System>Quorvant Er: Wrong key]";
    // The line end is part of the pattern, so a line that has arrived only in part is not counted.
    const QByteArray outcome = rightKey ? "Connected to " + address + "\n"
                                        : "Not admitted by " + address + "\n";
    QByteArray output;
    // The condition is evaluated again and again; reading drains the pipe, so each pass appends
    // just the new bytes. The wait also runs the event loop that the server in this process needs
    // to answer.
    QTRY_VERIFY_WITH_TIMEOUT((output += process.readAllStandardError()).count(outcome) >= attempts,
                             15000);
    process.kill();
    QVERIFY(process.waitForFinished(5000));
    output += process.readAllStandardError();

    QCOMPARE(output.count(verdict), output.count(outcome));
    // Together with the next check this excludes the opposite outcome: a refused program never
    // reports a connection, and an admitted one reports it exactly once.
    QCOMPARE(output.count("Connected to "), rightKey ? 1 : 0);
    QCOMPARE(output.count("Not admitted by "), rightKey ? 0 : output.count(outcome));
    // The server may have decided on one more attempt than the program had logged when it was
    // killed, hence no exact match.
    QVERIFY((rightKey ? admitted.count() : refused.count()) >= output.count(outcome));
    // With the wrong keys the two lists differ, and neither the program's own keys nor the
    // server's may appear in the output.
    for (const QString &key : keys + serverKeys)
        QVERIFY2(!output.contains(key.toUtf8()), "a key was written out");
}

QTEST_GUILESS_MAIN(tst_StarsVerdict)
#include "tst_starsverdict.moc"
