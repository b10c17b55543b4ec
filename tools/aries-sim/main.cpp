/*
 * Checks the command line, sets up one simulator and hands control to the event loop, where
 * connections and motion are served. A bad option value ends it with status 2 and a failure to
 * listen with 1, each with a message on standard error.
 */
#include "ariessim.h"
#include "toolmain.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTextStream>

namespace {

// What --help says of the tool.
constexpr char kDescription[] =
R"(Simulates a 33-axis ARIES motion controller on a TCP port, for tests and
demonstrations without the hardware: axes move in real time at the speed of their
speed slot. Prints "> " and each command as it arrives, "< " and each answer it sends.)";

} // namespace

// Runs the controller simulator and shows its traffic: "> " before each command it handles,
// "< " before each answer, one flushed line each.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QCommandLineOption portOption = ToolMain::portOption(
        QStringLiteral("4001"), QStringLiteral("TCP port to listen on, 4001 by default; 0 picks a free one."));
    const QCommandLineOption hostOption = ToolMain::hostOption();
    const QCommandLineOption latencyOption(
        QStringLiteral("latency"),
        QStringLiteral("Milliseconds taken over each command, one command at a time, as a real\n"
                       "controller does (0 by default: answers at once). Moves are still\n"
                       "answered when their motion ends."),
        QStringLiteral("ms"), QStringLiteral("0"));
    QCommandLineParser parser;
    ToolMain::describe(parser, QStringLiteral("aries-sim"), QString::fromUtf8(kDescription),
                       {portOption, hostOption, latencyOption});
    // Ends the program itself when the command line has an unknown option.
    parser.process(app);

    QTextStream err(stderr);
    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    // A negative or non-numeric text already fails in toUInt(). The upper limit protects the later
    // cast to 16 bits, which would turn 70000 into 4464.
    if (!ok || port > 65535) {
        err << "aries-sim: invalid port " << parser.value(portOption) << Qt::endl;
        return 2;
    }
    // Takes a literal address only; a host name is not looked up and gives a null address.
    const QHostAddress host(parser.value(hostOption));
    if (host.isNull()) {
        err << "aries-sim: invalid host address " << parser.value(hostOption) << Qt::endl;
        return 2;
    }

    const uint latency = parser.value(latencyOption).toUInt(&ok);
    if (!ok || latency > 60000) {
        err << "aries-sim: invalid latency " << parser.value(latencyOption)
            << " (0 to 60000 ms)" << Qt::endl;
        return 2;
    }

    AriesSim sim;
    // Set before listening, so that it holds from the first command on.
    sim.setLatency(std::chrono::milliseconds(latency));
    if (!sim.listen(host, static_cast<quint16>(port))) {
        err << "aries-sim: cannot listen on " << host.toString() << ':' << port << ": "
            << sim.errorString() << Qt::endl;
        return 1;
    }

    QTextStream out(stdout);
    // The port is asked of the simulator because option value 0 leaves the choice to the system.
    out << "aries-sim listening on " << host.toString() << ':' << sim.serverPort() << Qt::endl;
    // Connecting after listen() misses nothing: clients are taken in only once app.exec() runs the
    // event loop.
    QObject::connect(&sim, &AriesSim::commandReceived, &sim,
                     [&out](const QString &command) { out << "> " << command << Qt::endl; });
    QObject::connect(&sim, &AriesSim::answerSent, &sim,
                     [&out](const QString &line) { out << "< " << line << Qt::endl; });
    return app.exec();
}
