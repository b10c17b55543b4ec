#pragma once

#include <QCommandLineOption>
#include <QStringList>

#include <cstdio>

class QCommandLineParser;

// What the main functions of the Qt tools share: their name and version, their messages, and
// the key file of the Stars tools.
namespace ToolMain {

// Names the application after the tool, with the program's version, and gives parser the
// description, --help, --version and the tool's options.
void describe(QCommandLineParser &parser, const QString &tool, const QString &description,
              const QList<QCommandLineOption> &options);

// One line on stream, flushed at once, for whoever follows the tool's output.
void printLine(FILE *stream, const QString &line);

// --keys FILE.
QCommandLineOption keysOption();
// --port N, with its default; and --host ADDRESS, 127.0.0.1 by default.
QCommandLineOption portOption(const QString &defaultPort, const QString &meaning);
QCommandLineOption hostOption();

// The keys of the file; empty after saying on standard error why there are none.
QStringList readKeys(const QString &fileName);

} // namespace ToolMain
