/*
 * Holds the axis rows twice, in lists of equal length and order: the setters write to one, and
 * everything a view asks for is answered from the other. Each setter finds its row through an
 * axis-to-row table and widens a single range of changed rows, which Publish copies across and
 * announces. SetAxes has to come first, since until then no axis has a row and the setters do
 * nothing. No lock guards the lists, so all calls belong on one thread.
 */
#include "app/axistablemodel.h"

#include <QFont>

#include <algorithm>

namespace {

// The letters the requests answer GetSpeedSelected with.
QString SpeedLetter(int slot)
{
    // A new row starts with slot 4, so it shows M before any speed is known.
    switch (slot) {
    case 9:
        return QStringLiteral("H");
    case 0:
        return QStringLiteral("L");
    default:
        return QStringLiteral("M");
    }
}

} // namespace

AxisTableModel::AxisTableModel(QObject *parent)
    : QAbstractTableModel(parent)
{
    // The array has no initialiser of its own; unfilled, PendingRow would take garbage for row
    // numbers.
    std::fill(std::begin(rowOf), std::end(rowOf), -1);
}

void AxisTableModel::SetAxes(const QMap<int, QString> &axisNames)
{
    // The number of rows may change, so views must drop their indexes before the list is touched;
    // dataChanged could not tell them that.
    beginResetModel();
    shown.clear();
    std::fill(std::begin(rowOf), std::end(rowOf), -1);
    for (auto it = axisNames.cbegin(); it != axisNames.cend(); ++it) {
        if (it.value().isEmpty() || it.key() < 0 || it.key() >= Axes::Count)
            continue;
        Row row;
        row.axis = it.key();
        row.name = it.value();
        // The size before the append is the new row's number. Skipped entries close up: with 1
        // "X", 2 "" and 5 "Y", axis 1 gets row 0, axis 5 row 1 and axis 2 keeps -1.
        rowOf[row.axis] = int(shown.size());
        shown.append(row);
    }
    pending = shown;
    // An old range could reach past the end of the new lists, and Publish would copy beyond them.
    firstChanged = lastChanged = -1;
    endResetModel();
}

AxisTableModel::Row *AxisTableModel::PendingRow(int axis)
{
    if (axis < 0 || axis >= Axes::Count || rowOf[axis] < 0)
        return nullptr;
    // The non-const access detaches the list from the one it was assigned from, so writing through
    // the pointer leaves the shown rows alone. Use the pointer at once; SetAxes invalidates it.
    return &pending[rowOf[axis]];
}

void AxisTableModel::Changed(int row)
{
    // The first row needs its own case because min with -1 would stay -1; max does not. Row 5
    // followed by row 2 gives the range 2 to 5.
    firstChanged = firstChanged < 0 ? row : std::min(firstChanged, row);
    lastChanged = std::max(lastChanged, row);
}

void AxisTableModel::SetMoving(int axis, bool moving)
{
    Row *row = PendingRow(axis);
    // An unchanged value marks nothing, so repeated answers cause no update.
    if (!row || row->moving == moving)
        return;
    row->moving = moving;
    Changed(rowOf[axis]);
}

void AxisTableModel::SetPosition(int axis, const QString &position)
{
    Row *row = PendingRow(axis);
    if (!row || row->position == position)
        return;
    row->position = position;
    Changed(rowOf[axis]);
}

void AxisTableModel::SetSpeed(int axis, int slot)
{
    Row *row = PendingRow(axis);
    // Slots are compared, not letters: going from 3 to 4 marks the row although both show M.
    if (!row || row->speed == slot)
        return;
    row->speed = slot;
    Changed(rowOf[axis]);
}

void AxisTableModel::SetFailure(int axis, const QString &what, const QDateTime &when)
{
    Row *row = PendingRow(axis);
    // There is no test for an equal text here, because the same failure happening again has a new
    // time to show.
    if (!row)
        return;
    row->failure = what;
    row->failedAt = when;
    Changed(rowOf[axis]);
}

bool AxisTableModel::HasPending() const
{
    return firstChanged >= 0;
}

void AxisTableModel::Publish()
{
    if (firstChanged < 0)
        return;
    const int first = firstChanged;
    const int last = lastChanged;
    // Cleared before the signal, so that a change made by a slot connected to dataChanged starts a
    // new range instead of being wiped.
    firstChanged = lastChanged = -1;
    // The range includes its last row, hence the + 1: 2 to 5 copies four rows. Unchanged rows in
    // between are equal in both lists, so copying them alters nothing.
    std::copy(pending.cbegin() + first, pending.cbegin() + last + 1, shown.begin() + first);
    emit dataChanged(index(first, 0), index(last, ColumnCount - 1));
}

int AxisTableModel::RowOf(int axis) const
{
    return axis < 0 || axis >= Axes::Count ? -1 : rowOf[axis];
}

int AxisTableModel::rowCount(const QModelIndex &parent) const
{
    // Rows have no children; a count other than 0 under a valid parent would make the table look
    // like a tree.
    return parent.isValid() ? 0 : int(shown.size());
}

int AxisTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant AxisTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= shown.size() || index.column() >= ColumnCount)
        return QVariant();
    const Row &row = shown.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case Channel:
            return row.name;
        case Axis:
            return row.axis;
        case Position:
            return row.position;
        case State:
            return row.moving ? tr("moving") : tr("idle");
        case Speed:
            return SpeedLetter(row.speed);
        case Failure:
            if (row.failure.isEmpty())
                return QString();
            return row.failedAt.toString(QStringLiteral("HH:mm:ss")) + QLatin1Char(' ')
                + row.failure;
        }
        break;
    case Qt::ToolTipRole:
        // The column shows the time of day only; a program left running for weeks needs the day.
        if (index.column() == Failure && !row.failure.isEmpty())
            return row.failedAt.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + row.failure;
        break;
    case Qt::TextAlignmentRole:
        if (index.column() == Axis || index.column() == Position)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        if (index.column() == Speed)
            return int(Qt::AlignCenter);
        break;
    case Qt::FontRole:
        // A moving axis stands out in a column of idle ones.
        if (index.column() == State && row.moving) {
            QFont bold;
            bold.setBold(true);
            return bold;
        }
        break;
    default:
        break;
    }
    return QVariant();
}

QVariant AxisTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case Channel:
        return tr("Channel");
    case Axis:
        return tr("Axis");
    case Position:
        return tr("Position");
    case State:
        return tr("State");
    case Speed:
        return tr("Speed");
    case Failure:
        return tr("Last failure");
    default:
        return QVariant();
    }
}
