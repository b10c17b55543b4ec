#pragma once

#include "aries/axes.h"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

// The axis table of the window: one row per named axis, with its channel, number, last known
// position, whether it moves, the selected speed and its last failure. The window tells it
// what it learns as it learns it; the views see it only when Publish is called, all changes
// together, so that a flood of position answers costs a view a few updates a second and not
// one per answer.
class AxisTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { Channel, Axis, Position, State, Speed, Failure, ColumnCount };

    explicit AxisTableModel(QObject *parent = nullptr);

    // One row for every axis with a name, in the order of the axis numbers; what was known of
    // the axes before is forgotten.
    void SetAxes(const QMap<int, QString> &axisNames);

    // What is known of an axis, shown at the next Publish; an axis without a row is ignored.
    void SetMoving(int axis, bool moving);
    void SetPosition(int axis, const QString &position);
    // A speed slot as the requests select it: 9 high, 0 low, anything else middle.
    void SetSpeed(int axis, int slot);
    void SetFailure(int axis, const QString &what, const QDateTime &when);

    // Changes wait for Publish.
    bool HasPending() const;
    // Shows every change since the last call, with one dataChanged for the rows that changed.
    void Publish();

    // The row of an axis, -1 when it has none.
    int RowOf(int axis) const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    struct Row
    {
        int axis = 0;
        QString name;
        QString position;
        bool moving = false;
        int speed = 4;
        QString failure;
        QDateTime failedAt;
    };

    // What the views see, and what they will see at the next Publish.
    QList<Row> shown;
    QList<Row> pending;
    int rowOf[Axes::Count];
    // The rows changed since the last Publish; -1 when none.
    int firstChanged = -1;
    int lastChanged = -1;

    Row *PendingRow(int axis);
    void Changed(int row);
};
