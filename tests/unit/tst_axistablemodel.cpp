/*
 * Drives an AxisTableModel with news of axes and compares its cells, as text, with the rows
 * expected. Config text is turned into axis names, SetAxes makes the rows from them, and the Set
 * calls then store news by axis number that the cells show only after Publish. The change cases
 * run short text scripts of such calls and check the rows, the pending mark and the dataChanged
 * signals before and after publishing. Two further cases cover the failure's tooltip and the bold
 * font of a moving axis.
 */
#include "app/axistablemodel.h"
#include "app/config.h"

#include <QBuffer>
#include <QFont>
#include <QSignalSpy>
#include <QtTest>

// The window's axis table on plain data: its rows from the axis table, and what the window
// tells it of moves, positions, speeds and failures, seen by a view only when it is published.
class tst_AxisTableModel : public QObject
{
    Q_OBJECT

private slots:
    void rows_data();
    void rows();
    void changes_data();
    void changes();
    void failureShowsItsDay();
    void movingStandsOut();
};

namespace {

QMap<int, QString> axisTable(const QByteArray &config)
{
    QBuffer buffer;
    // The data goes in before open, since QBuffer ignores setData while it is open.
    buffer.setData(config);
    buffer.open(QIODevice::ReadOnly | QIODevice::Text);
    QMap<int, QString> names;
    QMap<QString, int> numbers;
    Config::BuildAxisTable(Config::ReadValues(buffer), names, numbers);
    return names;
}

// Each row as a person reads it, its cells between bars.
QStringList shownRows(const AxisTableModel &model)
{
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < model.columnCount(); ++column)
            cells << model.index(row, column).data().toString();
        // The cells are name, axis number, position, state, speed and failure, so
        // "Theta|2||idle|M|" has no position yet and no failure.
        rows << cells.join(u'|');
    }
    return rows;
}

// Listed from 5 down to 0, while the rows come out by axis number: axis 0 is row 0, axis 2 row 1
// and axis 5 row 2. The first and last rows expected below count this way.
const QByteArray kThreeAxes("AX_NAME_5 Phi\nAX_NAME_2 Theta\nAX_NAME_0 Base\n");
// Failures in the cases below happen at this time of day.
const QDateTime kFailedAt(QDate(2027, 1, 3), QTime(12, 0, 5));

} // namespace

void tst_AxisTableModel::rows_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QStringList>("rows");

    QTest::newRow("one row per named axis, in axis order")
        << kThreeAxes
        << QStringList{"Base|0||idle|M|", "Theta|2||idle|M|", "Phi|5||idle|M|"};
    QTest::newRow("an axis without a name is left out")
        << QByteArray("AX_NAME_2 Theta\nAX_NAME_7 #none\n") << QStringList{"Theta|2||idle|M|"};
    QTest::newRow("numbers outside the axes name none")
        << QByteArray("AX_NAME_32 Last\nAX_NAME_33 Beyond\nAX_NAME_-1 Before\n")
        << QStringList{"Last|32||idle|M|"};
    QTest::newRow("no axis") << QByteArray("TITLE_NAME Bench\n") << QStringList{};
}

void tst_AxisTableModel::rows()
{
    QFETCH(QByteArray, config);
    QFETCH(QStringList, rows);

    AxisTableModel model;
    // Axis 2 has no row yet, so this is not remembered: Theta still comes out idle, with nothing
    // pending, once SetAxes has made its row.
    model.SetMoving(2, true);
    model.SetAxes(axisTable(config));
    QCOMPARE(model.rowCount(), rows.size());
    QCOMPARE(model.columnCount(), int(AxisTableModel::ColumnCount));
    QCOMPARE(shownRows(model), rows);
    QVERIFY(!model.HasPending());
    QCOMPARE(model.headerData(AxisTableModel::Position, Qt::Horizontal).toString(),
             QStringLiteral("Position"));
}

void tst_AxisTableModel::changes_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("rows");
    // The rows a view is told of at once, first and last; none when -1.
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");

    const QString base = QStringLiteral("Base|0||idle|M|");
    const QString phi = QStringLiteral("Phi|5||idle|M|");
    QTest::newRow("a move starts")
        << QStringList{"busy 2 1"} << QStringList{base, "Theta|2||moving|M|", phi} << 1 << 1;
    // Four steps for one axis still give one signal; the 120 is overwritten by 350 before Publish
    // and is never shown.
    QTest::newRow("a move polled to its end")
        << QStringList{"busy 2 1", "position 2 120", "position 2 350", "busy 2 0"}
        << QStringList{base, "Theta|2|350|idle|M|", phi} << 1 << 1;
    // The one range runs from the first changed row to the last, so it takes in row 1, Theta,
    // which did not change.
    QTest::newRow("a run of two axes")
        << QStringList{"busy 0 1", "busy 5 1", "position 0 -40", "position 5 7"}
        << QStringList{"Base|0|-40|moving|M|", "Theta|2||idle|M|", "Phi|5|7|moving|M|"} << 0 << 2;
    QTest::newRow("a position read of an idle axis")
        << QStringList{"position 5 1000"} << QStringList{base, "Theta|2||idle|M|", "Phi|5|1000|idle|M|"}
        << 2 << 2;
    // Speed 9 shows as H, 0 as L and 4 as M. M is also what a row starts with, so axis 5 does not
    // change and the range ends at row 1.
    QTest::newRow("speeds selected")
        << QStringList{"speed 0 9", "speed 2 0", "speed 5 4"}
        << QStringList{"Base|0||idle|H|", "Theta|2||idle|L|", phi} << 0 << 1;
    QTest::newRow("a refused stop with its time")
        << QStringList{"busy 2 1", "fail 2 stop refused"}
        << QStringList{base, "Theta|2||moving|M|12:00:05 stop refused", phi} << 1 << 1;
    QTest::newRow("a later failure replaces the earlier")
        << QStringList{"fail 5 move refused", "fail 5 position read: no answer"}
        << QStringList{base, "Theta|2||idle|M|", "Phi|5||idle|M|12:00:05 position read: no answer"}
        << 2 << 2;
    QTest::newRow("axes without a row change nothing")
        << QStringList{"busy 7 1", "position 33 5", "position -1 5", "fail 40 stop refused", "speed 3 9"}
        << QStringList{base, "Theta|2||idle|M|", phi} << -1 << -1;
    QTest::newRow("what is shown already changes nothing")
        << QStringList{"busy 2 0", "speed 5 4"} << QStringList{base, "Theta|2||idle|M|", phi} << -1 << -1;
}

// Every change waits for Publish; then the view is told once, of the rows that changed.
void tst_AxisTableModel::changes()
{
    QFETCH(QStringList, steps);
    QFETCH(QStringList, rows);
    QFETCH(int, first);
    QFETCH(int, last);

    AxisTableModel model;
    model.SetAxes(axisTable(kThreeAxes));
    const QStringList before = shownRows(model);
    // Set up after SetAxes, so only signals sent by the steps and by Publish are counted.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    for (const QString &step : steps) {
        // A step is a verb, an axis and the rest: "fail 5 move refused" calls SetFailure for axis
        // 5 with "move refused", joined again from the third word on. An unknown verb fails the
        // case.
        const QStringList words = step.split(u' ');
        const int axis = words.at(1).toInt();
        if (words.first() == QLatin1String("busy"))
            model.SetMoving(axis, words.at(2) == QLatin1String("1"));
        else if (words.first() == QLatin1String("position"))
            model.SetPosition(axis, words.at(2));
        else if (words.first() == QLatin1String("speed"))
            model.SetSpeed(axis, words.at(2).toInt());
        else if (words.first() == QLatin1String("fail"))
            model.SetFailure(axis, words.mid(2).join(u' '), kFailedAt);
        else
            QFAIL(qPrintable(step));
    }
    QCOMPARE(shownRows(model), before);
    QCOMPARE(changed.size(), 0);
    QCOMPARE(model.HasPending(), first >= 0);

    model.Publish();
    QCOMPARE(shownRows(model), rows);
    if (first < 0) {
        QCOMPARE(changed.size(), 0);
    } else {
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), model.index(first, 0));
        QCOMPARE(changed.at(0).at(1).value<QModelIndex>(),
                 model.index(last, AxisTableModel::ColumnCount - 1));
    }
    QVERIFY(!model.HasPending());
    // With nothing pending a second Publish is silent, so the count stays where the first left it.
    model.Publish();
    QCOMPARE(changed.size(), first < 0 ? 0 : 1);
}

// The cell gives only the time of day, while its tooltip adds the date. An axis without a failure
// gives a null tooltip value.
void tst_AxisTableModel::failureShowsItsDay()
{
    AxisTableModel model;
    model.SetAxes(axisTable(kThreeAxes));
    model.SetFailure(2, QStringLiteral("move refused"), kFailedAt);
    model.Publish();
    const QModelIndex failure = model.index(model.RowOf(2), AxisTableModel::Failure);
    QCOMPARE(failure.data().toString(), QStringLiteral("12:00:05 move refused"));
    QCOMPARE(failure.data(Qt::ToolTipRole).toString(),
             QStringLiteral("2027-01-03 12:00:05 move refused"));
    QVERIFY(model.index(model.RowOf(0), AxisTableModel::Failure).data(Qt::ToolTipRole).isNull());
}

void tst_AxisTableModel::movingStandsOut()
{
    AxisTableModel model;
    model.SetAxes(axisTable(kThreeAxes));
    model.SetMoving(5, true);
    model.Publish();
    // If an axis gives no font at all, value<QFont>() yields a default-constructed one, so the
    // check for an idle axis does not need the model to return a font.
    const auto bold = [&model](int axis) {
        return model.index(model.RowOf(axis), AxisTableModel::State)
            .data(Qt::FontRole)
            .value<QFont>()
            .bold();
    };
    QVERIFY(bold(5));
    QVERIFY(!bold(2));
}

// QFont needs a GUI application object, which QTEST_GUILESS_MAIN would not create.
QTEST_MAIN(tst_AxisTableModel)
#include "tst_axistablemodel.moc"
