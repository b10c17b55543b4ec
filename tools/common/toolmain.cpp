#include "toolmain.h"

#include "starskeys.h"

#include <QCommandLineParser>
#include <QCoreApplication>

namespace ToolMain {

void describe(QCommandLineParser &parser, const QString &tool, const QString &description,
              const QList<QCommandLineOption> &options)
{
    QCoreApplication::setApplicationName(tool);
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVANT_VERSION));
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOptions(options);
}

void printLine(FILE *stream, const QString &line)
{
    // Line and line feed go out in one fputs() call, as UTF-8. Being a C string, the text ends at
    // its first null character.
    std::fputs(line.toUtf8().append('\n').constData(), stream);
    std::fflush(stream);
}

QCommandLineOption keysOption()
{
    return QCommandLineOption(QStringLiteral("keys"),
                              QStringLiteral("Key file: keys separated by white space."),
                              QStringLiteral("FILE"));
}

QCommandLineOption portOption(const QString &defaultPort, const QString &meaning)
{
    return QCommandLineOption(QStringLiteral("port"), meaning, QStringLiteral("N"), defaultPort);
}

QCommandLineOption hostOption()
{
    return QCommandLineOption(QStringLiteral("host"),
                              QStringLiteral("Address to listen on, 127.0.0.1 by default."),
                              QStringLiteral("address"), QStringLiteral("127.0.0.1"));
}

QStringList readKeys(const QString &fileName)
{
    std::string error;
    QStringList keys;
    for (const std::string &key : StarsKeys::readFile(fileName.toStdString(), &error))
        keys << QString::fromStdString(key);
    // An empty list is the only failure signal the caller gets; the reason goes to standard error
    // here.
    if (keys.isEmpty())
        printLine(stderr, QStringLiteral("%1: %2: %3")
                              .arg(QCoreApplication::applicationName(), fileName,
                                   QString::fromStdString(error)));
    return keys;
}

} // namespace ToolMain
