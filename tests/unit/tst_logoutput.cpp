#include "link/logoutput.h"

#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Both ends of a channel to a reader that the test plays: a pipe, or a stream socket as the
// journal gives a service.
struct Channel
{
    int reader = -1;
    int writer = -1;

    explicit Channel(bool socket)
    {
        int fds[2] = {-1, -1};
        const bool made = socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0
                                 : ::pipe(fds) == 0;
        if (!made)
            return;
        reader = fds[0];
        writer = fds[1];
        ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
    }
    ~Channel()
    {
        for (int fd : {reader, writer})
            if (fd >= 0)
                ::close(fd);
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // What the reader can take now.
    QByteArray readAvailable()
    {
        QByteArray all;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(reader, buffer, sizeof buffer);
            if (got <= 0)
                return all;
            all.append(buffer, got);
        }
    }
};

QByteArray numbered(int i)
{
    // About 100 bytes, so that a few thousand fill any system buffer.
    return "line " + QByteArray::number(i) + ' ' + QByteArray(90, 'x');
}

} // namespace

// The debug output and the trace on a reader that is slow, stalled or gone.
class tst_LogOutput : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void stalledReader_data();
    void stalledReader();
    void priorities_data();
    void priorities();
    void readerGone();
};

void tst_LogOutput::initTestCase()
{
    // As the program does: a reader that has gone must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
}

void tst_LogOutput::stalledReader_data()
{
    QTest::addColumn<bool>("socket");
    QTest::newRow("pipe") << false;
    QTest::newRow("stream socket") << true;
}

void tst_LogOutput::stalledReader()
{
    QFETCH(bool, socket);
    Channel channel(socket);
    QVERIFY(channel.writer >= 0);
    LogOutput out(channel.writer);

    // Far more than the system and the output keep together: every call returns at once, the
    // lines beyond the bound are dropped.
    const int count = int(3 * LogOutput::Capacity / numbered(0).size());
    for (int i = 0; i < count; ++i)
        out.Message(QtDebugMsg, numbered(i));
    QVERIFY(out.Dropped() > 0);
    QVERIFY(out.Waiting() <= LogOutput::Capacity);
    const quint64 dropped = out.Dropped();

    // The reader catches up: the lines it gets are the first ones, whole and in order, then one
    // line that says how many it missed.
    QByteArray read;
    const QByteArray notice = "Standard error was not read fast enough: "
        + QByteArray::number(dropped) + " log lines dropped\n";
    QTRY_VERIFY_WITH_TIMEOUT((read += channel.readAvailable()).endsWith(notice), 10000);
    const QList<QByteArray> lines = read.chopped(notice.size()).split('\n');
    QCOMPARE(lines.size() - 1, count - qsizetype(dropped));
    for (int i = 0; i + 1 < lines.size(); ++i)
        QCOMPARE(lines.at(i), numbered(i));
    QCOMPARE(out.Waiting(), 0);

    // Once drained, a line goes out as it comes.
    out.Message(QtDebugMsg, "after");
    QCOMPARE(channel.readAvailable(), QByteArray("after\n"));
}

void tst_LogOutput::priorities_data()
{
    QTest::addColumn<bool>("journal");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain") << false << QByteArray("debug\ninfo\nlost\nagain\ntrace\n");
    QTest::newRow("journal's stream, a priority on every line")
        << true << QByteArray("<7>debug\n<6>info\n<4>lost\n<4>again\n<7>trace\n");
}

void tst_LogOutput::priorities()
{
    QFETCH(bool, journal);
    QFETCH(QByteArray, expected);
    Channel channel(true);
    QVERIFY(channel.writer >= 0);
    LogOutput out(channel.writer, journal);
    out.Message(QtDebugMsg, "debug");
    out.Message(QtInfoMsg, "info");
    out.Message(QtWarningMsg, "lost\nagain");
    out.TraceLine("trace");
    // Nothing waits while the reader keeps up: the lines are there at once.
    QCOMPARE(channel.readAvailable(), expected);
}

void tst_LogOutput::readerGone()
{
    Channel channel(false);
    QVERIFY(channel.writer >= 0);
    LogOutput out(channel.writer);
    out.Message(QtDebugMsg, "first");
    ::close(channel.reader);
    channel.reader = -1;
    // Nothing waits for a reader that will never come back, and nothing ends the process.
    for (int i = 0; i < 20000; ++i)
        out.Message(QtDebugMsg, numbered(i));
    QCOMPARE(out.Waiting(), 0);
}

QTEST_GUILESS_MAIN(tst_LogOutput)
#include "tst_logoutput.moc"
