/*
 * Runs the executable with --check on temporary folders and compares its report, line by line,
 * with what each configuration should give. Before each row init() opens two listening servers and
 * draws new keys; BaseConfig() writes their ports into a configuration without problems, to which
 * a row adds its faulty lines. Run() starts the program, waits for its end and hands back status,
 * output and errors. Because the configured addresses really listen, a connection made by the
 * check would be noticed.
 */
#include "testsupport.h"

#include <QTcpServer>
#include <QtTest>

// quorvant --check, the real executable on a folder of the test's own: what it prints for a
// person, its exit status for a script, without a display and without connecting anywhere.
class tst_Check : public QObject
{
    Q_OBJECT

private slots:
    // Called by Qt Test before each data row as well, so a connection or a key from one row cannot
    // affect the next.
    void init();
    void problems_data();
    void problems();
    void folders_data();
    void folders();
    void exampleHasNoProblem();

private:
    struct Result
    {
        // Stays -1 if the program did not start, hung or crashed. No row expects that value, so
        // such a run fails on the status.
        int status = -1;
        // Split at line feeds: output that ends in one leaves an empty last entry, and no output
        // at all gives a list of one empty string.
        QStringList out;
        QString err;
    };
    Result Run(const QStringList &arguments, const QString &workingDirectory = QString());
    QByteArray BaseConfig() const;

    // Stand-ins at the configured addresses: nothing may reach them.
    QTcpServer controller;
    QTcpServer stars;
    QStringList keys;
};

void tst_Check::init()
{
    // A server that already listens refuses to listen again, so both are closed first; on the
    // first call this does nothing.
    controller.close();
    stars.close();
    QVERIFY(controller.listen(QHostAddress::LocalHost, 0));
    QVERIFY(stars.listen(QHostAddress::LocalHost, 0));
    keys = randomKeys(3);
}

QByteArray tst_Check::BaseConfig() const
{
    return "ARIES_IP 127.0.0.1\nARIES_PORT " + QByteArray::number(controller.serverPort())
        + "\nSTARS_IP 127.0.0.1\nSTARS_PORT " + QByteArray::number(stars.serverPort())
        + "\nAX_NAME_2 Theta\nAX_NAME_5 Phi\nAX_LIMITS_2 -1000 1000\n";
}

tst_Check::Result tst_Check::Run(const QStringList &arguments, const QString &workingDirectory)
{
    QProcess process;
    process.setProcessEnvironment(noDisplay());
    // Without a folder given here the child inherits the working directory of the test.
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(QStringLiteral(QUORVANT_EXE), arguments);
    Result result;
    // The wait also returns false when the program could not be started.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
        return result;
    result.status = process.exitCode();
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput()).split(u'\n');
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

void tst_Check::problems_data()
{
    QTest::addColumn<QByteArray>("extra");   // after the base configuration, from line 8
    // The number is how many of the three keys are written, so 0 still creates the file.
    QTest::addColumn<int>("keyFile");        // -1: none, 0: one without a key, else the keys
    // Not the whole report: other lines may stand beside these, but each of these must match from
    // its first to its last character, spaces included.
    QTest::addColumn<QStringList>("lines");  // that the report holds, each a whole line
    QTest::addColumn<int>("status");

    const int keyFile = 3;
    QTest::newRow("no problem")
        << QByteArray("TITLE_NAME Bench\nSTARS_RECONNECT 10\nTRACE off\n") << keyFile
        << QStringList{"channel  axis  limits", "Theta       2  -1000..1000",
                       "Phi         5  none", "Key file:      Quorvant.key (3 keys)",
                       "No problems."}
        << 0;
    // Expects the singular "1 problem."; the test function checks the total by itself only from
    // two problems on.
    QTest::newRow("a typo in a key")
        << QByteArray("ARIES_PROT 4001\n") << keyFile
        << QStringList{"ARIES.cfg line 8: unknown key ARIES_PROT, ignored; the known key most "
                       "like it is ARIES_PORT",
                       "1 problem."}
        << 1;
    QTest::newRow("a port that is not a number")
        << QByteArray("ARIES_PORT abc\n") << keyFile
        << QStringList{"Controller:    127.0.0.1, port abc",
                       "ARIES.cfg line 8: ARIES_PORT [abc] is not a whole number: port 0 is tried"}
        << 1;
    QTest::newRow("seconds that are not a number")
        << QByteArray("ARIES_TIMEOUT 5s\n") << keyFile
        << QStringList{"ARIES.cfg line 8: ARIES_TIMEOUT [5s] is not a whole number of seconds: "
                       "the default of 5 s counts"}
        << 1;
    // Still shown as the port in use: the check reports the value as it was given and does not
    // replace it.
    QTest::newRow("a port outside 1 to 65535")
        << QByteArray("STARS_PORT 70000\n") << keyFile
        << QStringList{"Stars server:  127.0.0.1, port 70000, node Quorvant",
                       "ARIES.cfg line 8: STARS_PORT [70000] is outside 1 to 65535"}
        << 1;
    // Axis 2 loses its name to axis 7 but keeps its limits, so its row in the table reads (none)
    // with -1000..1000.
    QTest::newRow("a channel name used twice")
        << QByteArray("AX_NAME_7 Theta\n") << keyFile
        << QStringList{"ARIES.cfg line 8: channel [Theta] is named for axes 2, 7: it reaches axis "
                       "7 only",
                       "(none)      2  -1000..1000", "Theta       7  none"}
        << 1;
    QTest::newRow("an axis number used twice")
        << QByteArray("AX_NAME_5 Chi\n") << keyFile
        << QStringList{"ARIES.cfg line 8: axis 5 is named on more than one line (6, 8): its "
                       "channel is [Chi]"}
        << 1;
    QTest::newRow("limits with low above high")
        << QByteArray("AX_LIMITS_5 500 -500\n") << keyFile
        << QStringList{"Phi         5  500..-500",
                       "ARIES.cfg line 8: AX_LIMITS_5 [500..-500]: low above high, every move of "
                       "axis 5 is refused"}
        << 1;
    // Contrast with the row before: limits in the wrong order are kept and shown, while a lone
    // number is skipped and leaves the axis without limits.
    QTest::newRow("limits that are not two numbers")
        << QByteArray("AX_LIMITS_5 -500\n") << keyFile
        << QStringList{"Phi         5  none",
                       "ARIES.cfg line 8: AX_LIMITS_5 [-500] is not two whole numbers, low and "
                       "high: skipped, axis 5 has no limits"}
        << 1;
    QTest::newRow("an axis key of the wrong form")
        << QByteArray("AX_NAME12 Omega\n") << keyFile
        << QStringList{"ARIES.cfg line 8: Axis key [AX_NAME12] is not AX_NAME, one separator and "
                       "an axis number: skipped"}
        << 1;
    QTest::newRow("several, in line order")
        << QByteArray("TITEL_NAME Bench\nAX_LIMITS_5 1 0\n") << keyFile
        << QStringList{"ARIES.cfg line 8: unknown key TITEL_NAME, ignored; the known key most "
                       "like it is TITLE_NAME",
                       "ARIES.cfg line 9: AX_LIMITS_5 [1..0]: low above high, every move of axis "
                       "5 is refused",
                       "2 problems."}
        << 1;
    // The remaining rows expect a missing key to be a problem, with a text saying that none is
    // built in. That does not hold for a program with a key of its own, so they have to stay last.
    if (QUORVANT_KEY_BUILT_IN)
        return;
    QTest::newRow("no key file")
        << QByteArray() << -1
        << QStringList{"Key file:      none",
                       "no key file: Quorvant.key cannot be opened (No such file or directory), "
                       "and no :Quorvant.key is built into the program: it would exit with status "
                       "1"}
        << 1;
    QTest::newRow("a key file without a key")
        << QByteArray() << 0
        << QStringList{"no key file: Quorvant.key holds no key, and no :Quorvant.key is built "
                       "into the program: it would exit with status 1"}
        << 1;
    // Quorvant.key is written with its three keys here too, but the configuration names Site.key,
    // which does not exist.
    QTest::newRow("the key file another KEY_FILE_NAME names")
        << QByteArray("KEY_FILE_NAME Site\n") << keyFile
        << QStringList{"no key file: Site.key cannot be opened (No such file or directory), and "
                       "no :Quorvant.key is built into the program: it would exit with status 1"}
        << 1;
}

void tst_Check::problems()
{
    QFETCH(QByteArray, extra);
    QFETCH(int, keyFile);
    QFETCH(QStringList, lines);
    QFETCH(int, status);

    QTemporaryDir folder;
    QFile cfg(folder.filePath(QStringLiteral("ARIES.cfg")));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write(BaseConfig() + extra);
    cfg.close();
    // With 0 the list of keys is empty and a file without a key is written; with -1 there is no
    // file at all.
    if (keyFile >= 0)
        QVERIFY(writeKeyFile(folder.filePath(QStringLiteral("Quorvant.key")),
                             keys.mid(0, keyFile)));

    const Result result = Run({QStringLiteral("--check"), folder.path()});
    const QString report = result.out.join(u'\n');
    QCOMPARE(result.status, status);
    QCOMPARE(result.err, QString());
    // value() gives an empty string where the list is too short, so a missing report fails the
    // comparison instead of stopping the test program.
    QCOMPARE(result.out.value(0), folder.filePath(QStringLiteral("ARIES.cfg")));
    // Both addresses, as given.
    QVERIFY2(result.out.value(1).startsWith(QLatin1String("Controller:    127.0.0.1, port ")),
             qPrintable(report));
    QVERIFY2(result.out.value(2).startsWith(QLatin1String("Stars server:  127.0.0.1, port "))
                 && result.out.value(2).endsWith(QLatin1String(", node Quorvant")),
             qPrintable(report));
    for (const QString &line : std::as_const(lines))
        QVERIFY2(result.out.contains(line), qPrintable(line + QStringLiteral("\nnot in\n") + report));
    // Every problem a line of its own, counted at the end.
    const qsizetype problems = result.out.filter(QRegularExpression(QStringLiteral(
        "^(ARIES\\.cfg( line [0-9]+)?: |no key file: |key file )"))).size();
    // The status must agree with the text: 0 exactly when no line names a problem. The pattern
    // heeds case, so the ordinary line "Key file:" is not counted.
    QCOMPARE(problems == 0, status == 0);
    if (problems > 1)
        QVERIFY2(result.out.contains(QStringLiteral("%1 problems.").arg(problems)), qPrintable(report));
    // Keys are never shown, and nothing was connected to.
    for (const QString &key : std::as_const(keys))
        QVERIFY(!report.contains(key));
    // The program has ended by now, so a connection it had made would already be waiting to be
    // accepted, and a timeout of zero is enough.
    QVERIFY(!controller.waitForNewConnection(0));
    QVERIFY(!stars.waitForNewConnection(0));
}

void tst_Check::folders_data()
{
    QTest::addColumn<QString>("where");  // "folder": given, "current": the working directory
    QTest::addColumn<bool>("config");    // the folder holds ARIES.cfg
    // 2 stands for a folder that cannot be checked, unlike 1 in the test above, which means a
    // report with problems.
    QTest::addColumn<int>("status");

    QTest::newRow("the current folder") << "current" << true << 0;
    QTest::newRow("the current folder, without ARIES.cfg") << "current" << false << 2;
    QTest::newRow("a folder without ARIES.cfg") << "folder" << false << 2;
    QTest::newRow("a folder that does not exist") << "missing" << false << 2;
}

void tst_Check::folders()
{
    QFETCH(QString, where);
    QFETCH(bool, config);
    QFETCH(int, status);

    QTemporaryDir folder;
    if (config) {
        QFile cfg(folder.filePath(QStringLiteral("ARIES.cfg")));
        QVERIFY(cfg.open(QIODevice::WriteOnly));
        cfg.write(BaseConfig());
        cfg.close();
        QVERIFY(writeKeyFile(folder.filePath(QStringLiteral("Quorvant.key")), keys));
    }
    // A name inside the new temporary folder, where nothing creates it.
    const QString missing = folder.filePath(QStringLiteral("nowhere"));
    // For "current" no folder is passed and the child is started inside it; in the other two cases
    // the path is an argument.
    const Result result = where == QLatin1String("current")
        ? Run({QStringLiteral("--check")}, folder.path())
        : Run({QStringLiteral("--check"), where == QLatin1String("folder") ? folder.path() : missing});
    QCOMPARE(result.status, status);
    if (status == 0) {
        // The program learns the current folder from the system, which gives the path with links
        // resolved. Where the temporary folder lies behind a link, folder.path() would differ from
        // it.
        QCOMPARE(result.out.value(0),
                 QDir(QFileInfo(folder.path()).canonicalFilePath()).filePath(QStringLiteral("ARIES.cfg")));
        QVERIFY(result.out.contains(QStringLiteral("No problems.")));
        return;
    }
    // Named, on standard error, as when the program is started on such a folder.
    QCOMPARE(result.out, QStringList{QString()});
    if (where == QLatin1String("missing"))
        QCOMPARE(result.err, QStringLiteral("quorvant: folder %1 does not exist\n").arg(missing));
    else
        // The current folder as the system names it, links resolved.
        QCOMPARE(result.err, QStringLiteral("quorvant: folder %1 holds no ARIES.cfg\n")
                                 .arg(where == QLatin1String("current")
                                          ? QFileInfo(folder.path()).canonicalFilePath()
                                          : folder.path()));
}

// The example the package ships, copied as the README says, with a key file beside it.
void tst_Check::exampleHasNoProblem()
{
    QTemporaryDir folder;
    // A copy, so that the key file can be put beside it without touching the shipped example.
    QVERIFY(QFile::copy(QStringLiteral(EXAMPLE_CFG), folder.filePath(QStringLiteral("ARIES.cfg"))));
    QVERIFY(writeKeyFile(folder.filePath(QStringLiteral("Quorvant.key")), keys));
    const Result result = Run({QStringLiteral("--check"), folder.path()});
    // On failure the whole report is shown, which names the line at fault in the example.
    QVERIFY2(result.status == 0, qPrintable(result.out.join(u'\n')));
    // Shows that the example was really read: its axis 2 is named Theta and has no limits, whereas
    // BaseConfig() gives that axis -1000..1000.
    QVERIFY(result.out.contains(QStringLiteral("Theta       2  none")));
}

QTEST_GUILESS_MAIN(tst_Check)
#include "tst_check.moc"
