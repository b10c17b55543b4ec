/*
 * Turns the program's arguments into a Request, and tests or enters the folder they name. Parse
 * only reads the arguments and touches no file; the folder functions do the file work, returning
 * false with a text in *error when they fail. An empty folder stands for the current one and
 * passes each of them untested. Parse and HelpText set up their parsers through the same function,
 * so the help lists the options that are really accepted.
 */
#include "app/commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace CommandLine {

namespace {

// Used both to register an option and to ask for it; isSet on a name that was not registered only
// warns and returns false.
const QString helpName = QStringLiteral("help");
const QString versionName = QStringLiteral("version");
const QString checkName = QStringLiteral("check");

void Describe(QCommandLineParser &parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Puts one ARIES motion controller on a Stars network: joins the Stars server as a node\n"
        "and serves the Stars requests for the controller's axes. Reads ARIES.cfg and the key\n"
        "file from the given folder, or from the current folder when none is given.\n"
        "Qt's own options are taken too, for example -platform offscreen to run without a\n"
        "display (as QT_QPA_PLATFORM=offscreen does)."));
    // Qt's options are single-dash words (-platform, -reverse); read as letters, -reverse
    // would hold -v.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Registered as an ordinary option, so that parsing merely records it and Parse decides what
    // wins. The single letter still matches as -h when words are read as long options.
    parser.addOption(QCommandLineOption({QStringLiteral("h"), helpName},
                                        QStringLiteral("Show this help and exit.")));
    parser.addOption(QCommandLineOption({QStringLiteral("v"), versionName},
                                        QStringLiteral("Show the version and exit.")));
    parser.addOption(QCommandLineOption(
        checkName,
        QStringLiteral("Check ARIES.cfg and the key file of the folder as the program reads them, "
                       "without a display and without connecting anywhere: print both addresses, "
                       "the key file, the axes (channel, axis, limits) and every problem, and "
                       "exit with status 0 only when there is none (1 with problems, 2 without "
                       "ARIES.cfg).")));
    // This only feeds the help text; the parser accepts any number of folders, so Parse has to
    // count them.
    parser.addPositionalArgument(
        QStringLiteral("folder"),
        QStringLiteral("Folder that holds ARIES.cfg and the key file (default: the current folder)."),
        QStringLiteral("[folder]"));
}

// The options that Qt's GUI application takes out of the arguments (Qt 6, its widgets and the
// X11 platform included), so that anything else can be refused before it exists.
const char *const qtValueOptions[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry",
    "qwindowtitle", "qwindowicon", "session", "style", "stylesheet", "qmljsdebugger",
    "display", "geometry", "title", "icon", "name", "visual"};
// These take no value. The split matters for the folder: in "-reverse data" the word data is the
// folder, while in "-platform offscreen" the second word belongs to the option.
const char *const qtFlagOptions[] = {"reverse", "testability", "widgetcount", "nograb", "dograb"};

QStringList AddQtOptions(QCommandLineParser &parser)
{
    QStringList names;
    for (const char *name : qtValueOptions) {
        // The value name is what makes the parser take the next word as the option's value;
        // without it, offscreen would be read as a folder.
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
        names << option.names();
    }
    for (const char *name : qtFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
        names << option.names();
    }
    return names;
}

} // namespace

// The first argument is skipped as the program's name, so the list must include it. With
// qtOptionsRemoved set, Qt's options are not registered, and one that is still on the line is
// refused as unknown.
Request Parse(const QStringList &arguments, bool qtOptionsRemoved)
{
    QCommandLineParser parser;
    Describe(parser);
    const QStringList qtOptions = qtOptionsRemoved ? QStringList() : AddQtOptions(parser);
    // The result is kept for later, because options are recorded even when another one is unknown:
    // "--help --bogus" still gives Help.
    const bool parsed = parser.parse(arguments);

    Request request;
    // Help and version win over anything else on the line, Qt's options included.
    if (parser.isSet(helpName)) {
        request.action = Action::Help;
        return request;
    }
    if (parser.isSet(versionName)) {
        request.action = Action::Version;
        return request;
    }
    if (!parsed) {
        request.action = Action::Error;
        request.error = parser.errorText();
        return request;
    }

    const QStringList folders = parser.positionalArguments();
    if (folders.size() > 1) {
        request.action = Action::Error;
        request.error = QStringLiteral("one folder at most, not %1").arg(folders.size());
    } else if (folders.size() == 1 && folders.first().isEmpty()) {
        // Refused here because an empty folder in the request would mean the current one, as it
        // does when none is given.
        request.action = Action::Error;
        request.error = QStringLiteral("the folder name is empty");
    } else if (folders.size() == 1) {
        request.folder = folders.first();
    }
    // Comes after the folder tests, so "--check a b" is an error, while "--check data" gives Check
    // with the folder data.
    if (request.action != Action::Error && parser.isSet(checkName)) {
        // Nothing of Qt's GUI application is started, so its options change nothing.
        request.action = Action::Check;
        return request;
    }
    // True when none of Qt's options was given: "data" alone settles the request, "-platform
    // offscreen data" does not. With qtOptionsRemoved the list of names is empty, and none_of is
    // then true.
    if (request.action != Action::Error)
        request.settled = std::none_of(qtOptions.cbegin(), qtOptions.cend(),
                                       [&parser](const QString &name) { return parser.isSet(name); });
    return request;
}

QString HelpText()
{
    QCommandLineParser parser;
    Describe(parser);
    return parser.helpText();
}

QString VersionText()
{
    // The macro has to expand to a string literal, since QStringLiteral works on literals only.
    return QStringLiteral("quorvant %1\n").arg(QStringLiteral(QUORVANT_VERSION));
}

bool CheckFolder(const QString &folder, QString *error)
{
    if (folder.isEmpty())
        return true;
    const QFileInfo info(folder);
    // Existence is tested first because isDir is false for a missing path too, which would give
    // the wrong message.
    if (!info.exists())
        *error = QStringLiteral("folder %1 does not exist").arg(folder);
    else if (!info.isDir())
        *error = QStringLiteral("%1 is not a folder").arg(folder);
    else
        return true;
    return false;
}

bool CheckConfigFile(const QString &folder, QString *error)
{
    if (folder.isEmpty())
        return true;
    // A missing folder also ends in "holds no ARIES.cfg"; call CheckFolder before this for the
    // exact reason.
    const QString path = QDir(folder).filePath(QStringLiteral("ARIES.cfg"));
    QFile file(path);
    // Opening is the real test of whether it can be read; the file closes again when the function
    // returns. A folder named ARIES.cfg exists but does not open, and so counts as unreadable.
    if (!QFileInfo::exists(path))
        *error = QStringLiteral("folder %1 holds no ARIES.cfg").arg(folder);
    else if (!file.open(QIODevice::ReadOnly))
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    else
        return true;
    return false;
}

bool EnterFolder(const QString &folder, QString *error)
{
    if (folder.isEmpty())
        return true;
    if (!CheckFolder(folder, error))
        return false;
    // Changes the current folder of the whole process, so relative paths resolve differently
    // afterwards: entering "data" twice looks for data/data the second time. A test of the same
    // relative folder has to come before this. It can still fail on an existing folder, for
    // instance without the permission to enter it.
    if (QDir::setCurrent(folder))
        return true;
    *error = QStringLiteral("cannot enter folder %1").arg(folder);
    return false;
}

} // namespace CommandLine
