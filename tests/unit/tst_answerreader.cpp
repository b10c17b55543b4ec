/*
 * Feeds pieces of bytes to an AnswerReader through an in-memory device and checks which lines come
 * out. Each table row sends its pieces one by one and reads after each, with one reader kept
 * throughout, so a part of a line held from one read is completed by the next. A separate case has
 * the handler stop the reading, then checks what still waits in the device and what Clear drops.
 */
#include "aries/answerreader.h"

#include <QBuffer>
#include <QtTest>

namespace {

// What the controller sends, as a device that holds those bytes.
class Wire : public QBuffer
{
public:
    Wire() { open(QIODevice::ReadWrite); }
    void Send(const QByteArray &bytes)
    {
        // A QBuffer has one position for both reading and writing, so it is put back after the
        // append; left at the end, the reader would find nothing to read.
        const qint64 at = pos();
        seek(size());
        write(bytes);
        seek(at);
    }
};

QStringList ReadAll(AnswerReader &reader, Wire &wire)
{
    QStringList lines;
    reader.Read(wire, [&](QByteArrayView line, bool dropped) {
        lines << (dropped ? QStringLiteral("[dropped]") : AnswerReader::Text(line));
        return true;
    });
    return lines;
}

} // namespace

// The cutting of the controller's bytes into answer lines, on plain bytes.
class tst_AnswerReader : public QObject
{
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
    void stopsWhenAsked();
};

void tst_AnswerReader::lines_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces"); // arriving one after the other
    QTest::addColumn<QStringList>("expected");     // every line handled, in order

    // Together with CR LF this is exactly LineLimit bytes; one more byte before the CR makes
    // LineLimit + 1, which is dropped.
    const QByteArray fits(AnswerReader::LineLimit - 2, 'x');
    QTest::newRow("whole line") << QList<QByteArray>{"C RDP2 5\r\n"} << QStringList{"C RDP2 5"};
    QTest::newRow("split inside the line")
        << QList<QByteArray>{"C RD", "P2 5\r\n"} << QStringList{"C RDP2 5"};
    QTest::newRow("split between CR and LF")
        << QList<QByteArray>{"C RDP2 5\r", "\n"} << QStringList{"C RDP2 5"};
    QTest::newRow("two lines in one piece")
        << QList<QByteArray>{"C RDP2 5\r\nE STR3\r\n"} << QStringList{"C RDP2 5", "E STR3"};
    QTest::newRow("LF alone does not end a line")
        << QList<QByteArray>{"C RDP2\n5\r\n"} << QStringList{"C RDP2 5"};
    // The tab gives one blank; 0x01, 0xff and NUL give the three before the 5. The NUL is added on
    // its own because "\05" in a literal would be read as a single octal escape.
    QTest::newRow("control bytes and bytes from 0x80 up are blanks")
        << QList<QByteArray>{QByteArray("C\tRDP2\x01\xff", 8) + QByteArray(1, '\0') + "5\r\n"}
        << QStringList{"C RDP2   5"};
    QTest::newRow("line that just fits") << QList<QByteArray>{fits + "\r\n"} << QStringList{QString(fits)};
    QTest::newRow("one byte too long is dropped, and counts")
        << QList<QByteArray>{fits + "y\r\nC RDP2 5\r\n"} << QStringList{"[dropped]", "C RDP2 5"};
    QTest::newRow("a dropped line ends only at CR LF in a later piece")
        << QList<QByteArray>{QByteArray(3000, 'x'), "\r", "\nC RDP2 5\r\n"}
        << QStringList{"[dropped]", "C RDP2 5"};
    QTest::newRow("a part of a line is kept for later") << QList<QByteArray>{"C RDP2 5"} << QStringList{};
}

void tst_AnswerReader::lines()
{
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QStringList, expected);

    AnswerReader reader;
    Wire wire;
    QStringList lines;
    for (const QByteArray &piece : pieces) {
        wire.Send(piece);
        lines += ReadAll(reader, wire);
    }
    QCOMPARE(lines, expected);
}

void tst_AnswerReader::stopsWhenAsked()
{
    AnswerReader reader;
    Wire wire;
    wire.Send("C RDP1 1\r\nC RDP2 2\r\nC RD");
    int handled = 0;
    reader.Read(wire, [&](QByteArrayView, bool) { return ++handled < 1; });
    QCOMPARE(handled, 1);
    // What was not read waits; a new connection forgets the part of a line held so far.
    QCOMPARE(ReadAll(reader, wire), QStringList{"C RDP2 2"});
    // The last read left "C RD" in the reader; without Clear the next piece would complete it to
    // "C RDP3 3".
    reader.Clear();
    wire.Send("P3 3\r\nC RDP4 4\r\n");
    QCOMPARE(ReadAll(reader, wire), (QStringList{"P3 3", "C RDP4 4"}));
}

QTEST_GUILESS_MAIN(tst_AnswerReader)
#include "tst_answerreader.moc"
