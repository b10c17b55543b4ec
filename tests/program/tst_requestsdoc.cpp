#include "ariessim.h"
#include "requestwords.h"
#include "starslineclient.h"
#include "starsserver.h"

#include <QtTest>

// Runs every example exchange of docs/requests.md against the real quorvant, the controller
// simulator and the Stars stand-in, so that the reference says what the program does.
//
// An example is a fenced block whose info string is "session". Its lines:
//   >> LINE     term1 sends LINE
//   << LINE     the next line term1 receives is LINE
//   <<* LINE    from here on LINE may arrive, any number of times, between the other lines
//   <<+ LINE    the same, but it arrives at least once before the example ends
//   [controller switched off]   the controller drops the connection, stops listening, and
//                               its axes stop where they are
//   [controller switched on]    it listens again; the example goes on once it is reconnected
//   [controller refuses stops]  it answers every stop with an error, until
//   [controller takes stops]    it stops again
// In a line, <n> stands for a whole number and a final "␣" for a blank. The "session-config"
// block is the examples' ARIES.cfg.
class tst_RequestsDoc : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void examples_data();
    void examples();
    void everyRequestWordHasAnExample();

private:
    struct Block
    {
        QString name;
        QStringList lines;
        QList<int> lineNumbers; // in the document, for messages
    };
    QList<Block> blocks;
    QByteArray config;
};

namespace {

constexpr int kLineTimeoutMs = 10000;


// A received line matches an expected one exactly, but for <n> and a final "␣".
QRegularExpression Pattern(QString expected)
{
    if (expected.endsWith(QChar(0x2423)))
        expected.replace(expected.size() - 1, 1, QLatin1Char(' '));
    QString regex = QRegularExpression::escape(expected);
    regex.replace(QRegularExpression::escape(QStringLiteral("<n>")), QStringLiteral("-?[0-9]+"));
    return QRegularExpression(QRegularExpression::anchoredPattern(regex));
}

QString Slug(const QString &heading)
{
    return heading.section(QLatin1Char(' '), 1).trimmed();
}

// The example's world: the simulator, the stand-in, quorvant in its folder and term1.
class Session
{
public:
    explicit Session(const QByteArray &config)
        : keys({QString::number(QRandomGenerator::global()->generate64(), 36),
                QString::number(QRandomGenerator::global()->generate64(), 36)})
        , server(keys)
        , client(QStringLiteral("term1"), keys)
    {
        QObject::connect(&client, &StarsLineClient::lineReceived, &client,
                         [this](const QString &line) { received << line; });
        QObject::connect(&sim, &AriesSim::answerSent, &sim, [this](const QString &line) {
            if (line.contains(QLatin1String("RTB")))
                ++tableReads;
        });
        QObject::connect(&program, &QProcess::readyReadStandardError, &program,
                         [this] {
                             debug += QString::fromLocal8Bit(program.readAllStandardError());
                         });
        axisCount = int(QString::fromUtf8(config).count(
            QRegularExpression(QStringLiteral("(?m)^AX_NAME"))));
        ok = sim.listen() && server.listen() && WriteFolder(config);
    }

    ~Session()
    {
        program.kill();
        program.waitForFinished();
    }

    bool Start(QString *why)
    {
        if (!ok) {
            *why = QStringLiteral("could not set up the simulator, the stand-in or the folder");
            return false;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_FORCE_STDERR_LOGGING"), QStringLiteral("1"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(QUORVANT_EXE), {dir.path()});
        client.connectToServer(QStringLiteral("127.0.0.1"), server.serverPort());
        // From a quiet link: admitted, and the speed tables read.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kLineTimeoutMs) {
            if (server.nodes().contains(QStringLiteral("Quorvant")) && client.isAdmitted()
                && tableReads == 12 * axisCount)
                return true;
            QTest::qWait(10);
        }
        *why = QStringLiteral("quorvant did not start: %1").arg(debug);
        return false;
    }

    bool NextLine(QString *line)
    {
        QElapsedTimer clock;
        clock.start();
        while (received.isEmpty() && clock.elapsed() < kLineTimeoutMs)
            QTest::qWait(5);
        if (received.isEmpty())
            return false;
        *line = received.takeFirst();
        return true;
    }

    // Waits until quorvant's debug output holds text once more than it did.
    bool WaitForDebug(const QString &text, qsizetype before)
    {
        QElapsedTimer clock;
        clock.start();
        while (debug.count(text) <= before && clock.elapsed() < 3 * kLineTimeoutMs)
            QTest::qWait(10);
        return debug.count(text) > before;
    }

    bool SwitchController(bool on)
    {
        if (!on) {
            port = sim.serverPort();
            const qsizetype before = debug.count(QStringLiteral("Controller connection lost"));
            sim.close();
            sim.reset();
            return WaitForDebug(QStringLiteral("Controller connection lost"), before);
        }
        const qsizetype before = debug.count(QStringLiteral("Controller connected"));
        return sim.listen(QHostAddress::LocalHost, port)
            && WaitForDebug(QStringLiteral("Controller connected"), before);
    }

    QStringList keys;
    AriesSim sim;
    StarsServer server;
    StarsLineClient client;
    QProcess program;
    QTemporaryDir dir;
    QStringList received;
    QString debug;

private:
    bool WriteFolder(const QByteArray &config)
    {
        QFile cfg(dir.filePath(QStringLiteral("ARIES.cfg")));
        QFile key(dir.filePath(QStringLiteral("Quorvant.key")));
        if (!cfg.open(QIODevice::WriteOnly) || !key.open(QIODevice::WriteOnly))
            return false;
        cfg.write(config);
        cfg.write("ARIES_IP 127.0.0.1\nARIES_PORT " + QByteArray::number(sim.serverPort())
                  + "\nSTARS_IP 127.0.0.1\nSTARS_PORT " + QByteArray::number(server.serverPort())
                  + '\n');
        key.write(keys.join(QLatin1Char('\n')).toUtf8());
        return true;
    }

    int axisCount = 0;
    int tableReads = 0;
    quint16 port = 0;
    bool ok = false;
};

// Lines that may come between the others from some point on; minimum is what must come.
struct Repeat
{
    QRegularExpression pattern;
    QString text;
    int minimum;
};

// A line that several repeats match counts first for one that must still come.
bool TakenByRepeat(QList<Repeat> &repeats, const QString &line)
{
    for (const bool owed : {true, false}) {
        for (Repeat &repeat : repeats) {
            if ((repeat.minimum > 0) == owed && repeat.pattern.match(line).hasMatch()) {
                repeat.minimum = std::max(0, repeat.minimum - 1);
                return true;
            }
        }
    }
    return false;
}

} // namespace

void tst_RequestsDoc::initTestCase()
{
    QFile doc(QStringLiteral(REQUESTS_DOC));
    QVERIFY2(doc.open(QIODevice::ReadOnly | QIODevice::Text), REQUESTS_DOC);
    const QStringList lines = QString::fromUtf8(doc.readAll()).split(QLatin1Char('\n'));

    QString heading;
    QHash<QString, int> perHeading;
    Block *open = nullptr;
    bool inConfig = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (inConfig || open) {
            if (line.startsWith(QLatin1String("```"))) {
                inConfig = false;
                open = nullptr;
            } else if (inConfig) {
                config += line.toUtf8() + '\n';
            } else if (!line.trimmed().isEmpty()) {
                open->lines << line;
                open->lineNumbers << i + 1;
            }
            continue;
        }
        if (line.startsWith(QLatin1Char('#'))) {
            heading = Slug(line);
        } else if (line == QLatin1String("```session-config")) {
            inConfig = true;
        } else if (line.startsWith(QLatin1String("```session"))) {
            QVERIFY2(line == QLatin1String("```session"),
                     qPrintable(QStringLiteral("line %1: %2").arg(i + 1).arg(line)));
            Block block;
            const int number = ++perHeading[heading];
            block.name = number == 1 ? heading : QStringLiteral("%1 (%2)").arg(heading).arg(number);
            blocks << block;
            open = &blocks.last();
        }
    }
    QVERIFY2(!open && !inConfig, "a block is not closed");
    QVERIFY2(!config.isEmpty(), "no session-config block");
    QVERIFY2(blocks.size() > 1, "no examples");
}

void tst_RequestsDoc::examples_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < blocks.size(); ++i)
        QTest::newRow(qPrintable(blocks.at(i).name)) << i;
}

void tst_RequestsDoc::examples()
{
    QFETCH(int, index);
    const Block &block = blocks.at(index);

    Session session(config);
    QString why;
    QVERIFY2(session.Start(&why), qPrintable(why));

    QList<Repeat> repeats;
    QStringList seen;
    auto where = [&](int i) {
        return QStringLiteral("requests.md line %1: %2\nreceived so far:\n  %3")
            .arg(block.lineNumbers.at(i))
            .arg(block.lines.at(i), seen.join(QStringLiteral("\n  ")));
    };
    for (int i = 0; i < block.lines.size(); ++i) {
        const QString &line = block.lines.at(i);
        if (line.startsWith(QLatin1String(">> "))) {
            session.client.sendLine(line.mid(3));
        } else if (line.startsWith(QLatin1String("<< "))) {
            const QRegularExpression expected = Pattern(line.mid(3));
            for (;;) {
                QString got;
                QVERIFY2(session.NextLine(&got), qPrintable(where(i)));
                seen << got;
                if (expected.match(got).hasMatch())
                    break;
                QVERIFY2(TakenByRepeat(repeats, got), qPrintable(where(i)));
            }
        } else if (line.startsWith(QLatin1String("<<* "))
                   || line.startsWith(QLatin1String("<<+ "))) {
            const int minimum = line.at(2) == QLatin1Char('+') ? 1 : 0;
            repeats << Repeat{Pattern(line.mid(4)), line.mid(4), minimum};
        } else if (line == QLatin1String("[controller switched off]")
                   || line == QLatin1String("[controller switched on]")) {
            QVERIFY2(session.SwitchController(line.endsWith(QLatin1String("on]"))),
                     qPrintable(where(i) + session.debug));
        } else if (line == QLatin1String("[controller refuses stops]")
                   || line == QLatin1String("[controller takes stops]")) {
            session.sim.setRejected(QStringLiteral("STP"), line.contains(QLatin1String("refuses")));
        } else {
            QFAIL(qPrintable(QStringLiteral("not a line of an example: ") + where(i)));
        }
    }

    // What must still come, then nothing unexpected before the answer to one more request.
    const int last = int(block.lines.size()) - 1;
    for (qsizetype r = 0; r < repeats.size(); ++r) {
        while (repeats.at(r).minimum > 0) {
            QString got;
            QVERIFY2(session.NextLine(&got),
                     qPrintable(QStringLiteral("no %1; ").arg(repeats.at(r).text) + where(last)));
            seen << got;
            QVERIFY2(TakenByRepeat(repeats, got), qPrintable(where(last)));
        }
    }
    session.client.sendLine(QStringLiteral("term1>Quorvant Remote"));
    for (;;) {
        QString got;
        QVERIFY2(session.NextLine(&got), qPrintable(where(last)));
        if (got == QLatin1String("Quorvant>term1 @Remote Ok:"))
            break;
        seen << got;
        QVERIFY2(TakenByRepeat(repeats, got),
                 qPrintable(QStringLiteral("unexpected at the end: ") + where(last)));
    }
}

void tst_RequestsDoc::everyRequestWordHasAnExample()
{
    QSet<QString> shown;
    for (const Block &block : std::as_const(blocks)) {
        for (const QString &line : block.lines)
            if (line.startsWith(QLatin1String(">> ")))
                shown.insert(line.section(QLatin1Char(' '), 2, 2));
    }
    // Every word of the program's request table.
    for (const char *word : requestWords)
        QVERIFY2(shown.contains(QLatin1String(word)), word);
}

QTEST_GUILESS_MAIN(tst_RequestsDoc)
#include "tst_requestsdoc.moc"
