#include "ariessim.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTextStream>

// Runs the controller simulator and shows its traffic: "> " before each command it handles,
// "< " before each answer, one flushed line each.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("aries-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVANT_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Simulates a 33-axis ARIES motion controller on a TCP port, for tests and\n"
        "demonstrations without the hardware: axes move in real time at the speed of their\n"
        "speed slot. Prints \"> \" and each command it receives, \"< \" and each answer it sends."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(
        QStringLiteral("port"), QStringLiteral("TCP port to listen on, 4001 by default; 0 picks a free one."),
        QStringLiteral("N"), QStringLiteral("4001"));
    const QCommandLineOption hostOption(QStringLiteral("host"),
                                        QStringLiteral("Address to listen on, 127.0.0.1 by default."),
                                        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    parser.addOption(portOption);
    parser.addOption(hostOption);
    parser.process(app);

    QTextStream err(stderr);
    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        err << "aries-sim: invalid port " << parser.value(portOption) << Qt::endl;
        return 2;
    }
    const QHostAddress host(parser.value(hostOption));
    if (host.isNull()) {
        err << "aries-sim: invalid host address " << parser.value(hostOption) << Qt::endl;
        return 2;
    }

    AriesSim sim;
    if (!sim.listen(host, static_cast<quint16>(port))) {
        err << "aries-sim: cannot listen on " << host.toString() << ':' << port << ": "
            << sim.errorString() << Qt::endl;
        return 1;
    }

    QTextStream out(stdout);
    out << "aries-sim listening on " << host.toString() << ':' << sim.serverPort() << Qt::endl;
    QObject::connect(&sim, &AriesSim::commandReceived, &sim,
                     [&out](const QString &command) { out << "> " << command << Qt::endl; });
    QObject::connect(&sim, &AriesSim::answerSent, &sim,
                     [&out](const QString &line) { out << "< " << line << Qt::endl; });
    return app.exec();
}
