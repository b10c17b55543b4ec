#pragma once

#include "app/config.h"
#include "app/linkstatus.h"
#include "aries/amsg.h"
#include "aries/axes.h"
#include "stars/smsg.h"
#include "ui_mainwindow.h"

#include <QMainWindow>
#include <QMap>
#include <QString>
#include <QStringList>

class ARIES;
class AxisTableModel;
class QTimer;
class Stars;

// One move collected while a standby is open, started later by SyncRun.
struct StandbyEntry
{
    int axis;
    int relative;
    int speed;
    int value;
};

// The program's only window: it runs the whole start-up, shows the controller's answers
// and serves the Stars requests by turning them into controller commands.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

private slots:
    void ParseAns(SMsg smsg, AMsg amsg);
    void SendCMD();
    void ShowMsg(QString msg);
    void AnsIsBusy(SMsg msg);
    void AnsGetValue(SMsg msg);
    void AnsSetValue(SMsg msg);
    void AnsGetSpeedSelected(SMsg msg);
    void AnsSelectSpeed(SMsg msg);
    void AnsStop(SMsg msg);
    void AnsRemote(SMsg msg);
    void AnsStopEmergency(SMsg msg);
    void AnsStandby(SMsg msg);
    void AnsSyncRun(SMsg msg);
    void AnsSetSpeed(SMsg msg);
    // The busy events of moves whose tracking the link ends or hands to a run.
    void PublishMoveEnd(SMsg smsg, int axis, bool failed);
    void PublishRunJoin(SMsg smsg, int axis);
    void PublishMoveFound(SMsg smsg, int axis);
    void AnnounceFound();

private:
    bool ReadConfigFile();
    void BuildAxisTable();
    // Known channel: not empty and configured, compared exactly.
    bool KnownChannel(const SMsg &msg, int *axis) const;
    void Answer(const SMsg &msg, const QString &text);
    // Refuses a request that needs count more controller commands than the queue has room for.
    bool RefuseWhenFull(const SMsg &msg, int count);
    // Where the busy events of a move of axis come from.
    QString MoveSource(const SMsg &smsg, int axis) const;
    void StopAxis(const SMsg &msg, const QString &args);
    void QueueQuery(const SMsg &msg, const QString &refusal, const QString &word);
    // What a controller answer means for the request behind it: answers, events, state.
    void FinishRequest(const SMsg &smsg, const AMsg &amsg);
    // The error answer of a request whose command failed.
    void SendFailure(const SMsg &smsg, const AMsg &amsg);
    // Soft limits: a move is started, or a run decided, once its target is known to be inside.
    void StartMove(const SMsg &msg, int axis, int value);
    void MoveAfterRead(const SMsg &msg, const AMsg &amsg);
    void RunReadAnswered(const SMsg &msg, const AMsg &amsg);
    // Why the collected run may not start, empty when it may: as far as its targets are known.
    QString RunRefusal() const;
    void StartRun(const SMsg &msg);
    void FlushLog();
    // The log follows its newest line unless the operator has scrolled away from it.
    void LogScrolled(int value);
    void LogLaidOut();

    // What the window shows of the instrument besides the log: the axis table and the links.
    void SetUpView(bool configured);
    // Sends the busy event of an axis and shows the same in the table, so that the two cannot
    // disagree; from is empty for an axis without a channel, which has no event and no row.
    void PublishBusy(const QString &from, int axis, bool busy);
    // Positions and failures that a controller answer tells of.
    void ShowAnswer(const SMsg &smsg, const AMsg &amsg);
    void ShowSpeed(int axis);
    void ShowFailure(int axis, const QString &what);
    QString FailureText(const QString &action, const AMsg &amsg) const;
    void ShowControllerState(const LinkState &state);
    void ShowStarsState(const LinkState &state);
    void ShowLinks();
    // The log and the table go to the screen together, a few times a second.
    void ScheduleView();
    void FlushView();

    Ui_MainWindow ui;
    QMap<QString, QString> cfgValues;
    QMap<int, QString> axisNames;
    QMap<QString, int> axisNumbers;
    // AX_LIMITS by axis: where requests may send it.
    QMap<int, Config::Limits> axisLimits;
    ARIES *aries = nullptr;
    Stars *stars = nullptr;
    int speedSelected[Axes::Count];
    bool inStandby = false;
    bool inSyncRun = false;
    int standbyCount = 0;
    StandbyEntry standbyAxes[4];
    // A run that waits for the positions of its relative members on axes with limits: the reads
    // still to come, whether one failed, and where each axis stands.
    int runReadsLeft = 0;
    bool runReadFailed = false;
    QMap<int, int> runStarts;

    // Moves found at start before the node was admitted, by axis, with the channel that
    // announces them once it is.
    QMap<int, QString> unannouncedFound;

    // Log lines not yet in the widget, oldest first; they go in together when logTimer fires.
    QStringList pendingLog;
    QTimer *logTimer = nullptr;
    bool logFollows = true;
    // The log is being changed by the program, or laid out anew: its scroll bar moves, but not
    // by the operator's hand.
    bool logUpdating = false;
    bool logFollowPending = false;

    AxisTableModel *axisTable = nullptr;
    LinkStatus controllerStatus{LinkStatus::Link::Controller};
    LinkStatus starsStatus{LinkStatus::Link::Stars};
    // Counts down the next attempt of a link that waits for it.
    QTimer *linkClock = nullptr;
    // Why the last synchronised run failed, for the rows of its members.
    QString runFailure;
};
