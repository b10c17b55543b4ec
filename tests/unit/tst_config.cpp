/*
 * Runs small pieces of configuration text through Config and compares the resulting values, axis
 * tables, limits and problem messages with the ones expected; misspelt keys are also matched with
 * the nearest known key. Text reaches Config through an in-memory buffer, so no file on disk is
 * needed. One helper returns a map with one value per key, from which axis names and numbers are
 * built. The other returns a list that keeps line numbers, further words and repeated keys, from
 * which limits and problems are built. Expected messages are spelled out in full, so a change of
 * wording in Config has to be made here too.
 */
#include "app/config.h"
#include "testsupport.h"

#include <QBuffer>
#include <QtTest>

#include <algorithm>

using ValueMap = QMap<QString, QString>;
using NameMap = QMap<int, QString>;
using NumberMap = QMap<QString, int>;
using LimitMap = QMap<int, QString>; // axis to "low..high"

namespace {
// What every check row needs besides its own lines, after them so that theirs are numbered
// from 1; a row that gives one of these keys itself keeps its own.
const QByteArray kAddresses("ARIES_IP 10.0.0.5\nARIES_PORT 4001\nSTARS_IP 10.0.0.6\n"
                            "STARS_PORT 6057\n");
} // namespace

// Qt Test runs the private slots in the order of their declaration. A slot ending in _data is no
// test itself: it fills the rows for the slot it is named after, which then runs once per row. A
// new test must be declared here to be run.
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
    // Has no _data partner, so it runs once on one fixed text.
    void readLines();
    void limits_data();
    void limits();
    void check_data();
    void check();
    void nearestKey_data();
    void nearestKey();
};

// Parses text into the map of upper-cased keys. setData comes before open, because QBuffer takes
// no new data while it is open. Text mode turns CR LF into LF while reading.
static ValueMap read(const QByteArray &text)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly | QIODevice::Text);
    return Config::ReadValues(buffer);
}

// Takes the same steps as read(), but keeps an entry per accepted line. A map would lose the line
// numbers, the words after the first and the earlier of two lines with the same key.
static QList<Config::Line> linesOf(const QByteArray &text)
{
    QBuffer buffer;
    buffer.setData(text);
    buffer.open(QIODevice::ReadOnly | QIODevice::Text);
    return Config::ReadLines(buffer);
}

void tst_Config::readValues_data()
{
    QTest::addColumn<QByteArray>("text");
    // The alias is needed because QFETCH is a macro: the comma in QMap<QString, QString> would
    // split its argument in two. The type given here must match the one in QFETCH, or the fetch
    // fails at run time.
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
    // A "#" opens a comment only at the start of a word, so A#B remains a key and va#lue a value.
    QTest::newRow("hash inside the key and the value")
        << QByteArray("A#B value\nC va#lue\n") << ValueMap{{"A#B", "value"}, {"C", "va#lue"}};
    // The key stays in the map with an empty value. This differs from a line that has a key and
    // nothing after it, which leaves no entry, as the next row shows.
    QTest::newRow("value starting with hash is empty")
        << QByteArray("TITLE_NAME #none\nNAME_ON_STARS   #\n")
        << ValueMap{{"TITLE_NAME", ""}, {"NAME_ON_STARS", ""}};
    QTest::newRow("one word is skipped") << QByteArray("TITLE_NAME\nSTARS_IP\n") << ValueMap{};
    QTest::newRow("only the first value word counts")
        << QByteArray("TITLE_NAME Beam line three\n") << ValueMap{{"TITLE_NAME", "Beam"}};
    // Keys are folded to upper case before they are stored, so both lines write to ARIES_IP and
    // the second replaces the first.
    QTest::newRow("last line wins, whatever the case")
        << QByteArray("ARIES_IP first\naries_ip second\n") << ValueMap{{"ARIES_IP", "second"}};
    QTest::newRow("empty lines and blank lines")
        << QByteArray("\n   \n\t\nK V\n\n") << ValueMap{{"K", "V"}};
    QTest::newRow("no final line end") << QByteArray("K V") << ValueMap{{"K", "V"}};
    // The literal is split before "e" because a hex escape takes in every hex digit that follows:
    // \x9fe would be read as one escape too large for a char.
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
    // A well-formed number with no axis behind it gives neither an entry nor a debug line, even
    // when it is too large for an int. Only keys of the wrong form are reported.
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
    // The skipped keys are expected in the sorted order of the map, not in line order: the 0x1 key
    // is on the last line but is reported first. It also appears as 0X1, because keys are
    // upper-cased before the axis table is built.
    QTest::newRow("number part that is no decimal number")
        << QByteArray("AX_NAME_1: Chi\nAX_NAME_A Alpha\nAX_NAME_X1 Ex\nAX_NAME_2.5 Half\n"
                      "AX_NAME_0x1 Hex\n")
        << NameMap{} << NumberMap{}
        << QStringList{"AX_NAME_0X1", "AX_NAME_1:", "AX_NAME_2.5", "AX_NAME_A", "AX_NAME_X1"};
    // Sorted by character code, "S" comes before "_", hence AX_NAMES ahead of AX_NAME_.
    QTest::newRow("no number at all")
        << QByteArray("AX_NAME Bare\nAX_NAME_ Sep\nAX_NAMES 3\n") << NameMap{} << NumberMap{}
        << QStringList{"AX_NAME", "AX_NAMES", "AX_NAME_"};
    QTest::newRow("a bad key leaves the good ones")
        << QByteArray("AX_NAME_2 Theta\nAX_NAME_1: Chi\nAX_NAME_5 Phi\n")
        << NameMap{{2, "Theta"}, {5, "Phi"}} << NumberMap{{"Theta", 2}, {"Phi", 5}}
        << QStringList{"AX_NAME_1:"};
    // "-" sorts before "_", so AX_NAME-1 is handled first and names axis 1 B; AX_NAME_1 then
    // renames it A. Both names remain in the number map, so B still leads to axis 1.
    QTest::newRow("two names for one axis, in key order")
        << QByteArray("AX_NAME_1 A\nAX_NAME-1 B\n") << NameMap{{1, "A"}}
        << NumberMap{{"A", 1}, {"B", 1}} << QStringList{};
    // AX_NAME_01 sorts before AX_NAME_1, so A is set first and B replaces it as the name of axis
    // 1.
    QTest::newRow("later key renames, earlier name stays")
        << QByteArray("AX_NAME_01 A\nAX_NAME_1 B\n") << NameMap{{1, "B"}}
        << NumberMap{{"A", 1}, {"B", 1}} << QStringList{};
    // Keys sort as text, so AX_NAME_10 comes before AX_NAME_2. Same first leads to 10 and then to
    // 2, while both axes keep it as their name.
    QTest::newRow("one name on two numbers moves to the later key")
        << QByteArray("AX_NAME_2 Same\nAX_NAME_10 Same\n") << NameMap{{2, "Same"}, {10, "Same"}}
        << NumberMap{{"Same", 2}} << QStringList{};
    // An empty value is still a name: axis 4 is entered in both maps under the empty string.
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
    // Created before BuildAxisTable is called, so that it is in place when the messages compared
    // below are written.
    DebugLines debugLines;
    Config::BuildAxisTable(read(text), gotNames, gotNumbers);
    QCOMPARE(gotNames, names);
    QCOMPARE(gotNumbers, numbers);
    // Built in the order of the row's list and compared as a list, so the order of the messages is
    // checked as well as their text. A row without skipped keys demands that no line at all is
    // written.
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
    // Zero is the one answer for every value that cannot be used, so absent, empty, negative,
    // fractional and too large values look alike to the caller.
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
    // One above the largest int must give 0, not a wrapped negative number.
    QTest::newRow("beyond int") << QByteArray("ARIES_TIMEOUT 2147483648\n") << 0;
    QTest::newRow("beyond 32 bits") << QByteArray("ARIES_TIMEOUT 99999999999\n") << 0;
}

void tst_Config::positiveNumber()
{
    QFETCH(QByteArray, text);
    QFETCH(int, number);
    // The key is given in upper case because the map holds it so; this is how the aries_timeout
    // row is found too.
    QCOMPARE(Config::PositiveNumber(read(text), QStringLiteral("ARIES_TIMEOUT")), number);
}

void tst_Config::readLines()
{
    const QList<Config::Line> lines = linesOf("# comment\n\nARIES_IP  h  # where\n"
                                                "one-word\nax_limits_2 -10 10 # mm\r\n"
                                                "TITLE_NAME #none\nK a b#c d\n");
    // Checked first because a failed QCOMPARE leaves the function, which keeps the at() calls
    // below within the list.
    QCOMPARE(lines.size(), 4);
    // Numbered as the file counts them, comments and skipped lines included.
    QCOMPARE(lines.at(0).number, 3);
    QCOMPARE(lines.at(0).key, QStringLiteral("ARIES_IP"));
    QCOMPARE(lines.at(0).words, QStringList{"h"});
    QCOMPARE(lines.at(1).number, 5);
    QCOMPARE(lines.at(1).key, QStringLiteral("AX_LIMITS_2"));
    // The extra parentheses keep the comma inside the braces from being taken as the start of
    // another macro argument.
    QCOMPARE(lines.at(1).words, (QStringList{"-10", "10"}));
    // A value that begins with "#" is no word; a "#" inside a word is part of it.
    QCOMPARE(lines.at(2).words, QStringList{});
    QCOMPARE(lines.at(3).words, (QStringList{"a", "b#c", "d"}));
}

void tst_Config::limits_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<LimitMap>("limits");

    QTest::newRow("none") << QByteArray("AX_NAME_2 Theta\n") << LimitMap{};
    QTest::newRow("low and high") << QByteArray("AX_LIMITS_2 -1000 1000\n")
                                  << LimitMap{{2, "-1000..1000"}};
    QTest::newRow("ends of the axes, lower-case key, any separator")
        << QByteArray("ax_limits_0 0 10\nAX_LIMITS-32 5 5\n")
        << LimitMap{{0, "0..10"}, {32, "5..5"}};
    QTest::newRow("ends of int") << QByteArray("AX_LIMITS_1 -2147483648 2147483647\n")
                                 << LimitMap{{1, "-2147483648..2147483647"}};
    // The first two words are low and high; the 7 is dropped and the comment ends the line.
    QTest::newRow("later words and a comment ignored")
        << QByteArray("AX_LIMITS_3 -5 5 7 # pulses\n") << LimitMap{{3, "-5..5"}};
    // Kept as written: no target is inside, so the axis refuses every move.
    QTest::newRow("low above high kept") << QByteArray("AX_LIMITS_2 100 -100\n")
                                         << LimitMap{{2, "100..-100"}};
    // Both lines reach BuildLimits, since the list keeps repeated keys, and the later one
    // overwrites the entry for axis 2.
    QTest::newRow("last line wins") << QByteArray("AX_LIMITS_2 0 1\nAX_LIMITS_2 0 2\n")
                                    << LimitMap{{2, "0..2"}};
    QTest::newRow("one number") << QByteArray("AX_LIMITS_2 100\n") << LimitMap{};
    // "#200" begins a word with "#", so it is a comment and only one number is left, which sets no
    // limits.
    QTest::newRow("second word a comment") << QByteArray("AX_LIMITS_2 100 #200\n")
                                           << LimitMap{};
    // Both words must be whole decimal numbers: neither an exponent nor a fraction is accepted,
    // and one bad word drops the whole line.
    QTest::newRow("not numbers") << QByteArray("AX_LIMITS_2 -1e3 1e3\nAX_LIMITS_3 0 1.5\n")
                                 << LimitMap{};
    QTest::newRow("beyond int") << QByteArray("AX_LIMITS_2 0 2147483648\n") << LimitMap{};
    QTest::newRow("axis outside the table") << QByteArray("AX_LIMITS_33 0 1\nAX_LIMITS_-1 0 1\n")
                                            << LimitMap{};
    QTest::newRow("digit in place of the separator") << QByteArray("AX_LIMITS12 0 1\n")
                                                     << LimitMap{};
}

// Every row's text has to end with a line end, because a TITLE_NAME line is appended to it further
// down and would otherwise run into the last line.
void tst_Config::limits()
{
    QFETCH(QByteArray, text);
    QFETCH(LimitMap, limits);

    LimitMap got;
    // This local map hides the helper read() for the rest of the function; the text is parsed with
    // linesOf() instead.
    const QMap<int, Config::Limits> read = Config::BuildLimits(linesOf(text));
    for (auto it = read.cbegin(); it != read.cend(); ++it)
        got.insert(it.key(), it.value().Text());
    QCOMPARE(got, limits);
    // The other keys still get their first word alone.
    QCOMPARE(Config::Values(linesOf(text + "TITLE_NAME Beam line\n"))
                 .value(QStringLiteral("TITLE_NAME")),
             QStringLiteral("Beam"));
}

void tst_Config::check_data()
{
    QTest::addColumn<QByteArray>("text");
    // Messages in the order Check returns them. Their line numbers count from 1 within the row's
    // own text.
    QTest::addColumn<QStringList>("problems");

    QTest::newRow("none") << QByteArray("TITLE_NAME t\nAX_NAME_2 Theta\nAX_LIMITS_2 -5 5\n"
                                        "ARIES_TIMEOUT 3\nSTARS_RECONNECT 10\nTRACE on\n")
                          << QStringList{};
    QTest::newRow("unknown key")
        << QByteArray("TITLE_NAME t\nARIES_PROT 4001\n")
        << QStringList{"line 2: unknown key ARIES_PROT, ignored; the known key most like it is "
                       "ARIES_PORT"};
    QTest::newRow("unknown axis key, with its number")
        << QByteArray("AX_LIMIT_2 0 5\n")
        << QStringList{"line 1: unknown key AX_LIMIT_2, ignored; the known key most like it is "
                       "AX_LIMITS_2"};
    QTest::newRow("port not a number")
        << QByteArray("ARIES_PORT abc\n")
        << QStringList{"line 1: ARIES_PORT [abc] is not a whole number: port 0 is tried"};
    QTest::newRow("ports outside 1 to 65535")
        << QByteArray("ARIES_PORT 0\nSTARS_PORT 65536\n")
        << QStringList{"line 1: ARIES_PORT [0] is outside 1 to 65535",
                       "line 2: STARS_PORT [65536] is outside 1 to 65535"};
    QTest::newRow("ends of the port range") << QByteArray("ARIES_PORT 1\nSTARS_PORT 65535\n")
                                            << QStringList{};
    // The "#" form names the key without giving it a value. Since the key does occur in the text,
    // check() adds no default line for it, and the problem can show.
    QTest::newRow("address and port empty")
        << QByteArray("ARIES_IP #\nSTARS_PORT #\n")
        << QStringList{"line 1: ARIES_IP is not set: no connection to the controller can be made",
                       "line 2: STARS_PORT is not set: port 0, where no connection can be made"};
    // Each key has its own fallback, and the message states it: 5 s, 30 s, or no reconnecting.
    QTest::newRow("seconds not a number")
        << QByteArray("ARIES_TIMEOUT 2.5\nSTARS_TIMEOUT 5s\nSTARS_RECONNECT ten\n")
        << QStringList{"line 1: ARIES_TIMEOUT [2.5] is not a whole number of seconds: the default "
                       "of 5 s counts",
                       "line 2: STARS_TIMEOUT [5s] is not a whole number of seconds: the default "
                       "of 30 s counts",
                       "line 3: STARS_RECONNECT [ten] is not a whole number of seconds: the Stars "
                       "server is not joined again"};
    QTest::newRow("limits not two numbers")
        << QByteArray("AX_LIMITS_2 -100\nAX_LIMITS_3 low high\n")
        << QStringList{"line 1: AX_LIMITS_2 [-100] is not two whole numbers, low and high: "
                       "skipped, axis 2 has no limits",
                       "line 2: AX_LIMITS_3 [low high] is not two whole numbers, low and high: "
                       "skipped, axis 3 has no limits"};
    QTest::newRow("limits with low above high")
        << QByteArray("AX_LIMITS_2 100 -100\n")
        << QStringList{"line 1: AX_LIMITS_2 [100..-100]: low above high, every move of axis 2 is "
                       "refused"};
    QTest::newRow("low equal to high") << QByteArray("AX_LIMITS_2 7 7\n") << QStringList{};
    QTest::newRow("axis keys of the wrong form")
        << QByteArray("AX_NAME12 Theta\nAX_LIMITS_X 0 1\n")
        << QStringList{"line 1: Axis key [AX_NAME12] is not AX_NAME, one separator and an axis "
                       "number: skipped",
                       "line 2: Axis key [AX_LIMITS_X] is not AX_LIMITS, one separator and an axis "
                       "number: skipped"};
    // AX_NAME_5 sorts after AX_NAME_2, so the channel ends up at axis 5. The problem is reported
    // on the later of the two lines.
    QTest::newRow("channel name twice")
        << QByteArray("AX_NAME_2 Theta\nAX_NAME_5 Theta\n")
        << QStringList{"line 2: channel [Theta] is named for axes 2, 5: it reaches axis 5 only"};
    // With one key, the later line replaces the earlier one in the map, so Phi is left.
    QTest::newRow("axis named twice, one key")
        << QByteArray("AX_NAME_2 Theta\nAX_NAME_2 Phi\n")
        << QStringList{"line 2: axis 2 is named on more than one line (1, 2): its channel is "
                       "[Phi]"};
    QTest::newRow("axis named twice, two keys")
        << QByteArray("AX_NAME_2 Theta\nAX_NAME_02 Chi\n")
        << QStringList{"line 2: axis 2 is named on more than one line (1, 2): its channel is "
                       "[Theta]"};
    // Repeating a line without change alters nothing and is not reported.
    QTest::newRow("the same line twice") << QByteArray("AX_NAME_2 Theta\nAX_NAME_2 Theta\n")
                                         << QStringList{};
    QTest::newRow("axis limited twice")
        << QByteArray("AX_LIMITS_2 0 1\nAX_LIMITS_2 0 2\n")
        << QStringList{"line 2: axis 2 has limits on more than one line (1, 2): they are 0..2"};
    QTest::newRow("in line order")
        << QByteArray("ARIES_PORT x\nTITEL_NAME t\n")
        << QStringList{"line 1: ARIES_PORT [x] is not a whole number: port 0 is tried",
                       "line 2: unknown key TITEL_NAME, ignored; the known key most like it is "
                       "TITLE_NAME"};
}

// Completes the row's text before checking it. A default line is added unless its key already
// occurs in the text, compared with case, so rows must write address and port keys in upper case
// and end with a line end. The empty piece after the last split is passed over.
void tst_Config::check()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, problems);

    // The addresses and ports that the row does not give itself.
    for (const QByteArray &line : kAddresses.split('\n'))
        if (!line.isEmpty() && !text.contains(line.left(line.indexOf(' '))))
            text += line + '\n';
    QStringList got;
    // mid(1) drops the first character of each description, which is why the expected texts begin
    // directly with "line".
    for (const Config::Problem &problem : Config::Check(linesOf(text)))
        got << Config::Describe(problem).mid(1);
    QCOMPARE(got, problems);
}

void tst_Config::nearestKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("nearest");

    QTest::newRow("two letters swapped") << "ARIES_PROT" << "ARIES_PORT";
    QTest::newRow("a letter missing") << "STARS_TIMOUT" << "STARS_TIMEOUT";
    QTest::newRow("a letter more") << "TRACES" << "TRACE";
    QTest::newRow("axis key, its number kept") << "AXNAME_12" << "AX_NAME_12";
    // Without a number to carry over, the suggestion ends in the placeholder n.
    QTest::newRow("axis key without a number") << "AX_LIMIT" << "AX_LIMITS_n";
}

void tst_Config::nearestKey()
{
    QFETCH(QString, key);
    QFETCH(QString, nearest);
    QCOMPARE(Config::NearestKey(key), nearest);
}

// Supplies a main() with a QCoreApplication and no GUI. The moc file is included below it because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_Config)
#include "tst_config.moc"
