/*
 * Runs quorvant as a child process and judges it from outside, by exit code, output and network
 * replies. Each test writes its configuration and key files into a fresh temporary folder before
 * launching the program there. The failure cases are table rows that share one test body. The
 * joining test hosts the server in this process and sends a command from a second client, so its
 * signal waits also run the event loop that serves both connections.
 */
#include "starslineclient.h"
#include "starsserver.h"
#include "testsupport.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

// The real quorvant executable, started in a folder of its own: what it does without a key,
// and how it joins the Stars server stand-in and answers there.
class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void exitWithoutKey_data();
    void exitWithoutKey();
    void joinsAndAnswersUndefinedCommand();

private:
    void writeFile(const QString &name, const QByteArray &content);
    void startQuorvant();

    QTemporaryDir *dir = nullptr;
    QProcess *process = nullptr;
};

// Qt Test calls this before every data row as well as every plain test, so a key file written for
// one row cannot be found by the next.
void tst_EndToEnd::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    process = new QProcess;
}

// Also runs after a failed or skipped test, when the program may still be running or may never
// have started. The process is ended before its working folder is removed.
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
    // The null and blank cases differ: QByteArray() creates no file, while " \n\n" creates one
    // that holds only whitespace.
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
    // The expected name [.key] shows that the value is read as empty, with #none not counted as
    // part of it.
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
    // isNull rather than isEmpty, so that a row could also ask for a key file of zero length.
    if (!keyFile.isNull())
        writeFile(QStringLiteral("Quorvant.key"), keyFile);
    startQuorvant();
    QVERIFY(process->waitForFinished(10000));
    // Checked before the exit code, which is meaningful only if the process did not crash.
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 1);

    const QStringList lines =
        QString::fromUtf8(process->readAllStandardError()).split(QLatin1Char('\n'));
    // Matches whole lines, so text before or after an expected message on its line fails the row.
    for (const QString &expected : std::as_const(debugLines))
        QVERIFY2(lines.contains(expected), qPrintable(expected));
}

void tst_EndToEnd::joinsAndAnswersUndefinedCommand()
{
    QStringList keys;
    // Fresh random keys of up to 13 base-36 digits make a chance match in the output search below
    // very unlikely.
    for (int i = 0; i < 5; ++i)
        keys << QString::number(QRandomGenerator::global()->generate64(), 36);
    StarsServer server(keys);
    QVERIFY(server.listen());
    // The spy is attached before the program starts, so the admission cannot be missed.
    QSignalSpy admitted(&server, &StarsServer::nodeAdmitted);

    writeFile(QStringLiteral("ARIES.cfg"),
              QStringLiteral("STARS_IP 127.0.0.1\nSTARS_PORT %1\n").arg(server.serverPort()).toUtf8());
    writeFile(QStringLiteral("Quorvant.key"), keys.join(QLatin1Char('\n')).toUtf8());
    startQuorvant();
    QVERIFY(admitted.wait(10000));
    QCOMPARE(admitted.at(0).at(0).toString(), QStringLiteral("Quorvant"));

    StarsLineClient term1(QStringLiteral("term1"), keys);
    QSignalSpy received(&term1, &StarsLineClient::lineReceived);
    // Handed over before connecting, so the reply depends on the client keeping the line until it
    // can be sent.
    term1.sendLine(QStringLiteral("term1>Quorvant Home"));
    term1.connectToServer(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(received.wait(5000));
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("Quorvant>term1 Er: Undefined Command"));

    process->kill();
    QVERIFY(process->waitForFinished(5000));
    // The key the program answered with is in none of its output.
    const QByteArray output = process->readAllStandardError() + process->readAllStandardOutput();
    // Proves that output was really captured; with empty output the key search below would pass
    // without testing anything.
    QVERIFY(output.contains("key file names"));
    for (const QString &key : std::as_const(keys))
        QVERIFY2(!output.contains(key.toUtf8()), "a key was written out");
}

QTEST_GUILESS_MAIN(tst_EndToEnd)
#include "tst_endtoend.moc"
