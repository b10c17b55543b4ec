/*
 * Bridges standard input and output to a line client within one event loop. main checks the
 * options, wires the client's signals, then either hands over the argument lines at once or reads
 * standard input whenever it becomes readable. Flags shared by the lambdas record the end of
 * input, admission and the final wait, and finishWhenSent is tried again at each event that may
 * complete its conditions.
 */
#include "starslineclient.h"
#include "toolmain.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <unistd.h>

using ToolMain::printLine;

namespace {

// What --help says of the tool.
constexpr char kDescription[] =
R"(Joins a Stars server as a node and passes text lines both ways: every line read from
standard input (or given as an argument) is sent, every line that arrives is printed on
standard output. A line whose first word has no ">" is sent as "NODE>line".
With arguments, they are sent and the client leaves after a short wait for answers;
otherwise it leaves the same way when standard input ends.)";

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QCommandLineOption hostOption(QStringLiteral("host"),
                                        QStringLiteral("Server address (default 127.0.0.1)."),
                                        QStringLiteral("address"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Server TCP port."),
                                        QStringLiteral("N"));
    const QCommandLineOption nodeOption(QStringLiteral("node"),
                                        QStringLiteral("Node name to join under."),
                                        QStringLiteral("NAME"));
    const QCommandLineOption keysOption = ToolMain::keysOption();
    const QCommandLineOption settleOption(
        QStringLiteral("settle"),
        QStringLiteral("Milliseconds to wait for answers after the last line (default 500)."),
        QStringLiteral("ms"), QStringLiteral("500"));
    QCommandLineParser parser;
    ToolMain::describe(parser, QStringLiteral("stars-client"), QString::fromUtf8(kDescription),
                       {hostOption, portOption, nodeOption, keysOption, settleOption});
    parser.addPositionalArgument(QStringLiteral("lines"), QStringLiteral("Lines to send."),
                                 QStringLiteral("[line...]"));
    parser.process(app);

    bool portOk = false;
    // A port left out yields an empty string, which toUInt rejects, so it needs no isSet test;
    // 70000 parses and is caught by the range test, which also keeps the later cast to quint16
    // lossless.
    const uint port = parser.value(portOption).toUInt(&portOk);
    bool settleOk = false;
    const int settleMs = parser.value(settleOption).toInt(&settleOk);
    if (!portOk || port == 0 || port > 65535 || !parser.isSet(nodeOption) || !parser.isSet(keysOption)
        || !settleOk || settleMs < 0) {
        printLine(stderr, QStringLiteral("stars-client: needs --port N, --node NAME and --keys FILE; "
                                         "see --help"));
        return 2;
    }
    const QStringList keys = ToolMain::readKeys(parser.value(keysOption));
    if (keys.isEmpty())
        return 1;

    StarsLineClient client(parser.value(nodeOption), keys);
    const QStringList arguments = parser.positionalArguments();

    bool inputDone = false;
    bool settling = false;
    bool joined = false;
    // Leave once the input has ended and all of it is on the wire, after a wait for answers.
    auto finishWhenSent = [&] {
        // Input may end before admission or while lines are still going out, so this returns early
        // and is called again on admitted and allSent. settling keeps a later allSent from
        // starting a second timer.
        if (!inputDone || settling || !client.isAdmitted() || client.isSending())
            return;
        settling = true;
        QTimer::singleShot(std::chrono::milliseconds(settleMs), &app, [] { QCoreApplication::exit(0); });
    };
    auto sendTyped = [&](const QString &typed) {
        if (!typed.trimmed().isEmpty())
            client.sendLine(client.addressed(typed));
    };

    // While the client runs, only received lines go to standard output; status goes to standard
    // error, so a program reading the output need not tell them apart.
    QObject::connect(&client, &StarsLineClient::lineReceived, &app,
                     [](const QString &line) { printLine(stdout, line); });
    QObject::connect(&client, &StarsLineClient::admitted, &app, [&] {
        joined = true;
        printLine(stderr, QStringLiteral("stars-client: admitted as %1").arg(parser.value(nodeOption)));
        finishWhenSent();
    });
    QObject::connect(&client, &StarsLineClient::allSent, &app, finishWhenSent);
    QObject::connect(&client, &StarsLineClient::refused, &app, [](const QString &reason) {
        printLine(stderr, QStringLiteral("stars-client: refused: %1").arg(reason));
        QCoreApplication::exit(1);
    });
    QObject::connect(&client, &StarsLineClient::disconnected, &app, [&] {
        if (!joined)
            return; // a refusal has already said why
        printLine(stderr, QStringLiteral("stars-client: connection closed"));
        // A close after the input has ended counts as a normal end; while input is still open it
        // is a failure.
        QCoreApplication::exit(inputDone ? 0 : 1);
    });

    // Bytes wait here for their line feed: reads of "ab\ncd" and then "e\n" give the lines ab and
    // cde. Decoding after joining keeps a UTF-8 character whole when two reads split it.
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    if (!arguments.isEmpty()) {
        // Nothing handles the notifier in this mode; left on, readable input would keep waking the
        // loop.
        input.setEnabled(false);
        for (const QString &line : arguments)
            sendTyped(line);
        // finishWhenSent is not called here because the connection has not begun; admitted or
        // allSent calls it later.
        inputDone = true;
    } else {
        // Read whatever is there when the loop says so, so that a coprocess never blocks us.
        QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
            char buffer[4096];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                return;
            if (count > 0) {
                pending.append(buffer, count);
                qsizetype end;
                while ((end = pending.indexOf('\n')) >= 0) {
                    sendTyped(QString::fromUtf8(pending.left(end)));
                    pending.remove(0, end + 1);
                }
                // Input without line feeds would make pending grow without bound, so a longer
                // piece is passed on as a line of its own.
                if (pending.size() > StarsLineClient::MaxLineLength) {
                    sendTyped(QString::fromUtf8(pending));
                    pending.clear();
                }
                return;
            }
            // Reached at end of file and on other read errors. End of file stays readable, so the
            // notifier must be turned off or it would fire endlessly. A last line without a line
            // feed is still sent.
            input.setEnabled(false);
            sendTyped(QString::fromUtf8(pending));
            pending.clear();
            inputDone = true;
            finishWhenSent();
        });
    }

    client.connectToServer(parser.value(hostOption), quint16(port));
    return app.exec();
}
