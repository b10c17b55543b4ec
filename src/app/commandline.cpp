#include "commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>

namespace CommandLine {

namespace {

const QString helpName = QStringLiteral("help");
const QString versionName = QStringLiteral("version");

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
    parser.addOption(QCommandLineOption({QStringLiteral("h"), helpName},
                                        QStringLiteral("Show this help and exit.")));
    parser.addOption(QCommandLineOption({QStringLiteral("v"), versionName},
                                        QStringLiteral("Show the version and exit.")));
    parser.addPositionalArgument(
        QStringLiteral("folder"),
        QStringLiteral("Folder that holds ARIES.cfg and the key file (default: the current folder)."),
        QStringLiteral("[folder]"));
}

} // namespace

Request Parse(const QStringList &arguments, bool qtOptionsRemoved)
{
    QCommandLineParser parser;
    Describe(parser);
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
        if (!qtOptionsRemoved && !parser.unknownOptionNames().isEmpty()) {
            request.settled = false;
            return request;
        }
        request.action = Action::Error;
        request.error = parser.errorText();
        return request;
    }

    const QStringList folders = parser.positionalArguments();
    if (folders.size() > 1) {
        request.action = Action::Error;
        request.error = QStringLiteral("one folder at most, not %1").arg(folders.size());
    } else if (folders.size() == 1 && folders.first().isEmpty()) {
        request.action = Action::Error;
        request.error = QStringLiteral("the folder name is empty");
    } else if (folders.size() == 1) {
        request.folder = folders.first();
    }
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
    return QStringLiteral("quorvant %1\n").arg(QStringLiteral(QUORVANT_VERSION));
}

bool EnterFolder(const QString &folder, QString *error)
{
    if (folder.isEmpty())
        return true;
    const QFileInfo info(folder);
    if (!info.exists())
        *error = QStringLiteral("folder %1 does not exist").arg(folder);
    else if (!info.isDir())
        *error = QStringLiteral("%1 is not a folder").arg(folder);
    else if (!QDir::setCurrent(folder))
        *error = QStringLiteral("cannot enter folder %1").arg(folder);
    else
        return true;
    return false;
}

} // namespace CommandLine
