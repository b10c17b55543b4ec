#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the controller link's state lines from the debug output while it lives, with the
// time each came at (ms since it was made); other messages pass on untouched.
class StateLines
{
public:
    StateLines()
    {
        clock.start();
        lines.clear();
        times.clear();
        previous = qInstallMessageHandler(collect);
    }
    ~StateLines() { qInstallMessageHandler(previous); }
    StateLines(const StateLines &) = delete;
    StateLines &operator=(const StateLines &) = delete;

    static QStringList startingWith(const QString &head)
    {
        QStringList found;
        for (const QString &line : std::as_const(lines))
            if (line.startsWith(head))
                found << line;
        return found;
    }

    static inline QStringList lines;
    static inline QList<qint64> times;

private:
    static void collect(QtMsgType type, const QMessageLogContext &context, const QString &msg)
    {
        if (msg.startsWith(QLatin1String("Controller"))
            || msg.startsWith(QLatin1String("Cannot connect"))
            || msg.startsWith(QLatin1String("Reconnecting"))) {
            lines << msg;
            times << clock.elapsed();
        }
        previous(type, context, msg);
    }

    static inline QtMessageHandler previous = nullptr;
    static inline QElapsedTimer clock;
};
