/*
 * Runs a ControllerRelay as a command line program: the options are read and checked first, then
 * the relay is set up, told to listen and left to the event loop. An option value refused here
 * ends the program with status 2 before the relay exists, a failed listen with status 1, both
 * explained on stderr. Stdout carries the listening line, then a line for each lost answer.
 */
#include "controllerrelay.h"
#include "toolmain.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTextStream>

namespace {

constexpr char kDescription[] =
R"(Relays a controller's TCP link, as a serial line or a terminal server would, and can
lose answer lines on the way, for measuring how a program copes with them. Prints
"lost " and each answer line it drops.)";

// Use *port only after a true result, since it is written either way: "70000" is stored as 4464
// and refused, and text that is no number is stored as 0 and refused.
bool Port(const QString &text, quint16 *port)
{
    bool ok = false;
    const uint number = text.toUInt(&ok);
    *port = quint16(number);
    return ok && number <= 65535;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QCommandLineOption portOption = ToolMain::portOption(
        QStringLiteral("0"), QStringLiteral("TCP port to listen on; 0 (the default) picks a free one."));
    const QCommandLineOption hostOption = ToolMain::hostOption();
    const QCommandLineOption upstreamOption(
        QStringLiteral("upstream"), QStringLiteral("The controller's port on 127.0.0.1 (required)."),
        QStringLiteral("N"));
    const QCommandLineOption loseOption(
        QStringLiteral("lose-reads"),
        QStringLiteral("Loses each answer to a command that is not a move with the chance 1 in N\n"
                       "(0, the default, loses none)."),
        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption seedOption(QStringLiteral("seed"),
                                        QStringLiteral("Seed of the losses, 1 by default."),
                                        QStringLiteral("N"), QStringLiteral("1"));
    QCommandLineParser parser;
    ToolMain::describe(parser, QStringLiteral("controller-relay"), QString::fromUtf8(kDescription),
                       {portOption, hostOption, upstreamOption, loseOption, seedOption});
    parser.process(app);

    QTextStream err(stderr);
    quint16 port = 0;
    quint16 upstream = 0;
    if (!Port(parser.value(portOption), &port)) {
        err << "controller-relay: invalid port " << parser.value(portOption) << Qt::endl;
        return 2;
    }
    // Port lets 0 through because the listening side takes it as a free pick; no controller can be
    // reached on port 0, so it is refused here.
    if (!parser.isSet(upstreamOption) || !Port(parser.value(upstreamOption), &upstream)
        || upstream == 0) {
        err << "controller-relay: --upstream needs the controller's port" << Qt::endl;
        return 2;
    }
    // Takes a literal address only: a host name is not looked up and leaves host null.
    const QHostAddress host(parser.value(hostOption));
    if (host.isNull()) {
        err << "controller-relay: invalid host address " << parser.value(hostOption) << Qt::endl;
        return 2;
    }
    bool ok = false;
    const int oneIn = parser.value(loseOption).toInt(&ok);
    if (!ok || oneIn < 0) {
        err << "controller-relay: invalid --lose-reads " << parser.value(loseOption) << Qt::endl;
        return 2;
    }
    const quint32 seed = parser.value(seedOption).toUInt(&ok);
    if (!ok) {
        err << "controller-relay: invalid --seed " << parser.value(seedOption) << Qt::endl;
        return 2;
    }

    ControllerRelay relay;
    // Upstream and losses are set before listen, so that the first connection already finds them.
    relay.setUpstream(upstream);
    relay.loseReads(oneIn, seed);
    if (!relay.listen(host, port)) {
        err << "controller-relay: cannot listen on " << host.toString() << ':' << port << ": "
            << relay.errorString() << Qt::endl;
        return 1;
    }
    // The port is asked from the relay because the variable port still holds 0 when the system
    // picked one.
    ToolMain::printLine(stdout, QStringLiteral("controller-relay listening on %1:%2")
                                    .arg(host.toString())
                                    .arg(relay.port()));
    // Connecting after listen misses no loss, since new connections are not served until exec runs
    // the event loop.
    QObject::connect(&relay, &ControllerRelay::answerLost, &relay, [](const QByteArray &line) {
        ToolMain::printLine(stdout, QStringLiteral("lost ") + QString::fromLatin1(line));
    });
    return app.exec();
}
