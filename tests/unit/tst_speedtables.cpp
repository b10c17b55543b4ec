/*
 * Feeds answer lines through AMsg::Parse into SpeedTables::Store, then asks the tables what they
 * now hold. One table of rows checks which answers mark slot 4 of axis 2 as read and that Clear
 * forgets it. The other checks the argument text WriteArguments builds for a new speed from the
 * values stored before. A new SpeedTables is made for each row, so no row leans on another.
 */
#include "aries/amsg.h"
#include "aries/speedtables.h"

#include <QtTest>

// The speed tables as the controller reported them, and the writes built from them.
class tst_SpeedTables : public QObject
{
    Q_OBJECT

private slots:
    void stored_data();
    void stored();
    void writeArguments_data();
    void writeArguments();
};

void tst_SpeedTables::stored_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("read"); // slot 4 of axis 2 counts as read

    QTest::newRow("answered") << "C RTB2 4 600 1500 16 16 5 0 0" << true;
    QTest::newRow("short answer") << "C RTB2 4 600" << true;
    QTest::newRow("refused") << "E RTB2 4" << false;
    QTest::newRow("no slot") << "C RTB2" << false;
    QTest::newRow("slot that is no number") << "C RTB2 x 600" << false;
    QTest::newRow("slot past the table") << "C RTB2 12 600" << false;
    QTest::newRow("not a table read") << "C WTB2 4 600" << false;
}

void tst_SpeedTables::stored()
{
    QFETCH(QString, answer);
    QFETCH(bool, read);

    SpeedTables tables;
    AMsg amsg;
    amsg.Parse(answer);
    tables.Store(amsg);
    QCOMPARE(tables.IsRead(2, 4), read);
    // An answer marks its own slot only; the next slot of the same axis must stay unread.
    QVERIFY(!tables.IsRead(2, 5));
    tables.Clear();
    QVERIFY(!tables.IsRead(2, 4));
}

void tst_SpeedTables::writeArguments_data()
{
    QTest::addColumn<QString>("read"); // the answer the slot was read with, if any
    QTest::addColumn<int>("axis");
    QTest::addColumn<int>("slot");
    QTest::addColumn<int>("speed");
    QTest::addColumn<QString>("arguments");

    // The stored start 600 lies above half of the new speed, 1000 / 2 = 500, so 0.4 * 1000 = 400
    // is written. The stored 1500 gives way to the new speed, the 5 is carried over, and the two
    // zeros at the end are not written.
    QTest::newRow("start past half the speed becomes 0.4 of it")
        << "C RTB2 4 600 1500 16 16 5 0 0" << 2 << 4 << 1000 << "/4/400/1000/16/16/5";
    QTest::newRow("start at half the speed is kept")
        << "C RTB2 4 500 1500 16 16 5 0 0" << 2 << 4 << 1000 << "/4/500/1000/16/16/5";
    // Both rates follow from the new speed, not from the stored 16 16: 999 gives 1, 1000 gives 16
    // and 2500 gives 20.
    QTest::newRow("speed 999 gives rate 1") << "C RTB2 4 0 1500 16 16 5 0 0" << 2 << 4 << 999
                                            << "/4/0/999/1/1/5";
    QTest::newRow("speed 2500 gives rate 20") << "C RTB2 4 0 0 0 0 7 0 0" << 2 << 4 << 2500
                                              << "/4/0/2500/20/20/7";
    QTest::newRow("slot never read") << "" << 2 << 4 << 1000 << "/4/0/1000/16/16/0";
    QTest::newRow("slot past the table is written with zeros")
        << "" << 40 << 12 << 1000 << "/12/0/1000/16/16/0";
}

void tst_SpeedTables::writeArguments()
{
    QFETCH(QString, read);
    QFETCH(int, axis);
    QFETCH(int, slot);
    QFETCH(int, speed);
    QFETCH(QString, arguments);

    SpeedTables tables;
    AMsg amsg;
    amsg.Parse(read);
    tables.Store(amsg);
    QCOMPARE(tables.WriteArguments(axis, slot, speed), arguments);
}

QTEST_GUILESS_MAIN(tst_SpeedTables)
#include "tst_speedtables.moc"
