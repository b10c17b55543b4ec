#pragma once

#include <QString>
#include <QStringList>

// The command line of quorvant: --help, --version, --check and the folder that holds
// ARIES.cfg and the key file. Qt's GUI application takes options of its own (-platform NAME and others) out of
// the arguments, but only once it exists, and it cannot exist without a display; so the
// arguments are read once before it, knowing Qt's options, where help, version and every
// mistake are settled without a display, and once more after it when Qt's options were given,
// for those that the platform in use does not take.
namespace CommandLine {

enum class Action { Run, Help, Version, Check, Error };

struct Request
{
    Action action = Action::Run;
    // Folder to run in, or to check; empty for the current folder.
    QString folder;
    // What is wrong, for Action::Error.
    QString error;
    // False when options of Qt's GUI application were met: the arguments it leaves over
    // have to be read again.
    bool settled = true;
};

// Reads the arguments, program name first. qtOptionsRemoved says that Qt's GUI application
// has already taken its own options out, so that they count as unknown now.
Request Parse(const QStringList &arguments, bool qtOptionsRemoved);

// The help text; it names the program as it was started, so an application object must
// exist.
QString HelpText();
QString VersionText();

// True when folder is empty or names a folder; otherwise false, with the reason in error.
bool CheckFolder(const QString &folder, QString *error);

// True when folder is empty (the program then keeps an inert window without a configuration)
// or holds an ARIES.cfg that can be read; otherwise false, with the reason in error. A folder
// named on the command line is a bridge to run, and one without its configuration would run
// for ever connected nowhere.
bool CheckConfigFile(const QString &folder, QString *error);

// Makes folder the working directory; on failure false, with the reason in error.
bool EnterFolder(const QString &folder, QString *error);

} // namespace CommandLine
