// The Stars client's line receiver: after a completed key exchange with a scripted server on
// loopback, the input arrives as if the server had sent it. Afterwards a normal request line
// must still reach its signal.
#include "fuzzsupport.h"
#include "stars/stars.h"

#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>

using namespace std::chrono_literals;
using Fuzz::Check;

namespace {

constexpr std::chrono::milliseconds kStepLimit = 5s;

// Keys made up for this run only, in a folder that goes away with the process.
struct KeyFile
{
    KeyFile()
    {
        for (int i = 0; i < 3; ++i)
            keys << QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        QFile file(dir.filePath(QStringLiteral("fuzz.key")));
        if (!file.open(QIODevice::WriteOnly))
            Fuzz::Fail("cannot write the key file");
        file.write(keys.join('\n'));
    }
    QString baseName() const { return dir.filePath(QStringLiteral("fuzz")); }

    QTemporaryDir dir;
    QList<QByteArray> keys;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::EnsureApp();
    static const KeyFile keyFile;
    QTcpServer &server = Fuzz::LoopbackServer();

    Stars stars;
    stars.LoadKeys(keyFile.baseName(), QStringLiteral("Quorvant"));
    stars.SetNewSVAddress(QStringLiteral("127.0.0.1"));
    stars.SetNewSVPort(QString::number(server.serverPort()));
    stars.ConnectToServer();
    Check(Fuzz::Pump([&] { return server.hasPendingConnections(); }, kStepLimit),
          "the client did not connect");
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    // Small writes in a row would otherwise wait for delayed acknowledgements.
    peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    peer->write("2\n");
    Check(Fuzz::Pump([&] { return peer->canReadLine(); }, kStepLimit), "no reply to the challenge");
    Check(peer->readLine() == "Quorvant " + keyFile.keys.at(2) + '\n',
          "wrong reply to the challenge");
    bool ready = false;
    QObject::connect(&stars, &Stars::ConnectionIsReady, peer.get(), [&] { ready = true; });
    peer->write("System>Quorvant Ok: admitted\n");
    Check(Fuzz::Pump([&] { return ready; }, kStepLimit), "the key exchange did not end");

    // The client's answers to the input are read and dropped as a server would pass them on.
    QObject::connect(peer.get(), &QTcpSocket::readyRead, peer.get(), [&] { peer->readAll(); });
    peer->write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    Check(Fuzz::Pump([&] { return peer->bytesToWrite() == 0; }, kStepLimit),
          "the client did not take the input");
    Fuzz::Drain();

    // Only the check line counts: the input may hold the same request itself.
    bool checking = false;
    bool dispatched = false;
    QObject::connect(&stars, &Stars::AskGetValue, peer.get(), [&](const SMsg &msg) {
        if (checking && msg.sender == QLatin1String("fuzzcheck")
            && msg.channel == QLatin1String("X1"))
            dispatched = true;
    });
    checking = true;
    // The line feed first ends whatever partial line the input left behind.
    peer->write("\nfuzzcheck>Quorvant.X1 GetValue\n");
    Check(Fuzz::Pump([&] { return dispatched; }, kStepLimit),
          "a request after the input was not dispatched");
    return 0;
}
