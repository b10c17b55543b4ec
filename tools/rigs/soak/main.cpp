/*
 * Turns the command line into SoakRun::Settings, starts one SoakRun and stays in the event loop
 * until the run reports its end. The value carried by the run's finished signal becomes the exit
 * code of the process, while a bad duration ends it with 2 before anything is started.
 */
#include "soakrun.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include <chrono>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("soak"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs quorvant for a while between the controller simulator and the Stars server\n"
        "stand-in, each a process of its own on loopback, with two client nodes sending requests\n"
        "at random and an observer node that only watches; the simulator and the stand-in are\n"
        "killed and restarted on the way, and quorvant itself once while axes move; every other\n"
        "life of the simulator takes 3 ms over each command, as a real controller does.\n"
        "Prints what became of every request and move and checks the busy events of every axis\n"
        "on every node; exits 1 when something was never answered or never ended, a busy event\n"
        "broke the rule, the restarted program did not take over the moving axes, the program\n"
        "died or its resident size grew by more than 5 MB."));
    parser.addHelpOption();
    const QCommandLineOption minutesOption(QStringLiteral("minutes"),
                                           QStringLiteral("How long to run (default 10)."),
                                           QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
                                           QStringLiteral("How long to run, in seconds instead."),
                                           QStringLiteral("N"));
    const QCommandLineOption keepOption(QStringLiteral("keep"),
                                        QStringLiteral("Keep the run folder with the logs."));
    // The default paths of the three programs are string literals fixed at compile time, so a
    // plain call needs no path options.
    const QCommandLineOption quorvantOption(QStringLiteral("quorvant"),
                                            QStringLiteral("The program to soak."),
                                            QStringLiteral("path"), QStringLiteral(QUORVANT_EXE));
    const QCommandLineOption simOption(QStringLiteral("aries-sim"),
                                       QStringLiteral("The controller simulator."),
                                       QStringLiteral("path"), QStringLiteral(ARIES_SIM_EXE));
    const QCommandLineOption serverOption(QStringLiteral("stars-server"),
                                          QStringLiteral("The Stars server stand-in."),
                                          QStringLiteral("path"), QStringLiteral(STARS_SERVER_EXE));
    parser.addOptions({minutesOption, secondsOption, keepOption, quorvantOption, simOption,
                       serverOption});
    // Ends the process itself on --help or an unknown option, so the code below sees only options
    // that were parsed.
    parser.process(app);

    bool ok = false;
    // --seconds wins when both are given. Fractions are allowed: --minutes 0.5 gives 30 s, while
    // --minutes 0.1 gives 6 s and is refused below. Only one of the two conversions runs, so ok
    // belongs to the value in use, and text that is no number leaves it false.
    double seconds = parser.isSet(secondsOption) ? parser.value(secondsOption).toDouble(&ok)
                                                 : parser.value(minutesOption).toDouble(&ok) * 60;
    // Shorter than this leaves no room for a restart of each helper and of the program.
    if (!ok || seconds < 10) {
        QTextStream(stderr) << "soak: the run must last 10 s or more; see --help" << Qt::endl;
        // Differs from the 1 of a failed run, so a script can tell wrong usage from a fault that
        // was found.
        return 2;
    }

    SoakRun::Settings settings;
    // The program runs in a folder of its own, where a relative path would mean nothing.
    settings.quorvant = QFileInfo(parser.value(quorvantOption)).absoluteFilePath();
    settings.ariesSim = QFileInfo(parser.value(simOption)).absoluteFilePath();
    settings.starsServer = QFileInfo(parser.value(serverOption)).absoluteFilePath();
    // Converted to whole milliseconds, so 12.5 s becomes 12500 ms and anything finer is cut off.
    settings.duration = std::chrono::milliseconds(qint64(seconds * 1000));
    settings.keepFolder = parser.isSet(keepOption);

    // Declared after app, so it is destroyed before it, while the application object that Qt needs
    // still exists.
    SoakRun run(settings);
    // Queued because exit() has no effect before exec() runs: should the run finish within
    // start(), the call waits in the event queue and is made once the loop is up.
    QObject::connect(&run, &SoakRun::finished, &app, &QCoreApplication::exit,
                     Qt::QueuedConnection);
    run.start();
    return app.exec();
}
