// The controller link's answer receiver: the input arrives on a real loopback connection as if
// the controller had sent it, while the link waits for answers to the commands it has written.
// Afterwards the link must still write a position read and match its answer.
#include "aries/aries.h"
#include "fuzzsupport.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>
#include <memory>

using namespace std::chrono_literals;
using Fuzz::Check;

namespace {

// Generous against a loaded machine; the link needs a few milliseconds.
constexpr std::chrono::milliseconds kStepLimit = 5s;

// Answers every complete frame the way a controller does: status, echo of the command text
// (up to its first "/"), one value.
void AnswerFrames(QTcpSocket *peer, QByteArray &frames)
{
    frames += peer->readAll();
    for (qsizetype end; (end = frames.indexOf("\r\n")) >= 0;) {
        QByteArray frame = frames.left(end);
        frames.remove(0, end + 2);
        const qsizetype stx = frame.lastIndexOf('\x02');
        if (stx >= 0)
            frame.remove(0, stx + 1);
        const qsizetype slash = frame.indexOf('/');
        peer->write("0 " + (slash < 0 ? frame : frame.left(slash)) + " 1234\r\n");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fuzz::EnsureApp();
    QTcpServer &controller = Fuzz::LoopbackServer();

    ARIES aries;
    aries.nodeName = QStringLiteral("Quorvant");
    aries.SetAxisMaps({{1, QStringLiteral("X")}}, {{QStringLiteral("X"), 1}});
    // Connecting queues the twelve speed-table reads of axis 1.
    aries.ConnectARIES(QStringLiteral("127.0.0.1"), QString::number(controller.serverPort()));
    Check(Fuzz::Pump([&] { return controller.hasPendingConnections(); }, kStepLimit),
          "the link did not connect");
    std::unique_ptr<QTcpSocket> peer(controller.nextPendingConnection());
    // Small writes in a row would otherwise wait for delayed acknowledgements.
    peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);

    // Commands the link treats itself, so that the input can end a move, a group or a stop.
    SMsg request;
    request.kind = SMsg::SetValue;
    aries.QueueCMD(request, QStringLiteral("APS1"), QStringLiteral("/0/100/0"));
    request.kind = SMsg::SyncRun;
    aries.QueueCMD(request, QStringLiteral("MPI1/1"), QStringLiteral("/1/100"));
    aries.QueueCMD(request, QStringLiteral("MPS"), QStringLiteral("/0/0/0"));
    request.kind = SMsg::Stop;
    aries.QueueCMD(request, QStringLiteral("STP0"), QStringLiteral("/0"));

    peer->write(reinterpret_cast<const char *>(data), static_cast<qint64>(size));
    Check(Fuzz::Pump([&] { return peer->bytesToWrite() == 0; }, kStepLimit),
          "the link did not take the input");
    Fuzz::Drain();

    // From here on the peer is a well-behaved controller; the CR LF ends whatever partial line
    // the input left behind.
    QByteArray frames;
    QObject::connect(peer.get(), &QTcpSocket::readyRead, peer.get(),
                     [&] { AnswerFrames(peer.get(), frames); });
    peer->write("\r\n");
    AnswerFrames(peer.get(), frames);

    bool answered = false;
    QObject::connect(&aries, &ARIES::NewMsg, peer.get(), [&](const SMsg &smsg, const AMsg &amsg) {
        if (smsg.kind == SMsg::GetValue && smsg.sender == QLatin1String("fuzz.check")
            && amsg.command == QLatin1String("RDP2"))
            answered = true;
    });
    SMsg ask;
    ask.kind = SMsg::GetValue;
    ask.sender = QStringLiteral("fuzz.check");
    aries.QueueCMD(ask, QStringLiteral("RDP2"), QString());
    Check(Fuzz::Pump([&] { return answered; }, kStepLimit),
          "a position read after the input was not answered");
    return 0;
}
