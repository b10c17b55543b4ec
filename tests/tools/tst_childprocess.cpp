/*
 * Runs /bin/sh scripts through ChildProcess and checks what its callers get back: lines from an
 * OutputReader, a log or files, and the way the program ended. The reading tests share one order:
 * start, take the lines from the reader, wait until the process is gone, then ask for its exit
 * code or crash. Other tests cover a start that must fail and the ending of a running program by
 * Stop or Kill.
 */
#include "childprocess.h"
#include "outputreader.h"

#include <QtTest>

#include <memory>
#include <sstream>

// The tools' child process on small shell scripts: what the benchmark and the soak read of a
// program's output, how it ended, and what it was started with.
class tst_ChildProcess : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a test with its table by the _data ending and runs the test once for each row.
    void output_data();
    void output();
    void outputToFiles();
    void folderAndEnvironment();
    void cannotStart();
    void stopAndKill_data();
    void stopAndKill();
};

namespace {

const std::string kShell = "/bin/sh";

// Every line the reader offers until the program's output ends.
QStringList readAll(OutputReader &reader)
{
    // Ends at the first Wait that returns false; the lines taken up to then are returned.
    QStringList lines;
    OutputReader::Line line;
    while (reader.Wait(line, 10000))
        lines << QString::fromStdString(line.text);
    return lines;
}

std::string readFile(const QString &path)
{
    QFile file(path);
    // The word "missing" keeps a file that cannot be opened from passing as an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("missing");
}

} // namespace

void tst_ChildProcess::output_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("errorsWithOutput");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("errors"); // what the error file holds
    QTest::addColumn<bool>("crashed");
    QTest::addColumn<int>("exitCode");

    // The doubled backslashes leave \n and \r for the shell's printf to turn into bytes. The
    // carriage return before a line feed is dropped and the empty line is kept.
    QTest::newRow("lines as printed") << "printf 'a\\nb c\\r\\n\\nd\\n'" << false
                                      << QStringList{"a", "b c", "", "d"} << "" << false << 0;
    QTest::newRow("exit code") << "echo x; exit 3" << false << QStringList{"x"} << "" << false
                               << 3;
    // The shell kills itself with $$, its own process number. A process ended by a signal has no
    // exit code, hence the -1.
    QTest::newRow("a signal is a crash") << "echo x; kill -9 $$" << false << QStringList{"x"}
                                         << "" << true << -1;
    QTest::newRow("standard error with the output, in order")
        << "echo one; echo two >&2; echo three" << true << QStringList{"one", "two", "three"}
        << "" << false << 0;
    // The same script as in the row above, but now "two" must be absent from the lines and be the
    // whole of the error file.
    QTest::newRow("standard error to its file")
        << "echo one; echo two >&2; echo three" << false << QStringList{"one", "three"}
        << "two\n" << false << 0;
}

void tst_ChildProcess::output()
{
    QFETCH(QString, script);
    QFETCH(bool, errorsWithOutput);
    QFETCH(QStringList, lines);
    QFETCH(QString, errors);
    QFETCH(bool, crashed);
    QFETCH(int, exitCode);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString errFile = dir.filePath(QStringLiteral("err.log"));
    // Declared before the process and the reader, so it is destroyed after them.
    std::ostringstream log;
    ChildProcess process;
    const std::vector<std::string> args{"-c", script.toStdString()};
    std::unique_ptr<OutputReader> reader =
        errorsWithOutput ? process.StartReadingAll(kShell, args, std::string(), {}, log)
                         : process.StartReading(kShell, args, std::string(), {}, log,
                                                errFile.toStdString());
    QVERIFY(reader);
    QCOMPARE(readAll(*reader), lines);
    // The output can end a moment before the process is gone, so this polls; the exit code and the
    // crash are asked for after it.
    QTRY_VERIFY(!process.Running());
    QCOMPARE(process.Crashed(), crashed);
    QCOMPARE(process.ExitCode(), exitCode);
    // The log holds every line the reader offered.
    QString logged;
    // What is logged has plain line feeds: the first row gives "a\nb c\n\nd\n", without the
    // carriage return that was printed.
    for (const QString &line : std::as_const(lines))
        logged += line + u'\n';
    QCOMPARE(QString::fromStdString(log.str()), logged);
    // StartReadingAll is given no error file, so there is none to compare in that case.
    if (!errorsWithOutput)
        QCOMPARE(QString::fromStdString(readFile(errFile)), errors);
}

void tst_ChildProcess::outputToFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString outFile = dir.filePath(QStringLiteral("out.log"));
    const QString errFile = dir.filePath(QStringLiteral("err.log"));
    ChildProcess process;
    // Files are appended to, so that the lives of a restarted program follow each other.
    for (const char *word : {"first", "second"}) {
        QVERIFY(process.Start(kShell, {"-c", std::string("echo ") + word + "; echo " + word + " >&2"},
                              std::string(), {}, outFile.toStdString(), errFile.toStdString()));
        // The next turn of the loop starts the same object again, which is refused while the first
        // program runs.
        QTRY_VERIFY(!process.Running());
    }
    QCOMPARE(readFile(outFile), std::string("first\nsecond\n"));
    QCOMPARE(readFile(errFile), std::string("first\nsecond\n"));
}

void tst_ChildProcess::folderAndEnvironment()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Both are set in the test's own environment, which the child inherits except for what the
    // call below changes.
    qputenv("TST_CHILDPROCESS_GONE", "here");
    qputenv("TST_CHILDPROCESS_KEPT", "kept");
    std::ostringstream log;
    ChildProcess process;
    // ${NAME-unset} prints "unset" just for a variable that does not exist, and an empty line for
    // one that is empty. The third line thus shows that an empty value passed here removes the
    // variable from the child's environment.
    auto reader = process.StartReadingAll(
        kShell,
        {"-c", "pwd -P; echo \"$TST_CHILDPROCESS_SET\"; echo \"${TST_CHILDPROCESS_GONE-unset}\";"
               " echo \"$TST_CHILDPROCESS_KEPT\""},
        dir.path().toStdString(), {{"TST_CHILDPROCESS_SET", "set"}, {"TST_CHILDPROCESS_GONE", ""}},
        log);
    QVERIFY(reader);
    // pwd -P prints the path with symbolic links resolved, so the expected one has to be resolved
    // as well; a temporary folder may lie behind a link.
    const QString folder = QFileInfo(dir.path()).canonicalFilePath();
    QCOMPARE(readAll(*reader), (QStringList{folder, "set", "unset", "kept"}));
    QTRY_VERIFY(!process.Running());
    QCOMPARE(process.ExitCode(), 0);
}

void tst_ChildProcess::cannotStart()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string missing = dir.filePath(QStringLiteral("no-such-program")).toStdString();
    std::ostringstream log;
    ChildProcess process;
    QVERIFY(!process.Start(missing, {}, std::string(), {}, std::string(), std::string()));
    QVERIFY(!process.StartReadingAll(missing, {}, std::string(), {}, log));
    // The program exists here, so it is the folder that makes the start fail.
    QVERIFY(!process.StartReadingAll(kShell, {"-c", "true"},
                                     dir.filePath(QStringLiteral("no-such-folder")).toStdString(),
                                     {}, log));
    QVERIFY(!process.Running());
    QCOMPARE(process.Pid(), -1);

    // Nor while the one started before runs.
    QVERIFY(process.Start(kShell, {"-c", "exec sleep 60"}, std::string(), {}, std::string(),
                          std::string()));
    // The refused start must leave the running program as it was, which the unchanged process
    // number shows.
    const pid_t first = process.Pid();
    QVERIFY(!process.StartReadingAll(kShell, {"-c", "true"}, std::string(), {}, log));
    QCOMPARE(process.Pid(), first);
    process.Stop();
    QVERIFY(!process.Running());
}

void tst_ChildProcess::stopAndKill_data()
{
    QTest::addColumn<bool>("kill");
    // Empty means that the script sets no trap, so the signal itself ends the program.
    QTest::addColumn<QString>("lastWords"); // printed on SIGTERM, by a program that then exits

    QTest::newRow("stop ends it") << false << QString();
    QTest::newRow("stop lets it end by itself") << false << "ending";
    QTest::newRow("kill ends it at once") << true << QString();
}

void tst_ChildProcess::stopAndKill()
{
    QFETCH(bool, kill);
    QFETCH(QString, lastWords);

    // A shell runs its trap once the command under way has ended, so it sleeps in short steps;
    // without a trap, the sleep is the process itself.
    const std::string script = lastWords.isEmpty()
        ? std::string("echo running; exec sleep 60")
        : "trap 'echo " + lastWords.toStdString()
            + "; exit 0' TERM; echo running; while :; do sleep 0.1; done";
    std::ostringstream log;
    ChildProcess process;
    auto reader = process.StartReadingAll(kShell, {"-c", script}, std::string(), {}, log);
    QVERIFY(reader);
    OutputReader::Line line;
    QVERIFY(reader->Wait(line, 10000));
    QCOMPARE(line.text, std::string("running"));
    QVERIFY(process.Running());
    QVERIFY(process.ResidentKiB() > 0);
    // May still be 0, since the program has hardly computed anything yet.
    QVERIFY(process.CpuSeconds() >= 0);

    if (kill)
        process.Kill();
    else
        process.Stop();
    // Checked without polling: Stop and Kill must not return before the process is gone.
    QVERIFY(!process.Running());
    QCOMPARE(process.ResidentKiB(), -1L);
    // An end by signal counts as a crash even when Stop asked for it; a trap that exits with 0
    // makes it a normal end.
    QCOMPARE(process.Crashed(), lastWords.isEmpty());
    if (!lastWords.isEmpty()) {
        QCOMPARE(process.ExitCode(), 0);
        // Output printed before the end can still be read afterwards. "running" was taken above,
        // so just the last words are left.
        QCOMPARE(readAll(*reader), QStringList{lastWords});
    }
}

QTEST_GUILESS_MAIN(tst_ChildProcess)
#include "tst_childprocess.moc"
