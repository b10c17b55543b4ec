/*
 * Checks how one line of text becomes an SMsg or an AMsg, field by field, with tables that write
 * out the expected split. An SMsg can be parsed from text or from the bytes of a line; the byte
 * form also keeps both addresses as they came, and smsgAddressBytes checks that the two forms
 * agree on the rest. Records are reused from line to line, so several tests parse an older line
 * first and then check that nothing of it is left. The exception is kind, which a line that isn't
 * recognised leaves as it was.
 */
#include "aries/amsg.h"
#include "stars/smsg.h"

#include <QtTest>

class tst_Records : public QObject
{
    Q_OBJECT

private slots:
    void smsgParse_data();
    void smsgParse();
    void smsgKindTable_data();
    void smsgKindTable();
    void smsgUnrecognisedKeepsKind();
    void smsgAddressBytes_data();
    void smsgAddressBytes();
    void smsgAddressesOfATextRecord();
    void amsgParse_data();
    void amsgParse();
    void amsgReparseReplaces();
    void metaTypesRegistered();
};

void tst_Records::smsgParse_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("senderParts");   // sender, senderNode, senderSub
    QTest::addColumn<QStringList>("receiverParts"); // receiver, receiverNode, channel
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("paramText");
    QTest::addColumn<QStringList>("params");
    QTest::addColumn<int>("msgType");
    QTest::addColumn<int>("kind");

    // A value that is no kind. smsgParse puts it into kind before the parse, so a row that expects
    // it proves that Parse didn't write the field at all, rather than that it wrote some default.
    const int untouched = -7;

    // A channel in the address also becomes the first parameter, so a handler finds X1 in params
    // whether it was written as node1.X1 or after the command.
    QTest::newRow("request to a channel")
        << "term1>node1.X1 GetValue" << QStringList{"term1", "term1", ""}
        << QStringList{"node1.X1", "node1", "X1"} << "GetValue" << "X1" << QStringList{"X1"} << 0
        << 1;
    // With a channel in the address, paramText holds the channel alone, while params holds the
    // channel and then the value. Code that wants the 100 has to take it from params.
    QTest::newRow("sender with sub-name, channel and value")
        << "term1.ui>node1.X1 SetValue 100" << QStringList{"term1.ui", "term1", "ui"}
        << QStringList{"node1.X1", "node1", "X1"} << "SetValue" << "X1"
        << QStringList{"X1", "100"} << 0 << 2;
    // The same request with the channel after the command: params and kind equal those of the row
    // above, but channel is empty and paramText is the whole rest, "X1 100".
    QTest::newRow("channel as a parameter")
        << "term1>node1 SetValue X1 100" << QStringList{"term1", "term1", ""}
        << QStringList{"node1", "node1", ""} << "SetValue" << "X1 100"
        << QStringList{"X1", "100"} << 0 << 2;
    // The leading underscore makes msgType 1. The word stands in no row of the kind table, so kind
    // is 18.
    QTest::newRow("event") << "term2>node1 _ChangedValue 5" << QStringList{"term2", "term2", ""}
                           << QStringList{"node1", "node1", ""} << "_ChangedValue" << "5"
                           << QStringList{"5"} << 1 << 18;
    // Command words match by exact case. The line is still well formed, so msgType is 0 and only
    // kind, 18, tells that the word is unknown.
    QTest::newRow("wrong case is no request")
        << "term1>node1 getvalue" << QStringList{"term1", "term1", ""}
        << QStringList{"node1", "node1", ""} << "getvalue" << "" << QStringList{} << 0 << 18;
    // The sender is kept, but without a command word the text after the > is not taken for a
    // receiver: it goes to paramText and the receiver fields stay empty.
    QTest::newRow("no command word") << "term1>node1" << QStringList{"term1", "term1", ""}
                                     << QStringList{"", "", ""} << "" << "node1" << QStringList{}
                                     << 2 << untouched;
    // Without a > there is no sender either, and the whole line lands in paramText.
    QTest::newRow("no address") << "hello" << QStringList{"", "", ""} << QStringList{"", "", ""}
                                << "" << "hello" << QStringList{} << 2 << untouched;
    QTest::newRow("empty line") << "" << QStringList{"", "", ""} << QStringList{"", "", ""} << ""
                                << "" << QStringList{} << 2 << untouched;
    // Later dots belong to the channel: n.X1.Y is node n with channel X1.Y.
    QTest::newRow("receiver split at its first dot")
        << "a>n.X1.Y Stop" << QStringList{"a", "a", ""} << QStringList{"n.X1.Y", "n", "X1.Y"}
        << "Stop" << "X1.Y" << QStringList{"X1.Y"} << 0 << 8;
    QTest::newRow("dot after the first space does not split")
        << "a>n Stop X.1" << QStringList{"a", "a", ""} << QStringList{"n", "n", ""} << "Stop"
        << "X.1" << QStringList{"X.1"} << 0 << 8;
    // The addresses are split at the >, the command and parameters at the blanks of the whole
    // line. So the sender is "a b" and the receiver "c d", while the second word, b>c, is the
    // command and d its parameter.
    QTest::newRow("space before the >")
        << "a b>c d" << QStringList{"a b", "a b", ""} << QStringList{"c d", "c d", ""} << "b>c"
        << "d" << QStringList{"d"} << 0 << 18;
    // Blanks and tabs at the ends and in runs count as one separator, and the line end goes with
    // them, so no empty parameter appears between the tabs.
    QTest::newRow("runs of blanks and tabs")
        << "  term1>Q.Theta \t SetValueREL\t\t-20   7 \r\n" << QStringList{"term1", "term1", ""}
        << QStringList{"Q.Theta", "Q", "Theta"} << "SetValueREL" << "Theta"
        << QStringList{"Theta", "-20", "7"} << 0 << 3;
    // An @ before the word doesn't change msgType, which stays 0 as for a request. The word with
    // its @ is not in the table, so it isn't taken for GetValue: kind is 18, not 1.
    QTest::newRow("answer word from another node")
        << "other>Q @GetValue 5" << QStringList{"other", "other", ""} << QStringList{"Q", "Q", ""}
        << "@GetValue" << "5" << QStringList{"5"} << 0 << 18;
    // The receiver keeps its dot, the node loses it. An empty channel is not put into params, so
    // the list is empty rather than holding one empty string.
    QTest::newRow("empty channel after a dot")
        << "t>Q. Stop" << QStringList{"t", "t", ""} << QStringList{"Q.", "Q", ""} << "Stop" << ""
        << QStringList{} << 0 << 8;
}

void tst_Records::smsgParse()
{
    QFETCH(QString, line);
    QFETCH(QStringList, senderParts);
    QFETCH(QStringList, receiverParts);
    QFETCH(QString, command);
    QFETCH(QString, paramText);
    QFETCH(QStringList, params);
    QFETCH(int, msgType);
    QFETCH(int, kind);

    SMsg msg;
    // Leftovers of an earlier line must not survive the parse.
    msg.Parse(QStringLiteral("old.x>older.y SetValue 1 2 3"));
    msg.kind = -7;

    // The type is both returned and stored; the two must agree.
    QCOMPARE(msg.Parse(line), msgType);
    QCOMPARE(msg.msgType, msgType);
    QCOMPARE(msg.sender, senderParts.at(0));
    QCOMPARE(msg.senderNode, senderParts.at(1));
    QCOMPARE(msg.senderSub, senderParts.at(2));
    QCOMPARE(msg.receiver, receiverParts.at(0));
    QCOMPARE(msg.receiverNode, receiverParts.at(1));
    QCOMPARE(msg.channel, receiverParts.at(2));
    QCOMPARE(msg.command, command);
    QCOMPARE(msg.paramText, paramText);
    QCOMPARE(msg.params, params);
    QCOMPARE(msg.kind, kind);
}

void tst_Records::smsgKindTable_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<int>("kind");
    // The position of a word is its expected kind, from 0 for IsBusy to 15 for SetLowSpeed.
    // Putting a word in the middle or changing the order shifts the numbers of those after it.
    const char *words[] = {"IsBusy",      "GetValue",      "SetValue",       "SetValueREL",
                           "GetSpeedSelected", "SpeedHigh", "SpeedMiddle",   "SpeedLow",
                           "Stop",        "Remote",        "StopEmergency",  "Standby",
                           "SyncRun",     "SetHighSpeed",  "SetMiddleSpeed", "SetLowSpeed"};
    for (int i = 0; i < 16; ++i)
        QTest::newRow(words[i]) << QString::fromLatin1(words[i]) << i;
    // 18 stands for a word that isn't known. The match is on the whole word: neither a prefix of
    // one nor a longer word counts.
    QTest::newRow("empty word") << QString() << 18;
    QTest::newRow("lower case") << "stop" << 18;
    QTest::newRow("prefix") << "SetValueRE" << 18;
    QTest::newRow("longer") << "StopX" << 18;
}

void tst_Records::smsgKindTable()
{
    QFETCH(QString, word);
    QFETCH(int, kind);
    QCOMPARE(SMsg::KindOf(word), kind);
    SMsg msg;
    msg.Parse(QStringLiteral("t>Quorvant ") + word + QStringLiteral(" 1"));
    // With an empty word the line is "t>Quorvant  1", where the 1 moves into the command's place.
    // It would no longer test the empty word, so that row checks KindOf alone.
    if (!word.isEmpty())
        QCOMPARE(msg.kind, kind);
}

// A line that isn't recognised clears the command and the channel but leaves kind at the Stop of
// the line before. A caller has to look at the result of Parse, here 2, before it acts on kind.
void tst_Records::smsgUnrecognisedKeepsKind()
{
    SMsg msg;
    msg.Parse(QStringLiteral("t>Q.X Stop"));
    QCOMPARE(msg.kind, int(SMsg::Stop));
    QCOMPARE(msg.Parse(QStringLiteral("noise")), 2);
    QCOMPARE(msg.kind, int(SMsg::Stop));
    QVERIFY(msg.command.isEmpty());
    QVERIFY(msg.channel.isEmpty());
}

void tst_Records::smsgAddressBytes_data()
{
    QTest::addColumn<QByteArray>("line"); // as the server delivers it
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("receiver");
    QTest::addColumn<QByteArray>("senderBytes");
    QTest::addColumn<QByteArray>("receiverBytes");
    QTest::addColumn<int>("kind");

    // A byte that isn't valid UTF-8 reads as U+FFFD. Different bytes therefore give the same text,
    // and only the stored bytes still tell such names apart.
    const QString unreadable = QStringLiteral("t\uFFFDrm");
    QTest::newRow("ASCII") << QByteArray("term1>Quorvant.Theta GetValue\n") << "term1"
                           << "Quorvant.Theta" << QByteArray("term1")
                           << QByteArray("Quorvant.Theta") << 1;
    // Valid UTF-8 reads as the letter itself, and the bytes kept are the two of the line, not one
    // Latin-1 byte.
    QTest::newRow("UTF-8 name") << QByteArray("t\xc3\xabrm>Quorvant.Theta GetValue\n")
                                << QStringLiteral("t\u00ebrm") << "Quorvant.Theta"
                                << QByteArray("t\xc3\xabrm") << QByteArray("Quorvant.Theta") << 1;
    // Two names that read alike are still two names.
    QTest::newRow("Latin-1 name") << QByteArray("t\xebrm>Quorvant.Theta GetValue\n") << unreadable
                                  << "Quorvant.Theta" << QByteArray("t\xebrm")
                                  << QByteArray("Quorvant.Theta") << 1;
    QTest::newRow("another Latin-1 name that reads the same")
        << QByteArray("t\xe4rm>Quorvant.Theta GetValue\n") << unreadable << "Quorvant.Theta"
        << QByteArray("t\xe4rm") << QByteArray("Quorvant.Theta") << 1;
    QTest::newRow("sub-name and receiver in Latin-1")
        << QByteArray("t\xebrm.ui>Qu\xf6rvant.Theta Stop") << QStringLiteral("t\uFFFDrm.ui")
        << QStringLiteral("Qu\uFFFDrvant.Theta") << QByteArray("t\xebrm.ui")
        << QByteArray("Qu\xf6rvant.Theta") << 8;
    // Blanks around the names are no part of the stored bytes, just as they are no part of the
    // text.
    QTest::newRow("untidy blanks") << QByteArray(" \t t\xebrm>Quorvant.Theta \t GetValue  \r\n")
                                   << unreadable << "Quorvant.Theta" << QByteArray("t\xebrm")
                                   << QByteArray("Quorvant.Theta") << 1;
    QTest::newRow("space before the >") << QByteArray("t\xebrm b>c d") << "t\uFFFDrm b" << "c d"
                                        << QByteArray("t\xebrm b") << QByteArray("c d") << 18;
    // The bytes follow the text fields: where the receiver is left empty, its bytes are empty too,
    // although something stands after the >.
    QTest::newRow("no command word") << QByteArray("t\xebrm>Quorvant") << unreadable << ""
                                     << QByteArray("t\xebrm") << QByteArray() << -7;
    QTest::newRow("no address") << QByteArray("h\xebllo") << "" << "" << QByteArray()
                                << QByteArray() << -7;
    // The text reading takes a no-break space for a blank, the server does not: the receiver
    // is the one the request was read with.
    QTest::newRow("no-break space after the receiver")
        << QByteArray("t\xebrm>Quorvant.Theta\xc2\xa0GetValue") << unreadable << "Quorvant.Theta"
        << QByteArray("t\xebrm") << QByteArray("Quorvant.Theta") << 1;
}

void tst_Records::smsgAddressBytes()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, sender);
    QFETCH(QString, receiver);
    QFETCH(QByteArray, senderBytes);
    QFETCH(QByteArray, receiverBytes);
    QFETCH(int, kind);

    SMsg msg;
    // Leftovers of an earlier line must not survive the parse.
    msg.Parse(QByteArray("old\xff>older\xfe.y SetValue 1"));
    msg.kind = -7;

    msg.Parse(line);
    QCOMPARE(msg.sender, sender);
    QCOMPARE(msg.receiver, receiver);
    QCOMPARE(msg.senderBytes, senderBytes);
    QCOMPARE(msg.receiverBytes, receiverBytes);
    // With bytes at hand the address is given back exactly as it was received, so an answer
    // reaches the sender even when its name can't be read as text.
    QCOMPARE(msg.SenderAddress(), senderBytes);
    QCOMPARE(msg.ReceiverAddress(), receiverBytes);
    QCOMPARE(msg.kind, kind);
    // The rest is read from the line as UTF-8, as from its text.
    SMsg fromText;
    fromText.kind = -7;
    // The same line through the text form of Parse is the reference, so a change to one form that
    // the other doesn't follow fails here.
    fromText.Parse(QString::fromUtf8(line));
    QCOMPARE(msg.command, fromText.command);
    QCOMPARE(msg.channel, fromText.channel);
    QCOMPARE(msg.params, fromText.params);
}

// A record without the bytes of a line answers in Latin-1, as the program writes its own names.
void tst_Records::smsgAddressesOfATextRecord()
{
    SMsg msg;
    msg.Parse(QByteArray("t\xc3\xabrm>Quorvant.Th\xc3\xaata Stop"));
    // The parse from text must empty the bytes that the line before left, or the addresses would
    // still come from them. Without bytes the name is encoded afresh: U+00EB becomes the single
    // byte EB, where the first line had the pair C3 AB.
    msg.Parse(QStringLiteral("t\u00ebrm>Quorvant.Th\u00eata Stop"));
    QVERIFY(msg.senderBytes.isEmpty());
    QVERIFY(msg.receiverBytes.isEmpty());
    QCOMPARE(msg.SenderAddress(), QByteArray("t\xebrm"));
    QCOMPARE(msg.ReceiverAddress(), QByteArray("Quorvant.Th\xeata"));
}

void tst_Records::amsgParse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("fields"); // line, status, command, mnemonic, axis, value
    QTest::addColumn<QStringList>("params");

    QTest::newRow("empty") << "" << QStringList{"", "", "", "", "", ""} << QStringList{};
    QTest::newRow("blanks and tabs only")
        << " \t  " << QStringList{"", "", "", "", "", ""} << QStringList{};
    QTest::newRow("status only") << "E" << QStringList{"E", "E", "", "", "", ""} << QStringList{};
    // The command word is cut after its third character: STP0 gives the mnemonic STP and the axis
    // 0. Without a further word, value and params are empty.
    QTest::newRow("no value") << "E STP0" << QStringList{"E STP0", "E", "STP0", "STP", "0", ""}
                              << QStringList{};
    // Exactly three characters leave nothing for the axis. value is the same as the first entry of
    // params.
    QTest::newRow("bare word")
        << "C MPS 1" << QStringList{"C MPS 1", "C", "MPS", "MPS", "", "1"} << QStringList{"1"};
    // A word shorter than three characters is the mnemonic as a whole, with an empty axis.
    QTest::newRow("two-character command")
        << "C AB 5" << QStringList{"C AB 5", "C", "AB", "AB", "", "5"} << QStringList{"5"};
    // The axis is the rest of the word whatever it holds, here "1/3". Code that needs a number has
    // to check the text itself.
    QTest::newRow("text after the number")
        << "C MPI1/3" << QStringList{"C MPI1/3", "C", "MPI1/3", "MPI", "1/3", ""}
        << QStringList{};
    // line is the text with each run of blanks or tabs made one space, not the raw input. value
    // repeats only the first of the eight parameters.
    QTest::newRow("speed-table answer")
        << "C\tRTB2\t4\t100\t2000\t16\t16\t5\t0\t0"
        << QStringList{"C RTB2 4 100 2000 16 16 5 0 0", "C", "RTB2", "RTB", "2", "4"}
        << QStringList{"4", "100", "2000", "16", "16", "5", "0", "0"};
    // An axis may have more than one digit: RDP12 is RDP on axis 12. The value stays text, with
    // its sign.
    QTest::newRow("blanks around and between")
        << "   C   RDP12    -350  " << QStringList{"C RDP12 -350", "C", "RDP12", "RDP", "12", "-350"}
        << QStringList{"-350"};
}

void tst_Records::amsgParse()
{
    QFETCH(QString, text);
    QFETCH(QStringList, fields);
    QFETCH(QStringList, params);

    AMsg msg;
    msg.Parse(text);
    QCOMPARE(msg.line, fields.at(0));
    QCOMPARE(msg.status, fields.at(1));
    QCOMPARE(msg.command, fields.at(2));
    QCOMPARE(msg.mnemonic, fields.at(3));
    QCOMPARE(msg.axis, fields.at(4));
    QCOMPARE(msg.value, fields.at(5));
    QCOMPARE(msg.params, params);
}

// A short line after a long one: fields that the second line doesn't fill must be emptied, or a
// bare status would seem to carry the axis and values of the earlier answer.
void tst_Records::amsgReparseReplaces()
{
    AMsg msg;
    msg.Parse(QStringLiteral("C RTB2 4 1 2 3 4 5 6 7"));
    msg.Parse(QStringLiteral("E"));
    QCOMPARE(msg.status, QStringLiteral("E"));
    QVERIFY(msg.command.isEmpty());
    QVERIFY(msg.mnemonic.isEmpty());
    QVERIFY(msg.axis.isEmpty());
    QVERIFY(msg.value.isEmpty());
    QVERIFY(msg.params.isEmpty());
}

void tst_Records::metaTypesRegistered()
{
    // The lookup by name comes first. It finds a type only once that name has been registered, so
    // the result doesn't rest on the uses of fromType below.
    QVERIFY(QMetaType::fromName("SMsg").isValid());
    QVERIFY(QMetaType::fromName("AMsg").isValid());
    QCOMPARE(QMetaType::fromName("SMsg"), QMetaType::fromType<SMsg>());
    QCOMPARE(QMetaType::fromName("AMsg"), QMetaType::fromType<AMsg>());
}

QTEST_GUILESS_MAIN(tst_Records)
#include "tst_records.moc"
