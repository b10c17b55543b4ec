/*
 * Checks a built Debian package from the outside: the control data, files, manual pages, service
 * unit and maintainer scripts are read with the system's own tools, and the packed programs are
 * run. initTestCase finds the package and unpacks it, and the tests after it read the package path
 * and the scratch folder it leaves behind, so nothing works without it. Tests with a _data partner
 * take one row of its table per run. Output runs a tool to its end, while WaitForLine follows a
 * program that keeps running. The two systemd-analyze checks work on a changed copy of the unit,
 * the line check on the unit as packed.
 */
#include <QtTest>

// The Debian package that CPack built from this build (the package_build test), unpacked into a
// scratch folder as dpkg would lay it out, and its programs run from there.
class tst_Package : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void controlFields();
    void contents_data();
    void contents();
    void standInSaysWhatItIsFor();
    void manualPagesRender_data();
    void manualPagesRender();
    void unpackedProgramAnswersGetValue();
    void serviceUnitVerifies();
    void serviceUnitLines_data();
    void serviceUnitLines();
    void serviceExposure();
    void maintainerScripts_data();
    void maintainerScripts();

private:
    // Gives the field's value as dpkg-deb prints it, with the newline at its end, so exact
    // comparisons must include that newline.
    QString Field(const QString &name);
    // Empty when the unit cannot be read; the checks that use it then fail, because no expected
    // line is found.
    QString UnitText();
    // The unit as the package holds it, in a scratch folder, naming the unpacked program.
    QString UnitCopy(QTemporaryDir &folder);
    // Takes paths without a leading slash, such as usr/bin/quorvant, because QTemporaryDir refuses
    // absolute ones and returns an empty string.
    QString Unpacked(const QString &path) const { return unpacked.filePath(path); }

    // Set once in initTestCase; Field and maintainerScripts hand it to dpkg-deb.
    QString deb;
    // Lives as long as the test object and is deleted with it, so every test sees the same
    // unpacked files and should leave them unchanged.
    QTemporaryDir unpacked;
};

namespace {

// Runs program to its end; its standard output, or a failed test.
QString Output(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    // A program that could not be started ends up here too, as does one that crashed, whose exit
    // code would mean nothing.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        qWarning() << program << arguments << "did not finish:" << process.errorString();
        // The value -1 makes a caller that compares the status with 0 fail; a caller without
        // exitCode has only the warning and the empty text to go by.
        if (exitCode)
            *exitCode = -1;
        return QString();
    }
    // A caller that asks for the status judges it itself; for the others a nonzero status puts the
    // program's standard error in the test log.
    if (exitCode)
        *exitCode = process.exitCode();
    else if (process.exitCode() != 0)
        qWarning() << program << arguments << process.readAllStandardError();
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Waits until process has printed a line holding text, on either channel; returns that line.
QString WaitForLine(QProcess &process, const QString &text, QString &seen)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 15000) {
        // seen belongs to the caller and keeps growing over several calls, so a line that came in
        // during an earlier wait is still found by a later one. It also serves as the message when
        // a check fails.
        seen += QString::fromUtf8(process.readAllStandardOutput());
        seen += QString::fromUtf8(process.readAllStandardError());
        const QStringList lines = seen.split(QLatin1Char('\n'));
        for (const QString &line : lines)
            if (line.contains(text))
                return line;
        // Looked at only after the output has been searched, so the last words of a program that
        // has just ended still count.
        if (process.state() == QProcess::NotRunning)
            return QString();
        // This watches standard output alone, so a line on standard error is noticed when the 200
        // ms are over at the latest. The wait also lets QProcess notice the program's end, as no
        // event loop runs here.
        process.waitForReadyRead(200);
    }
    return QString();
}

// Takes what follows the last colon: a line ending in ":4057" gives 4057. An empty line, as
// WaitForLine returns on failure, or text that is no number gives 0, which callers treat as no
// port.
quint16 PortOf(const QString &listeningLine)
{
    return quint16(listeningLine.section(QLatin1Char(':'), -1).trimmed().toUInt());
}

} // namespace

void tst_Package::initTestCase()
{
    const QString arch =
        Output(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")}).trimmed();
    QVERIFY(!arch.isEmpty());
    // The name must match what CPack wrote: version 1.2.0 on amd64 would give
    // quorvant_1.2.0_amd64.deb. The architecture is asked of dpkg, so the test expects a package
    // for the machine it runs on.
    deb = QDir(QStringLiteral(PACKAGE_DIR))
              .filePath(QStringLiteral("quorvant_%1_%2.deb")
                            .arg(QStringLiteral(QUORVANT_VERSION), arch));
    QVERIFY2(QFile::exists(deb), qPrintable(deb));
    QVERIFY(unpacked.isValid());
    int status = 0;
    // The -x option only extracts the files: no maintainer script runs and the machine's package
    // database is untouched.
    Output(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), deb, unpacked.path()}, &status);
    QCOMPARE(status, 0);
}

QString tst_Package::Field(const QString &name)
{
    return Output(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, name});
}

void tst_Package::controlFields()
{
    QCOMPARE(Field(QStringLiteral("Package")), QStringLiteral("quorvant\n"));
    QCOMPARE(Field(QStringLiteral("Version")), QStringLiteral(QUORVANT_VERSION "\n"));

    // Found from the binaries, so every Qt library they link names its package.
    const QString depends = Field(QStringLiteral("Depends"));
    for (const char *library : {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6"})
        QVERIFY2(depends.contains(QLatin1String(library)), qPrintable(depends));
    // The maintainer scripts make the service user with it.
    QVERIFY2(depends.contains(QLatin1String("adduser")), qPrintable(depends));

    // A summary line, then a long description of more lines.
    const QStringList description =
        Field(QStringLiteral("Description")).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // At least four lines that are not empty: the summary and three more.
    QVERIFY2(description.size() > 3, qPrintable(description.join(QLatin1Char('\n'))));
    // In a control file a leading blank marks a continued line, so the summary must have none and
    // the line after it must have one.
    QVERIFY(!description.first().startsWith(QLatin1Char(' ')));
    QVERIFY(description.at(1).startsWith(QLatin1Char(' ')));

    // Running the unpacked program shows that it starts with the libraries of this machine and
    // that its own version agrees with the package's.
    QCOMPARE(Output(Unpacked(QStringLiteral("usr/bin/quorvant")), {QStringLiteral("--version")}),
             QStringLiteral("quorvant " QUORVANT_VERSION "\n"));
}

void tst_Package::contents_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");

    // Each program gives two rows: aries-sim, for one, must be at usr/bin/aries-sim with the
    // execute bit and have its page at usr/share/man/man1/aries-sim.1.gz without it.
    for (const char *program : {"quorvant", "aries-sim", "stars-server", "stars-client"}) {
        QTest::addRow("%s", program) << QStringLiteral("usr/bin/%1").arg(program) << true;
        QTest::addRow("%s manual page", program)
            << QStringLiteral("usr/share/man/man1/%1.1.gz").arg(program) << false;
    }
    QTest::newRow("ARIES.cfg manual page") << "usr/share/man/man5/ARIES.cfg.5.gz" << false;
    for (const char *doc : {"README.md", "ARIES.cfg.example", "requests.md"})
        QTest::addRow("%s", doc) << QStringLiteral("usr/share/doc/quorvant/%1").arg(doc) << false;
    QTest::newRow("service unit") << "usr/lib/systemd/system/quorvant@.service" << false;
}

void tst_Package::contents()
{
    QFETCH(QString, path);
    QFETCH(bool, executable);

    const QFileInfo info(Unpacked(path));
    QVERIFY2(info.isFile(), qPrintable(path));
    // Compared both ways, so a manual page or the unit packed with an execute bit fails just as a
    // program without one does.
    QCOMPARE(info.isExecutable(), executable);
}

void tst_Package::standInSaysWhatItIsFor()
{
    // With -dc gzip writes the text to its output and leaves the packed page in place for the
    // other tests.
    const QString page = Output(QStringLiteral("gzip"), {QStringLiteral("-dc"),
                                Unpacked(QStringLiteral("usr/share/man/man1/stars-server.1.gz"))});
    QVERIFY2(page.contains(QLatin1String("for tests and demonstrations only")), qPrintable(page));
    const QString help =
        Output(Unpacked(QStringLiteral("usr/bin/stars-server")), {QStringLiteral("--help")});
    QVERIFY2(help.contains(QLatin1String("for tests and demonstrations only")), qPrintable(help));
}

void tst_Package::manualPagesRender_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("summary");
    // Relative to usr/share/man; manualPagesRender puts that folder in front.
    QTest::addColumn<QString>("page");
    QTest::addColumn<QStringList>("shows"); // what else the page holds

    // The programs' pages are rendered from their own --help.
    const QStringList help{"--help"};
    QTest::newRow("quorvant") << "quorvant" << "puts one ARIES motion controller on a Stars network"
                              << "man1/quorvant.1.gz" << QStringList{"--help", "--check", "ARIES.cfg(5)"};
    QTest::newRow("aries-sim") << "aries-sim"
                               << "ARIES motion controller simulator for tests and demonstrations"
                               << "man1/aries-sim.1.gz" << help;
    QTest::newRow("stars-server") << "stars-server"
                                  << "Stars server stand-in for tests and demonstrations"
                                  << "man1/stars-server.1.gz" << help;
    QTest::newRow("stars-client") << "stars-client"
                                  << "send and receive lines as a node of a Stars server"
                                  << "man1/stars-client.1.gz" << help;
    QTest::newRow("ARIES.cfg") << "ARIES.cfg" << "configuration of a Quorvant bridge"
                               << "man5/ARIES.cfg.5.gz"
                               << QStringList{"AX_LIMITS_n", "When absent: Quorvant",
                                              "--check"};
}

// What "man quorvant" and "man ARIES.cfg" show once the package is installed, rendered from
// the packed pages.
void tst_Package::manualPagesRender()
{
    QFETCH(QString, program);
    QFETCH(QString, summary);
    QFETCH(QString, page);
    QFETCH(QStringList, shows);

    const QString man = QStandardPaths::findExecutable(QStringLiteral("man"));
    if (man.isEmpty())
        QSKIP("man is not installed (scripts/setup test installs man-db)");

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Plain ASCII, one line for the summary, no pager.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    env.insert(QStringLiteral("MANWIDTH"), QStringLiteral("200"));
    env.insert(QStringLiteral("MANPAGER"), QStringLiteral("cat"));
    process.setProcessEnvironment(env);
    // The -l option makes man read this very file instead of looking the name up, so a page
    // installed on the machine cannot stand in for the packed one.
    process.start(man, {QStringLiteral("-l"), Unpacked(QStringLiteral("usr/share/man/") + page)});
    QVERIFY(process.waitForFinished(60000));
    const QString rendered = QString::fromUtf8(process.readAllStandardOutput());
    const QString errors = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(process.exitCode() == 0, qPrintable(errors));
    // The form of a page's NAME section, "quorvant - puts one ARIES motion controller on a Stars
    // network" for the first row.
    QVERIFY2(rendered.contains(QStringLiteral("%1 - %2").arg(program, summary)),
             qPrintable(rendered));
    for (const QString &text : std::as_const(shows))
        QVERIFY2(rendered.contains(text), qPrintable(text + QStringLiteral(" not in\n") + rendered));
    // groff found nothing to warn about.
    QVERIFY2(errors.isEmpty(), qPrintable(errors));
}

// Sends one request through the whole chain: client, Stars server, quorvant, simulator and back.
// The order matters: both ports must be known before ARIES.cfg is written, and quorvant must be
// admitted before the client asks for it.
void tst_Package::unpackedProgramAnswersGetValue()
{
    // Declared before the processes and so destroyed after them: when a check returns early, each
    // QProcess kills its program before the folder is removed.
    QTemporaryDir site;
    QStringList keys;
    // Fresh random keys for each run, one per line. The server, quorvant's folder and the client
    // all share this one file.
    for (int i = 0; i < 3; ++i)
        keys << QString::number(QRandomGenerator::global()->generate64(), 36);
    QFile key(site.filePath(QStringLiteral("Quorvant.key")));
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write(keys.join(QLatin1Char('\n')).toUtf8());
    // Closing writes the buffered text out, which must happen before another process reads the
    // file.
    key.close();

    QString simOutput;
    QProcess sim;
    // Port 0 lets the system choose a free port, so runs side by side do not collide; the real
    // number is read from the program's output.
    sim.start(Unpacked(QStringLiteral("usr/bin/aries-sim")),
              {QStringLiteral("--port"), QStringLiteral("0")});
    const quint16 simPort = PortOf(WaitForLine(sim, QStringLiteral("listening on"), simOutput));
    QVERIFY2(simPort != 0, qPrintable(simOutput));

    QString serverOutput;
    QProcess server;
    server.start(Unpacked(QStringLiteral("usr/bin/stars-server")),
                 {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--keys"),
                  key.fileName()});
    const quint16 starsPort =
        PortOf(WaitForLine(server, QStringLiteral("listening on"), serverOutput));
    QVERIFY2(starsPort != 0, qPrintable(serverOutput));

    QFile cfg(site.filePath(QStringLiteral("ARIES.cfg")));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    // Naming axis 2 Theta ties the two ends of the test together: the client asks for
    // Quorvant.Theta, and the simulator must see RDP2.
    cfg.write("ARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\nAX_NAME_2 Theta\n");
    cfg.write("ARIES_PORT " + QByteArray::number(simPort) + "\nSTARS_PORT "
              + QByteArray::number(starsPort) + '\n');
    cfg.close();

    QProcess quorvant;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program run on a machine without a display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    quorvant.setProcessEnvironment(env);
    quorvant.start(Unpacked(QStringLiteral("usr/bin/quorvant")), {site.path()});
    // Without this wait the client could send its request before the server knows a node named
    // Quorvant.
    QVERIFY(!WaitForLine(server, QStringLiteral("admitted Quorvant"), serverOutput).isEmpty());

    const QString answer = Output(Unpacked(QStringLiteral("usr/bin/stars-client")),
                                  {QStringLiteral("--port"), QString::number(starsPort),
                                   QStringLiteral("--node"), QStringLiteral("term1"),
                                   QStringLiteral("--keys"), key.fileName(),
                                   QStringLiteral("Quorvant.Theta GetValue")});
    // The position the simulator gave for axis 2 is the one the client got.
    const QString simAnswer = WaitForLine(sim, QStringLiteral("\tRDP2\t"), simOutput);
    QVERIFY2(simAnswer.startsWith(QLatin1String("< ")), qPrintable(simOutput));
    // The value is the last field after a tab. If that is 1500, the client must have printed
    // "Quorvant.Theta>term1 @GetValue 1500".
    const QString position = simAnswer.section(QLatin1Char('\t'), -1).trimmed();
    QCOMPARE(answer, QStringLiteral("Quorvant.Theta>term1 @GetValue %1\n").arg(position));

    // quorvant is stopped first, while both its peers are still running.
    for (QProcess *process : {&quorvant, &server, &sim}) {
        process->terminate();
        QVERIFY(process->waitForFinished(10000));
    }
    // On Unix terminate sends SIGTERM, and a program that does not handle it counts as crashed.
    // These two checks therefore require quorvant to catch the signal and leave with 0; the other
    // two programs only have to end.
    QCOMPARE(quorvant.exitStatus(), QProcess::NormalExit);
    QCOMPARE(quorvant.exitCode(), 0);
}

void tst_Package::serviceUnitVerifies()
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed (scripts/setup test installs systemd)");
    // It checks the unit's Documentation= by running man.
    if (QStandardPaths::findExecutable(QStringLiteral("man")).isEmpty())
        QSKIP("man is not installed (scripts/setup test installs man-db)");

    QTemporaryDir folder;
    const QString copy = UnitCopy(folder);
    QVERIFY(!copy.isEmpty());

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Lets man find the unpacked pages, so the unit's documentation is looked up in the package
    // and not on the machine.
    env.insert(QStringLiteral("MANPATH"), Unpacked(QStringLiteral("usr/share/man")));
    process.setProcessEnvironment(env);
    process.start(analyze, {QStringLiteral("verify"), copy});
    QVERIFY(process.waitForFinished(60000));
    const QString said =
        QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    // Unknown keys are only warned about, so a clean check says nothing at all.
    QCOMPARE(said, QString());
    QCOMPARE(process.exitCode(), 0);
}

QString tst_Package::UnitText()
{
    QFile unit(Unpacked(QStringLiteral("usr/lib/systemd/system/quorvant@.service")));
    if (!unit.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(unit.readAll());
}

// Only the ExecStart line is changed, and it must be in the unit exactly as written here, newline
// included; otherwise the result is empty, which both callers check. In the replacement arg fills
// %1 alone and leaves systemd's own %i as it is.
QString tst_Package::UnitCopy(QTemporaryDir &folder)
{
    QString text = UnitText();
    const QString execStart = QStringLiteral("ExecStart=/usr/bin/quorvant /etc/quorvant/%i\n");
    if (!text.contains(execStart)) {
        qWarning().noquote() << "no" << execStart << "in" << text;
        return QString();
    }
    // The checks want the program and its manual page where the unit names them: those of the
    // unpacked package, not of this machine.
    text.replace(execStart, QStringLiteral("ExecStart=%1 /etc/quorvant/%i\n")
                                .arg(Unpacked(QStringLiteral("usr/bin/quorvant"))));
    // The name stays the same because systemd reads the kind of unit from the suffix and sees from
    // the @ that it is a template.
    QFile copy(folder.filePath(QStringLiteral("quorvant@.service")));
    if (!copy.open(QIODevice::WriteOnly) || copy.write(text.toUtf8()) < 0)
        return QString();
    // The file is closed when copy goes out of scope on return, so its text is on disk before the
    // caller starts systemd-analyze.
    return copy.fileName();
}

void tst_Package::serviceUnitLines_data()
{
    QTest::addColumn<QString>("line");

    // What scripts/service-test shows at work under a real systemd, here only as lines.
    QTest::newRow("ready told, then watched") << "Type=notify";
    QTest::newRow("watchdog") << "WatchdogSec=20s";
    QTest::newRow("no bridge without its configuration")
        << "AssertPathExists=/etc/quorvant/%i/ARIES.cfg";
    QTest::newRow("a journal name of its own") << "SyslogIdentifier=quorvant@%i";
    // This row and the next belong together: the empty file system covers /etc/quorvant, and the
    // bind mount brings back the one folder the instance needs.
    QTest::newRow("the other folders hidden") << "TemporaryFileSystem=/etc/quorvant:ro";
    QTest::newRow("its own folder shown") << "BindReadOnlyPaths=/etc/quorvant/%i";
    QTest::newRow("a cache for the fonts") << "CacheDirectory=quorvant/%i";
    // For a system service %C is /var/cache, so an instance called beam1 gets
    // /var/cache/quorvant/beam1, the same folder that CacheDirectory creates.
    QTest::newRow("the cache named to the program") << "Environment=XDG_CACHE_HOME=%C/quorvant/%i";
    QTest::newRow("set-up mistakes not restarted") << "RestartPreventExitStatus=1 2";
}

void tst_Package::serviceUnitLines()
{
    QFETCH(QString, line);
    // Whole lines are compared, so Type=notify-reload would not pass for Type=notify, nor would a
    // line with a blank at its end.
    const QStringList lines = UnitText().split(QLatin1Char('\n'));
    QVERIFY2(lines.contains(line), qPrintable(line));
}

// What "systemd-analyze security" says of the unit, read from the file alone.
void tst_Package::serviceExposure()
{
    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    if (analyze.isEmpty())
        QSKIP("systemd-analyze is not installed (scripts/setup test installs systemd)");
    QTemporaryDir folder;
    const QString copy = UnitCopy(folder);
    QVERIFY(!copy.isEmpty());

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Keeps colour codes out of the output, where they could come between the text and the number
    // that the pattern looks for.
    env.insert(QStringLiteral("SYSTEMD_COLORS"), QStringLiteral("0"));
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(folder.path());
    // With --offline=true the unit file itself is rated, so the service need not be loaded and no
    // running systemd is asked.
    process.start(analyze, {QStringLiteral("security"), QStringLiteral("--offline=true"),
                            QStringLiteral("--no-pager"), copy});
    QVERIFY(process.waitForFinished(60000));
    const QString said = QString::fromUtf8(process.readAllStandardOutput());
    // From "Overall exposure level for quorvant@.service: 1.4 OK" this captures 1.4. Lower numbers
    // mean a more closed service.
    static const QRegularExpression overall(QStringLiteral("Overall exposure level for \\S+: ([0-9.]+)"));
    const QRegularExpressionMatch match = overall.match(said);
    QVERIFY2(match.hasMatch(), qPrintable(said + QString::fromUtf8(process.readAllStandardError())));
    // 1.5 or less; the rest is the network, which a bridge needs.
    QVERIFY2(match.captured(1).toDouble() <= 1.5, qPrintable(said));
}

void tst_Package::maintainerScripts_data()
{
    QTest::addColumn<QString>("script");
    // Must be in the script letter for letter, quotes included. The quotes keep the shell from
    // expanding the star, so the helper gets the pattern for all instances; the purge names the
    // template instead.
    QTest::addColumn<QString>("through");

    QTest::newRow("postinst restarts through deb-systemd-invoke")
        << "postinst" << "deb-systemd-invoke try-restart 'quorvant@*.service'";
    QTest::newRow("prerm stops through deb-systemd-invoke")
        << "prerm" << "deb-systemd-invoke stop 'quorvant@*.service'";
    QTest::newRow("postrm purges through deb-systemd-helper")
        << "postrm" << "deb-systemd-helper purge 'quorvant@.service'";
}

// Starting, stopping and restarting go through the helpers, which ask policy-rc.d; only the
// reloads of the manager, which start nothing, are systemctl's own.
void tst_Package::maintainerScripts()
{
    QFETCH(QString, script);
    QFETCH(QString, through);

    QTemporaryDir control;
    int status = 0;
    // The -e option extracts the package's control files, the maintainer scripts among them,
    // without running any.
    Output(QStringLiteral("dpkg-deb"), {QStringLiteral("-e"), deb, control.path()}, &status);
    QCOMPARE(status, 0);
    QFile file(control.filePath(script));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY2(text.contains(through), qPrintable(text));
    // Finds systemctl at the start of a line, or after a blank or one of ; & | (, then options,
    // then a verb that acts on a unit. "systemctl --no-block stop x" matches, while "systemctl
    // --system daemon-reload" does not, as the word after the options must begin with a listed
    // verb.
    static const QRegularExpression direct(QStringLiteral(
        "(^|[;&|(]|\\s)systemctl(\\s+--\\S+)*\\s+(start|stop|restart|try-restart|reload|enable|disable)\\b"),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = direct.match(text);
    // On failure the message is the matched piece of the script, which shows the call to look for.
    QVERIFY2(!match.hasMatch(), qPrintable(match.captured(0)));
}

// The guiless main makes a QCoreApplication, so the test itself needs no display.
QTEST_GUILESS_MAIN(tst_Package)
#include "tst_package.moc"
