#include "app/config.h"
#include "testsupport.h"

#include <QBuffer>
#include <QtTest>

#include <algorithm>

using ValueMap = QMap<QString, QString>;
using NameMap = QMap<int, QString>;
using NumberMap = QMap<QString, int>;

class tst_Config : public QObject
{
    Q_OBJECT

private slots:
    void readValues_data();
    void readValues();
    void axisTable_data();
    void axisTable();
    void positiveNumber_data();
    void positiveNumber();
};

static ValueMap read(const QByteArray &text)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly | QIODevice::Text);
    return Config::ReadValues(buffer);
}

void tst_Config::readValues_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<ValueMap>("values");

    QTest::newRow("empty file") << QByteArray() << ValueMap{};
    QTest::newRow("keys upper-cased, values keep case")
        << QByteArray("aries_ip Host.Lab\nStars_Port 6057\n")
        << ValueMap{{"ARIES_IP", "Host.Lab"}, {"STARS_PORT", "6057"}};
    QTest::newRow("blanks, tabs and CR LF")
        << QByteArray("  \tTITLE_NAME \t  Bench3   \r\nARIES_PORT\t4001\r\n")
        << ValueMap{{"TITLE_NAME", "Bench3"}, {"ARIES_PORT", "4001"}};
    QTest::newRow("comment lines")
        << QByteArray("# ARIES_IP 1.2.3.4\n   #TITLE_NAME x\nKEY v\n") << ValueMap{{"KEY", "v"}};
    QTest::newRow("hash inside the key and the value")
        << QByteArray("A#B value\nC va#lue\n") << ValueMap{{"A#B", "value"}, {"C", "va#lue"}};
    QTest::newRow("value starting with hash is empty")
        << QByteArray("TITLE_NAME #none\nNAME_ON_STARS   #\n")
        << ValueMap{{"TITLE_NAME", ""}, {"NAME_ON_STARS", ""}};
    QTest::newRow("one word is skipped") << QByteArray("TITLE_NAME\nSTARS_IP\n") << ValueMap{};
    QTest::newRow("only the first value word counts")
        << QByteArray("TITLE_NAME Beam line three\n") << ValueMap{{"TITLE_NAME", "Beam"}};
    QTest::newRow("last line wins, whatever the case")
        << QByteArray("ARIES_IP first\naries_ip second\n") << ValueMap{{"ARIES_IP", "second"}};
    QTest::newRow("empty lines and blank lines")
        << QByteArray("\n   \n\t\nK V\n\n") << ValueMap{{"K", "V"}};
    QTest::newRow("no final line end") << QByteArray("K V") << ValueMap{{"K", "V"}};
    QTest::newRow("UTF-8 value") << QByteArray("TITLE_NAME Gr\xc3\xbc\xc3\x9f" "e\n")
                                 << ValueMap{{"TITLE_NAME", QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e")}};
}

void tst_Config::readValues()
{
    QFETCH(QByteArray, text);
    QFETCH(ValueMap, values);
    QCOMPARE(read(text), values);
}

void tst_Config::axisTable_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<NameMap>("names");
    QTest::addColumn<NumberMap>("numbers");
    QTest::addColumn<QStringList>("skipped"); // keys named in a debug line

    QTest::newRow("ends of the range")
        << QByteArray("AX_NAME_0 Zero\nAX_NAME_32 Last\n") << NameMap{{0, "Zero"}, {32, "Last"}}
        << NumberMap{{"Zero", 0}, {"Last", 32}} << QStringList{};
    QTest::newRow("outside the range is ignored quietly")
        << QByteArray("AX_NAME_33 Over\nAX_NAME_-1 Under\nAX_NAME_99999999999 Huge\n")
        << NameMap{} << NumberMap{} << QStringList{};
    QTest::newRow("leading zero") << QByteArray("AX_NAME_07 Seven\n") << NameMap{{7, "Seven"}}
                                  << NumberMap{{"Seven", 7}} << QStringList{};
    QTest::newRow("any separator but a digit, lower-case key")
        << QByteArray("ax_name_2 Theta\nax_name-3 Phi\nAX_NAMEX1 One\nAX_NAME:4 Four\n")
        << NameMap{{1, "One"}, {2, "Theta"}, {3, "Phi"}, {4, "Four"}}
        << NumberMap{{"One", 1}, {"Theta", 2}, {"Phi", 3}, {"Four", 4}} << QStringList{};
    // Read as before, AX_NAME12 would drive axis 2 and the others axis 0.
    QTest::newRow("digit in place of the separator")
        << QByteArray("AX_NAME12 Theta\nAX_NAME1 A\n") << NameMap{} << NumberMap{}
        << QStringList{"AX_NAME1", "AX_NAME12"};
    QTest::newRow("number part that is no decimal number")
        << QByteArray("AX_NAME_1: Chi\nAX_NAME_A Alpha\nAX_NAME_X1 Ex\nAX_NAME_2.5 Half\n"
                      "AX_NAME_0x1 Hex\n")
        << NameMap{} << NumberMap{}
        << QStringList{"AX_NAME_0X1", "AX_NAME_1:", "AX_NAME_2.5", "AX_NAME_A", "AX_NAME_X1"};
    QTest::newRow("no number at all")
        << QByteArray("AX_NAME Bare\nAX_NAME_ Sep\nAX_NAMES 3\n") << NameMap{} << NumberMap{}
        << QStringList{"AX_NAME", "AX_NAMES", "AX_NAME_"};
    QTest::newRow("a bad key leaves the good ones")
        << QByteArray("AX_NAME_2 Theta\nAX_NAME_1: Chi\nAX_NAME_5 Phi\n")
        << NameMap{{2, "Theta"}, {5, "Phi"}} << NumberMap{{"Theta", 2}, {"Phi", 5}}
        << QStringList{"AX_NAME_1:"};
    QTest::newRow("two names for one axis, in key order")
        << QByteArray("AX_NAME_1 A\nAX_NAME-1 B\n") << NameMap{{1, "A"}}
        << NumberMap{{"A", 1}, {"B", 1}} << QStringList{};
    QTest::newRow("later key renames, earlier name stays")
        << QByteArray("AX_NAME_01 A\nAX_NAME_1 B\n") << NameMap{{1, "B"}}
        << NumberMap{{"A", 1}, {"B", 1}} << QStringList{};
    QTest::newRow("one name on two numbers moves to the later key")
        << QByteArray("AX_NAME_2 Same\nAX_NAME_10 Same\n") << NameMap{{2, "Same"}, {10, "Same"}}
        << NumberMap{{"Same", 2}} << QStringList{};
    QTest::newRow("empty name") << QByteArray("AX_NAME_4 #\n") << NameMap{{4, ""}}
                                << NumberMap{{"", 4}} << QStringList{};
    QTest::newRow("other keys are no axes")
        << QByteArray("XAX_NAME_1 q\nTITLE_NAME t\n") << NameMap{} << NumberMap{}
        << QStringList{};
    QTest::newRow("key without value names nothing") << QByteArray("AX_NAME_5\n") << NameMap{}
                                                     << NumberMap{} << QStringList{};
    QTest::newRow("names keep their case")
        << QByteArray("AX_NAME_1 x\nAX_NAME_2 X\n") << NameMap{{1, "x"}, {2, "X"}}
        << NumberMap{{"x", 1}, {"X", 2}} << QStringList{};
}

void tst_Config::axisTable()
{
    QFETCH(QByteArray, text);
    QFETCH(NameMap, names);
    QFETCH(NumberMap, numbers);
    QFETCH(QStringList, skipped);

    NameMap gotNames;
    NumberMap gotNumbers;
    DebugLines debugLines;
    Config::BuildAxisTable(read(text), gotNames, gotNumbers);
    QCOMPARE(gotNames, names);
    QCOMPARE(gotNumbers, numbers);
    QStringList expected;
    for (const QString &key : std::as_const(skipped))
        expected << QStringLiteral("Axis key [%1] is not AX_NAME, one separator and an axis "
                                   "number: skipped")
                        .arg(key);
    QCOMPARE(DebugLines::lines, expected);
    // A mistake in the configuration: a warning.
    QVERIFY(std::all_of(DebugLines::types.cbegin(), DebugLines::types.cend(),
                        [](QtMsgType type) { return type == QtWarningMsg; }));
}

void tst_Config::positiveNumber_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("number");

    QTest::newRow("whole seconds") << QByteArray("ARIES_TIMEOUT 12\n") << 12;
    QTest::newRow("leading zero") << QByteArray("aries_timeout 007\n") << 7;
    QTest::newRow("absent") << QByteArray("TITLE_NAME t\n") << 0;
    QTest::newRow("empty") << QByteArray("ARIES_TIMEOUT #\n") << 0;
    QTest::newRow("zero") << QByteArray("ARIES_TIMEOUT 0\n") << 0;
    QTest::newRow("negative") << QByteArray("ARIES_TIMEOUT -3\n") << 0;
    QTest::newRow("fraction") << QByteArray("ARIES_TIMEOUT 2.5\n") << 0;
    QTest::newRow("unit after the number") << QByteArray("ARIES_TIMEOUT 5s\n") << 0;
    QTest::newRow("largest int") << QByteArray("ARIES_TIMEOUT 2147483647\n") << 2147483647;
    QTest::newRow("beyond int") << QByteArray("ARIES_TIMEOUT 2147483648\n") << 0;
    QTest::newRow("beyond 32 bits") << QByteArray("ARIES_TIMEOUT 99999999999\n") << 0;
}

void tst_Config::positiveNumber()
{
    QFETCH(QByteArray, text);
    QFETCH(int, number);
    QCOMPARE(Config::PositiveNumber(read(text), QStringLiteral("ARIES_TIMEOUT")), number);
}

QTEST_GUILESS_MAIN(tst_Config)
#include "tst_config.moc"
