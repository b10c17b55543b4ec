/*
 * Checks how a command line is read, first by calling the parser on a table of argument lists,
 * then by starting the executable as a child process and comparing its output, exit status and
 * traffic. The tests that keep the program running set up Peers first, because the ports the
 * simulator and the server got go into the configuration the child reads. They then wait until the
 * server lists the node Quorvant before they ask for a position as term1 or send a signal. The
 * servers live in the test's own thread, so waiting has to run the event loop for them to answer
 * the child.
 */
#include "ariessim.h"
#include "app/commandline.h"
#include "starslineclient.h"
#include "starsserver.h"
#include "testsupport.h"

#include <QtTest>

#include <csignal>
#include <sys/types.h>

// quorvant's command line: the parser on its own, then the real executable as a user starts it.
class tst_Arguments : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void answersWithoutDisplay_data();
    void answersWithoutDisplay();
    void runsInTheGivenFolder_data();
    void runsInTheGivenFolder();
    void stopsCleanlyOnSignal_data();
    void stopsCleanlyOnSignal();

private:
    // A controller simulator, a Stars stand-in and a folder set up for them, with term1 on it.
    struct Peers
    {
        // Declared before server, which is initialised from it: members are built in the order of
        // their declaration. Start() writes the same two keys to the key file, so program and
        // server agree on them.
        QStringList keys = {QString::number(QRandomGenerator::global()->generate64(), 36),
                            QString::number(QRandomGenerator::global()->generate64(), 36)};
        AriesSim sim;
        StarsServer server{keys};
        QTemporaryDir root;
        QString folder;
        // Returns false on failure instead of using QVERIFY, which leaves the function with a
        // plain return and so does not fit one that returns a value. The caller wraps the call in
        // QVERIFY.
        bool Start();
        bool Admitted(StarsLineClient &client);
    };

    // A member rather than a local of the data function: the rows hold its path, and the folder
    // has to exist still when the test function runs them.
    QTemporaryDir emptyFolder;
};

namespace {

using Action = CommandLine::Action;

// Whether the system drops signal for process pid, as it does a signal the process ignores.
bool Ignores(qint64 pid, int signal)
{
    // Linux keeps the signal masks of a process here, as text. If the file cannot be opened the
    // answer is false, which fails the caller's check.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    // The file tells no size, so it is read to its end at once.
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("SigIgn:")) {
            bool ok = false;
            // The text after the seven characters of "SigIgn:" is a tab and a hexadecimal mask in
            // which signal n is bit n - 1. For SIGHUP, number 1, bit 0 is tested; for SIGTERM,
            // number 15, it would be bit 14, or 0x4000.
            const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (mask & (1ULL << (signal - 1))) != 0;
        }
    }
    return false;
}

} // namespace

void tst_Arguments::parse_data()
{
    // Without the program's name, which parse() puts in front.
    QTest::addColumn<QStringList>("arguments");
    // False for the pass over the full command line, true for a pass over what is left once Qt has
    // taken its own options.
    QTest::addColumn<bool>("qtOptionsRemoved");
    QTest::addColumn<int>("action");
    QTest::addColumn<QString>("folder");
    // False in the rows that would run the program while options of Qt's are still among the
    // arguments, so a second pass has to follow. Help, version, check and errors are settled at
    // once, even beside Qt's options.
    QTest::addColumn<bool>("settled");

    const auto run = int(Action::Run);
    QTest::newRow("nothing: the current folder") << QStringList{} << false << run << "" << true;
    QTest::newRow("a folder") << QStringList{"/etc/quorvant/bench1"} << false << run
                              << "/etc/quorvant/bench1" << true;
    // After "--" a word that starts with a dash is a folder name, not an option.
    QTest::newRow("a folder after --") << QStringList{"--", "-odd"} << false << run << "-odd"
                                       << true;
    // Help wins, and the folder is expected to come back empty although one was given.
    QTest::newRow("help beside a folder") << QStringList{"bench1", "--help"} << false
                                          << int(Action::Help) << "" << true;
    QTest::newRow("-h beside Qt's option") << QStringList{"-platform", "offscreen", "-h"} << false
                                           << int(Action::Help) << "" << true;
    QTest::newRow("version") << QStringList{"--version"} << false << int(Action::Version) << ""
                             << true;
    QTest::newRow("-v") << QStringList{"-v"} << false << int(Action::Version) << "" << true;
    QTest::newRow("two folders") << QStringList{"a", "b"} << false << int(Action::Error) << ""
                                 << true;
    QTest::newRow("check the current folder") << QStringList{"--check"} << false
                                              << int(Action::Check) << "" << true;
    // Unlike help, a check keeps the folder it was given.
    QTest::newRow("check a folder") << QStringList{"bench1", "--check"} << false
                                    << int(Action::Check) << "bench1" << true;
    QTest::newRow("check beside Qt's option")
        << QStringList{"-platform", "offscreen", "--check", "bench1"} << false
        << int(Action::Check) << "bench1" << true;
    QTest::newRow("check two folders") << QStringList{"--check", "a", "b"} << false
                                       << int(Action::Error) << "" << true;
    QTest::newRow("help beside check") << QStringList{"--check", "--help"} << false
                                       << int(Action::Help) << "" << true;
    // An empty argument is not the same as no argument: the first is an error, the second means
    // the current folder.
    QTest::newRow("an empty folder name") << QStringList{""} << false << int(Action::Error) << ""
                                          << true;
    // Qt's -reverse is one word, not -r -e -v ...: no version, and left for Qt to take.
    QTest::newRow("Qt's -reverse") << QStringList{"-reverse", "bench1"} << false << run
                                   << "bench1" << false;
    QTest::newRow("Qt's -platform and its value")
        << QStringList{"-platform", "offscreen"} << false << run << "" << false;
    // The values of Qt's options are not folders.
    QTest::newRow("Qt's options with values, in both forms")
        << QStringList{"-style", "fusion", "--qwindowtitle", "Bench", "-stylesheet=a.qss", "bench1"}
        << false << run << "bench1" << false;
    // Refused in the first pass already, as it is no option of Qt's either; compare -reverse
    // above, which is left unsettled.
    QTest::newRow("unknown option before Qt took its own")
        << QStringList{"--bogus", "bench1"} << false << int(Action::Error) << "" << true;
    QTest::newRow("unknown option beside Qt's")
        << QStringList{"-platform", "offscreen", "-bogus"} << false << int(Action::Error) << ""
        << true;
    QTest::newRow("two folders beside Qt's option")
        << QStringList{"-style", "fusion", "a", "b"} << false << int(Action::Error) << "" << true;
    // As the last word, -platform has nothing after it to take as its value; bench1 stands before
    // it and does not count.
    QTest::newRow("Qt's option without its value")
        << QStringList{"bench1", "-platform"} << false << int(Action::Error) << "" << true;
    QTest::newRow("unknown option once Qt took its own")
        << QStringList{"--bogus", "bench1"} << true << int(Action::Error) << "" << true;
    QTest::newRow("what Qt leaves over") << QStringList{"bench1"} << true << run << "bench1"
                                         << true;
}

void tst_Arguments::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, qtOptionsRemoved);
    QFETCH(int, action);
    QFETCH(QString, folder);
    QFETCH(bool, settled);

    // The parser expects the program's name first, as in argv, so the row without arguments
    // becomes a list of one.
    arguments.prepend(QStringLiteral("quorvant"));
    const CommandLine::Request request = CommandLine::Parse(arguments, qtOptionsRemoved);
    QCOMPARE(int(request.action), action);
    QCOMPARE(request.folder, folder);
    QCOMPARE(request.settled, settled);
    // Checks both directions: an error must carry a text, and another action must not.
    QCOMPARE(request.error.isEmpty(), request.action != Action::Error);
}

void tst_Arguments::answersWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    // What the environment offers Qt: nothing at all, a platform, or a display that is not
    // there (Qt would abort on it).
    QTest::addColumn<QString>("platform");

    // Nothing creates this path, and the random number in its name keeps it from matching a folder
    // that happens to be there.
    const QString missing = QDir::temp().filePath(
        QStringLiteral("quorvant-missing-%1").arg(QRandomGenerator::global()->generate()));
    const QString version = QStringLiteral("quorvant " QUORVANT_VERSION "\n");
    // Compared below as the start of the output; the rest is the option list.
    const QString usage = QStringLiteral("Usage: %1 [options] [folder]\n").arg(QUORVANT_EXE);

    // The messages are compared to the letter, line feed included, so a change of wording in the
    // program has to be made here too.
    const QString noFolder = QStringLiteral("quorvant: folder %1 does not exist\n").arg(missing);
    // A folder that exists but holds no configuration: a bridge that would connect nowhere.
    const QString empty = emptyFolder.path();
    const QString noConfig = QStringLiteral("quorvant: folder %1 holds no ARIES.cfg\n").arg(empty);
    // The option is named without its dashes, so the same text serves for --bogus and -bogus.
    const QString unknown = QStringLiteral("quorvant: Unknown option 'bogus'.\n"
                                           "Try 'quorvant --help'.\n");
    const QString twoFolders =
        QStringLiteral("quorvant: one folder at most, not 2\nTry 'quorvant --help'.\n");
    // Empty: the child gets neither DISPLAY nor QT_QPA_PLATFORM from the test.
    const QString none;
    const QString offscreen = QStringLiteral("offscreen");
    // The colon at the start is what makes the test function put this value into DISPLAY and not
    // into QT_QPA_PLATFORM.
    const QString absentDisplay = QStringLiteral(":31999");

    QTest::newRow("--help") << QStringList{"--help"} << 0 << usage << "" << none;
    QTest::newRow("-h") << QStringList{"-h"} << 0 << usage << "" << none;
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version << "" << none;
    // The executable itself serves as a path that exists and is not a folder.
    QTest::newRow("a file, not a folder")
        << QStringList{QStringLiteral(QUORVANT_EXE)} << 2 << ""
        << QStringLiteral("quorvant: %1 is not a folder\n").arg(QUORVANT_EXE) << none;
    // The refusals must read the same whatever the environment offers, so these seven cases run
    // three times, 21 rows in all. The suffix tells the rows apart by name.
    for (const QString &platform : {none, offscreen, absentDisplay}) {
        const QString in = platform.isEmpty() ? QStringLiteral(", no platform")
            : platform == offscreen           ? QStringLiteral(", offscreen")
                                              : QStringLiteral(", absent display");
        QTest::addRow("unknown option%s", qPrintable(in))
            << QStringList{"--bogus"} << 2 << "" << unknown << platform;
        QTest::addRow("unknown option beside Qt's%s", qPrintable(in))
            << QStringList{"-style", "fusion", "-bogus"} << 2 << "" << unknown << platform;
        QTest::addRow("two folders%s", qPrintable(in))
            << QStringList{"a", "b"} << 2 << "" << twoFolders << platform;
        QTest::addRow("folder that does not exist%s", qPrintable(in))
            << QStringList{missing} << 2 << "" << noFolder << platform;
        // With an option of Qt's present the parser does not settle the run, yet the missing
        // folder must be reported without a display, even where Qt itself would abort.
        QTest::addRow("folder that does not exist after Qt's option%s", qPrintable(in))
            << QStringList{"-reverse", missing} << 2 << "" << noFolder << platform;
        QTest::addRow("folder without ARIES.cfg%s", qPrintable(in))
            << QStringList{empty} << 2 << "" << noConfig << platform;
        QTest::addRow("folder without ARIES.cfg after Qt's option%s", qPrintable(in))
            << QStringList{"-reverse", empty} << 2 << "" << noConfig << platform;
    }
    // Here the platform comes from the command line while the environment names none.
    QTest::newRow("-platform offscreen and a folder that does not exist")
        << QStringList{"-platform", "offscreen", missing} << 2 << "" << noFolder << none;
    QTest::newRow("-platform offscreen and an unknown option")
        << QStringList{"-platform", "offscreen", "--bogus"} << 2 << "" << unknown << none;
    // Qt's X11 options stay unknown on another platform, and are refused once Qt has started.
    QTest::newRow("-display on the offscreen platform")
        << QStringList{"-platform", "offscreen", "-display", ":0"} << 2 << ""
        << "quorvant: Unknown option 'display'.\nTry 'quorvant --help'.\n" << none;
}

void tst_Arguments::answersWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QString, platform);

    QProcess process;
    QProcessEnvironment env = noDisplay();
    // Three cases: a value like ":31999" is a display, another value that is not empty is a
    // platform, and an empty one leaves the environment as noDisplay() returns it.
    if (platform.startsWith(QLatin1Char(':')))
        env.insert(QStringLiteral("DISPLAY"), platform);
    else if (!platform.isEmpty())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(QUORVANT_EXE), arguments);
    // Also fails if the program could not be started, or if it went on running instead of
    // answering.
    QVERIFY(process.waitForFinished(30000));
    const QString stdErr = QString::fromLocal8Bit(process.readAllStandardError());
    const QString stdOut = QString::fromLocal8Bit(process.readAllStandardOutput());
    // Checked before the exit code, which means nothing after a crash. An abort inside Qt would
    // show here.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    // The option list is not compared word for word, so that it can grow; one known option shows
    // that it is there.
    if (out.startsWith(QLatin1String("Usage: "))) {
        QVERIFY2(stdOut.startsWith(out), qPrintable(stdOut));
        QVERIFY2(stdOut.contains(QLatin1String("--version")), qPrintable(stdOut));
    } else {
        QCOMPARE(stdOut, out);
    }
    // Help and version say nothing else; after Qt's own options, Qt may warn first (no
    // runtime folder) before the program's lines.
    if (err.isEmpty())
        QCOMPARE(stdErr, QString());
    else
        QVERIFY2(stdErr.endsWith(err), qPrintable(stdErr));
}

bool tst_Arguments::Peers::Start()
{
    // Both must listen before the configuration is written, since their port numbers are known
    // only from then on.
    if (!sim.listen() || !server.listen())
        return false;
    // A folder below root, not root itself, so that a test can start the program one level up,
    // where there is no configuration.
    folder = root.filePath(QStringLiteral("bench1"));
    if (!QDir().mkpath(folder))
        return false;
    QFile cfg(folder + QStringLiteral("/ARIES.cfg"));
    if (!cfg.open(QIODevice::WriteOnly))
        return false;
    // Names axis 2 Theta: a position set with sim.setPosition(2, ...) is what a request to
    // Quorvant.Theta must return.
    cfg.write("ARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\nAX_NAME_2 Theta\n");
    cfg.write("ARIES_PORT " + QByteArray::number(sim.serverPort()) + '\n');
    cfg.write("STARS_PORT " + QByteArray::number(server.serverPort()) + '\n');
    cfg.close();
    QFile key(folder + QStringLiteral("/Quorvant.key"));
    if (!key.open(QIODevice::WriteOnly))
        return false;
    // One key to a line. The file is flushed and closed when key goes out of scope on return,
    // before the caller starts the program.
    key.write(keys.join(QLatin1Char('\n')).toUtf8());
    return true;
}

bool tst_Arguments::Peers::Admitted(StarsLineClient &client)
{
    // Set up before the connection is opened, so that no signal is missed. The return line asks
    // isAdmitted() first because wait() looks for a new signal and would time out on one that had
    // already come.
    QSignalSpy admitted(&client, &StarsLineClient::admitted);
    client.connectToServer(QStringLiteral("127.0.0.1"), server.serverPort());
    return client.isAdmitted() || admitted.wait(10000);
}

void tst_Arguments::runsInTheGivenFolder_data()
{
    // The placeholders are filled in by the test function, because the folder does not exist until
    // its Peers have started.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("offscreenByEnvironment");

    // "%1" is the folder, "%2" the same folder relative to the working directory.
    QTest::newRow("absolute folder") << QStringList{"%1"} << true;
    QTest::newRow("relative folder") << QStringList{"%2"} << true;
    QTest::newRow("-platform offscreen before the folder")
        << QStringList{"-platform", "offscreen", "%1"} << false;
    // The folder stands between options with values and one without, so it must be told apart from
    // Fusion and Bench.
    QTest::newRow("Qt's options with values around the folder")
        << QStringList{"-style", "Fusion", "%1", "--qwindowtitle", "Bench", "-reverse"} << true;
}

void tst_Arguments::runsInTheGivenFolder()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, offscreenByEnvironment);

    // Declared before the process, so that it is destroyed after it: the child is gone before its
    // servers and its folder are.
    Peers peers;
    QVERIFY(peers.Start());
    // The program can only learn this number from the simulator named in the folder's
    // configuration, so the answer below shows that the right file was read.
    peers.sim.setPosition(2, 4321);
    for (QString &argument : arguments)
        argument.replace(QLatin1String("%1"), peers.folder)
            .replace(QLatin1String("%2"), QStringLiteral("bench1"));

    QProcess process;
    QProcessEnvironment env = noDisplay();
    if (offscreenByEnvironment)
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    // Started from the folder above, which holds no ARIES.cfg of its own.
    process.setWorkingDirectory(peers.root.path());
    process.start(QStringLiteral(QUORVANT_EXE), arguments);
    QVERIFY(process.waitForStarted());
    // Polls while the event loop runs, which the server needs to admit the program. Without this
    // wait the request could be sent before there is a node to receive it.
    QTRY_VERIFY_WITH_TIMEOUT(peers.server.nodes().contains(QStringLiteral("Quorvant")), 10000);

    StarsLineClient client(QStringLiteral("term1"), peers.keys);
    // Created before the client connects, so it records from the start; the first line it holds
    // must be the answer.
    QSignalSpy lines(&client, &StarsLineClient::lineReceived);
    QVERIFY(peers.Admitted(client));
    client.sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
    QVERIFY(lines.wait(5000));
    QCOMPARE(lines.first().at(0).toString(), QStringLiteral("Quorvant.Theta>term1 @GetValue 4321"));

    // Killed outright, since how the program ends is the subject of the next test. Waiting
    // afterwards lets the process be gone before its object is destroyed.
    process.kill();
    process.waitForFinished();
}

void tst_Arguments::stopsCleanlyOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("hangUpIgnored"); // by whoever started it, as nohup does
    // False only for the hang-up under nohup, where the program must go on serving.
    QTest::addColumn<bool>("ends");

    QTest::newRow("SIGTERM, as a service manager stops it") << int(SIGTERM) << false << true;
    QTest::newRow("SIGINT, as Ctrl-C") << int(SIGINT) << false << true;
    QTest::newRow("SIGHUP, as a closed terminal") << int(SIGHUP) << false << true;
    QTest::newRow("SIGHUP under nohup") << int(SIGHUP) << true << false;
}

void tst_Arguments::stopsCleanlyOnSignal()
{
    QFETCH(int, signal);
    QFETCH(bool, hangUpIgnored);
    QFETCH(bool, ends);

    Peers peers;
    QVERIFY(peers.Start());
    peers.sim.setPosition(2, 4321);
    QProcess process;
    QProcessEnvironment env = noDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    // Runs in the child between fork and exec. An ignored signal stays ignored across exec,
    // whereas a handler would be reset. The function is written ::signal because the local
    // variable of that name hides it.
    if (hangUpIgnored)
        process.setChildProcessModifier([] { ::signal(SIGHUP, SIG_IGN); });
    process.start(QStringLiteral(QUORVANT_EXE), {peers.folder});
    QVERIFY(process.waitForStarted());
    // A signal sent earlier could meet the program before it has set up its own handling, and
    // would then end it by the default action.
    QTRY_VERIFY_WITH_TIMEOUT(peers.server.nodes().contains(QStringLiteral("Quorvant")), 10000);

    // Zero says only that the signal was sent, not what the program did with it.
    QCOMPARE(::kill(pid_t(process.processId()), signal), 0);
    if (!ends) {
        // An ignored signal is dropped as it is sent: the program has left it ignored, and
        // goes on serving.
        QVERIFY(Ignores(process.processId(), signal));
        // A full request and answer after the signal shows more than a process that still exists:
        // both of its connections must work.
        StarsLineClient client(QStringLiteral("term1"), peers.keys);
        QSignalSpy lines(&client, &StarsLineClient::lineReceived);
        QVERIFY(peers.Admitted(client));
        client.sendLine(QStringLiteral("term1>Quorvant.Theta GetValue"));
        QVERIFY(lines.wait(5000));
        QCOMPARE(lines.first().at(0).toString(),
                 QStringLiteral("Quorvant.Theta>term1 @GetValue 4321"));
        QCOMPARE(process.state(), QProcess::Running);
        // SIGTERM is not ignored in this row, so the program ends here too and the checks below
        // hold for all four rows.
        process.terminate();
    }
    QVERIFY(process.waitForFinished(10000));
    // A process ended by a signal's default action is reported as CrashExit. NormalExit with code
    // 0 means that the program caught the signal and left by itself.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // Polled, because the server notices the closed connection only when its events are handled,
    // which may be after the process has ended.
    QTRY_VERIFY(!peers.server.nodes().contains(QStringLiteral("Quorvant")));
}

// The test itself needs an event loop for processes and sockets but no display, so it runs without
// a GUI application.
QTEST_GUILESS_MAIN(tst_Arguments)
#include "tst_arguments.moc"
