#include "ariessim.h"
#include "app/mainwindow.h"
#include "testsupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <optional>

// Hostile input on the Stars socket: the window runs against the controller simulator and a
// scripted Stars server in the test, which floods it with junk after the key exchange and then
// sends a normal request, which must still be answered, while the program's memory stays put.
class tst_StarsFlood : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void flood_data();
    void flood();
    void serverThatTakesNoOutput();

private:
    QTemporaryDir *dir = nullptr;
    QString previousDir;
    AriesSim *sim = nullptr;
    QTcpServer *server = nullptr;
    QTcpSocket *peer = nullptr;
    MainWindow *window = nullptr;
    std::optional<DebugLines> debugOutput;
};

namespace {

const QByteArray request = "term1>Quorvant.Theta GetValue\n";
const QByteArray answer = "Quorvant.Theta>term1 @GetValue 350\n";
const QByteArray errorToTerm1 = "Quorvant>term1 Er: Undefined Command\n";
const QByteArray errorToNobody = "Quorvant> Er: Undefined Command\n";
// The longest line that is read, its line feed included; a longer one is refused once.
constexpr int piece = 3999;

// The limits on memory were set for the C library's allocator; under AddressSanitizer they are
// not checked.
constexpr bool checkHeapLimits = !underAddressSanitizer;

} // namespace

void tst_StarsFlood::init()
{
    previousDir = QDir::currentPath();
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    QVERIFY(QDir::setCurrent(dir->path()));
    sim = new AriesSim;
    server = new QTcpServer;
    QVERIFY(sim->listen());
    QVERIFY(server->listen(QHostAddress::LocalHost, 0));
    sim->setPosition(2, 350);

    const QByteArray key = QByteArray::number(QRandomGenerator::global()->generate64(), 36);
    QFile keyFile(QStringLiteral("Quorvant.key"));
    QVERIFY(keyFile.open(QIODevice::WriteOnly));
    keyFile.write(key);
    keyFile.close();
    QFile cfg(QStringLiteral("ARIES.cfg"));
    QVERIFY(cfg.open(QIODevice::WriteOnly));
    cfg.write("ARIES_IP 127.0.0.1\nSTARS_IP 127.0.0.1\nAX_NAME_2 Theta\n");
    cfg.write("ARIES_PORT " + QByteArray::number(sim->serverPort()) + '\n');
    cfg.write("STARS_PORT " + QByteArray::number(server->serverPort()) + '\n');
    cfg.close();

    debugOutput.emplace();
    window = new MainWindow;
    QSignalSpy connected(server, &QTcpServer::newConnection);
    QVERIFY(connected.wait(5000));
    peer = server->nextPendingConnection();
    peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    peer->write("0\n");
    QCOMPARE(nextLine(peer, 5000), "Quorvant " + key + '\n');
    peer->write("System>Quorvant Ok: admitted\n");
    // A probe is repeated until one is answered, whenever the program has taken the verdict;
    // each probe names its own sender, and answers keep their order.
    QByteArray answered;
    for (int i = 0; i < 50 && answered.isEmpty(); ++i) {
        peer->write("probe" + QByteArray::number(i) + ">Quorvant Hello\n");
        QSignalSpy arrived(peer, &QTcpSocket::readyRead);
        if (peer->canReadLine() || arrived.wait(100))
            answered = peer->readLine();
    }
    QVERIFY(answered.startsWith("Quorvant>probe"));
    QCOMPARE(peer->bytesAvailable(), 0);
}

void tst_StarsFlood::cleanup()
{
    debugOutput.reset();
    delete window;
    window = nullptr;
    delete server;
    server = nullptr;
    peer = nullptr;
    delete sim;
    sim = nullptr;
    QDir::setCurrent(previousDir);
    delete dir;
    dir = nullptr;
}

void tst_StarsFlood::flood_data()
{
    QTest::addColumn<QByteArray>("unit");      // repeated; empty: random bytes
    QTest::addColumn<int>("size");             // bytes in all
    QTest::addColumn<int>("errorsToTerm1");    // -1: not known in advance
    QTest::addColumn<int>("errorsToNobody");

    const int mb = 1024 * 1024;
    // The flood is followed by one line feed, which ends its last line (or is an empty line).
    QTest::newRow("random bytes") << QByteArray() << 2 * mb << -1 << -1;
    QTest::newRow("16 MB without a line feed") << QByteArray("x") << 16 * mb << 0 << 1;
    const QByteArray exact = "term1>Quorvant " + QByteArray(piece - 16, 'x') + '\n';
    QTest::newRow("lines of exactly one piece")
        << exact << 1000 * int(exact.size()) << 1000 << 1;
    const QByteArray over = "term1>Quorvant " + QByteArray(piece - 15, 'x') + '\n';
    QTest::newRow("lines one byte over the limit, each refused once")
        << over << 1000 * int(over.size()) << 1000 << 1;
    const QByteArray nul = QByteArray("term1>Quorvant.Theta Get\0Value \0\0\n", 34);
    QTest::newRow("NUL bytes") << nul << 10000 * int(nul.size()) << 10000 << 1;
    const QByteArray invalid = "term1>Quorvant.\xc3 Get\xed\xa0\x80Value \xc0\xaf\xff\n";
    QTest::newRow("invalid UTF-8") << invalid << 10000 * int(invalid.size()) << 10000 << 1;
    QTest::newRow("line feeds only") << QByteArray("\n") << 50000 << 0 << 50001;
}

void tst_StarsFlood::flood()
{
    QFETCH(QByteArray, unit);
    QFETCH(int, size);
    QFETCH(int, errorsToTerm1);
    QFETCH(int, errorsToNobody);

    // Counted rather than kept, so that the test's own memory does not hide the program's.
    int toTerm1 = 0;
    int toNobody = 0;
    int otherErrors = 0;
    QList<QByteArray> unexpected;
    bool answered = false;
    connect(peer, &QTcpSocket::readyRead, this, [&] {
        while (!answered && peer->canReadLine()) {
            const QByteArray line = peer->readLine();
            if (line == answer)
                answered = true;
            else if (line == errorToTerm1)
                ++toTerm1;
            else if (line == errorToNobody)
                ++toNobody;
            else if (line.endsWith(" Er: Undefined Command\n"))
                ++otherErrors;
            else
                unexpected.append(line);
        }
    });

    // Written a little at a time as the program takes it.
    QRandomGenerator random(7);
    const qint64 startHeap = heapInUse();
    qint64 peakHeap = startHeap;
    const int chunk = 64 * 1024;
    QElapsedTimer timer;
    timer.start();
    for (int written = 0; written < size;) {
        if (peer->bytesToWrite() < 4 * chunk) {
            QByteArray bytes;
            const int n = std::min(chunk, size - written);
            if (unit.isEmpty()) {
                bytes = QByteArray(n, '\0');
                random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), n / 4);
            } else {
                // Whole units only, so that every line is as the row says.
                bytes = unit.repeated(std::max(1, n / int(unit.size())));
            }
            peer->write(bytes);
            written += int(bytes.size());
        }
        QSignalSpy progress(peer, &QTcpSocket::bytesWritten);
        progress.wait(1000);
        peakHeap = std::max(peakHeap, heapInUse());
        QVERIFY2(timer.elapsed() < 60000, "the program stopped taking the flood");
    }
    peer->write("\n" + request);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 30000);
    peakHeap = std::max(peakHeap, heapInUse());

    QCOMPARE(unexpected, QList<QByteArray>());
    if (errorsToTerm1 >= 0) {
        QCOMPARE(toTerm1, errorsToTerm1);
        QCOMPARE(toNobody, errorsToNobody);
        QCOMPARE(otherErrors, 0);
    }
    // A program that kept a line until its line feed, or the flood, would grow by megabytes.
    if (checkHeapLimits)
        QVERIFY2(peakHeap - startHeap < 4 * 1024 * 1024,
                 qPrintable(QStringLiteral("grew by %1 bytes").arg(peakHeap - startHeap)));
}

void tst_StarsFlood::serverThatTakesNoOutput()
{
    // Every empty line is answered with an error: 32 bytes out for each byte in. The server
    // reads nothing for a while; a program that went on reading would hold the answers.
    const int lines = 400000;
    peer->setReadBufferSize(4096);
    const qint64 startHeap = heapInUse();
    peer->write(QByteArray(lines, '\n'));
    // Nothing happens that could be awaited: the point is what does not happen meanwhile.
    QTest::qWait(500);
    // The test's own copy of the lines may still wait to be written.
    const qint64 held = heapInUse() - startHeap - peer->bytesToWrite();
    if (checkHeapLimits)
        QVERIFY2(held < 4 * 1024 * 1024, qPrintable(QStringLiteral("holds %1 bytes").arg(held)));

    // Once the server reads again, every line is answered, in order, and then the request.
    int errors = 0;
    bool answered = false;
    const auto take = [&] {
        while (!answered && peer->canReadLine()) {
            const QByteArray line = peer->readLine();
            if (line == answer)
                answered = true;
            else if (line == errorToNobody)
                ++errors;
        }
    };
    connect(peer, &QTcpSocket::readyRead, this, take);
    peer->setReadBufferSize(0);
    take();
    peer->write(request);
    QTRY_VERIFY_WITH_TIMEOUT(answered, 60000);
    QCOMPARE(errors, lines);
}

QTEST_MAIN(tst_StarsFlood)
#include "tst_starsflood.moc"
