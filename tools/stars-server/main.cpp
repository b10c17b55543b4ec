#include "starsserver.h"
#include "toolmain.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>

using ToolMain::printLine;

namespace {

// What --help says of the tool.
constexpr char kDescription[] =
R"(A stand-in for a Stars server, for tests and demonstrations only; it is not a Stars
server for production use.
Admits nodes that answer its challenge with the right key from the key file, then
passes lines "from>to text" to the node named by "to", event lines "from>System text"
to every other node, and prints every line it passes on standard output.)";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QCommandLineOption hostOption(QStringLiteral("host"),
                                        QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port; 0 picks a free one (default 6057)."),
                                        QStringLiteral("N"), QStringLiteral("6057"));
    const QCommandLineOption keysOption = ToolMain::keysOption();
    QCommandLineParser parser;
    ToolMain::describe(parser, QStringLiteral("stars-server"), QString::fromUtf8(kDescription),
                       {hostOption, portOption, keysOption});
    parser.process(app);

    const QString host = parser.value(hostOption);
    // QHostAddress parses numeric addresses and looks up no names, so localhost is mapped by hand;
    // another host name gives a null address and ends below with 2.
    const QHostAddress address = host == QLatin1String("localhost") ? QHostAddress(QHostAddress::LocalHost)
                                                                    : QHostAddress(host);
    if (address.isNull()) {
        printLine(stderr, QStringLiteral("stars-server: not an address: %1").arg(parser.value(hostOption)));
        return 2;
    }
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // 0 passes here, unlike in the client, since it asks for a free port. 65536 is the first
    // number refused; it would wrap to 0 in a quint16.
    if (!portOk || port > 65535) {
        printLine(stderr, QStringLiteral("stars-server: not a port: %1").arg(parser.value(portOption)));
        return 2;
    }
    if (!parser.isSet(keysOption)) {
        printLine(stderr, QStringLiteral("stars-server: --keys FILE is required"));
        return 2;
    }
    const QStringList keys = ToolMain::readKeys(parser.value(keysOption));
    if (keys.isEmpty())
        return 1;

    StarsServer server(keys);
    QObject::connect(&server, &StarsServer::lineRouted, &server,
                     [](const QString &line) { printLine(stdout, line); });
    QObject::connect(&server, &StarsServer::nodeAdmitted, &server, [](const QString &node) {
        printLine(stderr, QStringLiteral("stars-server: admitted %1").arg(node));
    });
    // The brackets make an empty name visible: a wrong key from A prints "sent System>A Er: Wrong
    // key" and then "refused [A]", while a reply that is not two words ends in "refused []".
    QObject::connect(&server, &StarsServer::nodeRefused, &server, [](const QString &node) {
        printLine(stderr, QStringLiteral("stars-server: refused [%1]").arg(node));
    });
    QObject::connect(&server, &StarsServer::errorSent, &server, [](const QString &line) {
        printLine(stderr, QStringLiteral("stars-server: sent %1").arg(line));
    });

    if (!server.listen(address, quint16(port))) {
        printLine(stderr, QStringLiteral("stars-server: cannot listen on %1:%2: %3")
                              .arg(address.toString(), QString::number(port), server.errorString()));
        return 1;
    }
    // The port is asked of the server, not taken from the option, because with 0 only the server
    // knows which one was picked.
    printLine(stderr, QStringLiteral("stars-server: listening on %1:%2")
                          .arg(address.toString(), QString::number(server.serverPort())));
    return app.exec();
}
