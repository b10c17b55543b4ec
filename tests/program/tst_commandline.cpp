#include "ariessim.h"
#include "app/mainwindow.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QtTest>

#include <memory>

// The operator's command line, end to end: typed text to the controller, its answer into the
// window's log; and the program's start-up against a running simulator.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void typedCommandAnswerIsLogged();
    void typedTextGoesOutAsTyped_data();
    void typedTextGoesOutAsTyped();
    void programReadsSpeedTablesAtStart();

private:
    QStringList logLines(const MainWindow &window) const;
    void type(MainWindow &window, const QString &text);

    std::unique_ptr<QTemporaryDir> dir;
    QString previousDir;
    std::unique_ptr<AriesSim> sim;
};

void tst_CommandLine::init()
{
    previousDir = QDir::currentPath();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QVERIFY(QDir::setCurrent(dir->path()));

    sim = std::make_unique<AriesSim>();
    QVERIFY(sim->listen());

    QFile cfg(QStringLiteral("ARIES.cfg"));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write(QStringLiteral("ARIES_IP 127.0.0.1\nARIES_PORT %1\nAX_NAME_2 Theta\n")
                  .arg(sim->serverPort())
                  .toLatin1());
    cfg.close();
    // The Stars client ends the process without a key file.
    QFile key(QStringLiteral("Quorvant.key"));
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write(QByteArray::number(QRandomGenerator::global()->generate64()));
    key.close();
}

void tst_CommandLine::cleanup()
{
    sim.reset();
    QDir::setCurrent(previousDir);
    dir.reset();
}

QStringList tst_CommandLine::logLines(const MainWindow &window) const
{
    const QString text =
        window.findChild<QPlainTextEdit *>(QStringLiteral("TextDisp"))->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

void tst_CommandLine::type(MainWindow &window, const QString &text)
{
    auto *input = window.findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    input->clear();
    QTest::keyClicks(input, text);
    QTest::keyClick(input, Qt::Key_Return);
}

void tst_CommandLine::typedCommandAnswerIsLogged()
{
    QSignalSpy commands(sim.get(), &AriesSim::commandReceived);
    MainWindow window;
    // The axis's status and the speed-table reads come first and are not logged.
    QTRY_COMPARE(commands.size(), 13);

    sim->setPosition(2, 350);
    type(window, QStringLiteral("RDP2"));
    QTRY_COMPARE(logLines(window), QStringList{"C RDP2 350"});
    auto *input = window.findChild<QLineEdit *>(QStringLiteral("CMDInput"));
    QCOMPARE(input->text(), QStringLiteral("RDP2"));

    // Enter again sends the kept line again.
    QTest::keyClick(input, Qt::Key_Return);
    QTRY_COMPARE(logLines(window), (QStringList{"C RDP2 350", "C RDP2 350"}));
    QCOMPARE(commands.last().at(0).toString(), QStringLiteral("RDP2"));
    QCOMPARE(commands.size(), 15);
}

void tst_CommandLine::typedTextGoesOutAsTyped_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("logged");

    QTest::newRow("rejected command is logged") << "FOO" << QStringList{"E FOO"};
    QTest::newRow("empty line") << "" << QStringList{"E"};
    // The controller echoes the command without blanks: no match, no log line.
    QTest::newRow("blanks and lower case kept") << "  rdp2 " << QStringList{};
    // Nor with its arguments, which the typed text is cut from to find the answer.
    QTest::newRow("arguments in the typed text") << "STR2/0" << QStringList{"E STR2"};
    QTest::newRow("speed-table read with its slot")
        << "RTB2/9" << QStringList{"C RTB2 9 2000 8000 44 44 50 0 0"};
}

void tst_CommandLine::typedTextGoesOutAsTyped()
{
    QFETCH(QString, typed);
    QFETCH(QStringList, logged);

    QSignalSpy commands(sim.get(), &AriesSim::commandReceived);
    MainWindow window;
    QTRY_COMPARE(commands.size(), 13);

    type(window, typed);
    QTRY_COMPARE(commands.size(), 14);
    QCOMPARE(commands.last().at(0).toString(), typed);

    // Answers are handled in order, so once this one is logged the one before has been too.
    type(window, QStringLiteral("RDP2"));
    logged << QStringLiteral("C RDP2 0");
    QTRY_COMPARE(logLines(window), logged);
}

void tst_CommandLine::programReadsSpeedTablesAtStart()
{
    QSignalSpy commands(sim.get(), &AriesSim::commandReceived);
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(dir->path());
    program.start(QStringLiteral(QUORVANT_EXE), {});
    QVERIFY(program.waitForStarted());

    QStringList expected{"STR2"};
    for (int slot = 0; slot < 12; ++slot)
        expected << QStringLiteral("RTB2/%1").arg(slot);
    QTRY_COMPARE(commands.size(), expected.size());
    QStringList received;
    for (const QList<QVariant> &command : commands)
        received << command.at(0).toString();
    QCOMPARE(received, expected);
    QCOMPARE(program.state(), QProcess::Running);

    program.kill();
    program.waitForFinished();
}

QTEST_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
