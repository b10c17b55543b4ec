#pragma once

#include <QString>

// quorvant --check: ARIES.cfg and the key file read as the program reads them at start, shown
// to a person, with every problem, and without a display or any connection.
namespace ConfigCheck {

// Checks the current folder, shown as folder: the addresses, the key file, the axis table
// (channel, axis, limits) and every problem go to report. The exit status: 0 when there is no
// problem, 1 when there is one, 2 when ARIES.cfg cannot be read.
int Run(const QString &folder, QString *report);

} // namespace ConfigCheck
