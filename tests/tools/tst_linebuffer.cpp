/*
 * Appends scripted reads to a LineBuffer and, after each one, takes out the lines that are ready.
 * The lines taken and the bytes still held at the end must match the table row.
 */
#include "linebuffer.h"

#include <QtTest>

// The tools' cutting of a byte stream into lines, on plain data: the line clients and the
// readers of their programs' output all go through it.
class tst_LineBuffer : public QObject
{
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
};

void tst_LineBuffer::lines_data()
{
    QTest::addColumn<QByteArrayList>("reads");
    // The limit counts the bytes of a line without its line feed: with 4, "abcd\n" is still one
    // line.
    QTest::addColumn<int>("longest"); // -1: no limit
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<int>("held");

    QTest::newRow("one line") << QByteArrayList{"a b\n"} << -1 << QByteArrayList{"a b"} << 0;
    QTest::newRow("carriage return before the feed dropped")
        << QByteArrayList{"a\r\n"} << -1 << QByteArrayList{"a"} << 0;
    QTest::newRow("carriage return inside kept")
        << QByteArrayList{"a\rb\n"} << -1 << QByteArrayList{"a\rb"} << 0;
    QTest::newRow("empty lines") << QByteArrayList{"\n\r\n"} << -1 << QByteArrayList{"", ""} << 0;
    QTest::newRow("line over three reads")
        << QByteArrayList{"ab", "c\nd", "e\n"} << -1 << QByteArrayList{"abc", "de"} << 0;
    // The carriage return has to stay in the buffer until the next read shows whether a feed
    // follows.
    QTest::newRow("carriage return and feed in two reads")
        << QByteArrayList{"a\r", "\n"} << -1 << QByteArrayList{"a"} << 0;
    QTest::newRow("incomplete line waits") << QByteArrayList{"x\nabc"} << -1
                                           << QByteArrayList{"x"} << 3;
    QTest::newRow("rest kept after lines are taken")
        << QByteArrayList{"aaaa\nb", "b\nc", "c\n"} << -1 << QByteArrayList{"aaaa", "bb", "cc"}
        << 0;
    QTest::newRow("longest line whole") << QByteArrayList{"abcd\n"} << 4
                                        << QByteArrayList{"abcd"} << 0;
    // Four bytes at a limit of 4 are not cut yet, because the next byte may be the feed.
    QTest::newRow("longest line waits for its feed") << QByteArrayList{"abcd"} << 4
                                                     << QByteArrayList{} << 4;
    QTest::newRow("over-long line in pieces")
        << QByteArrayList{"abcdefghij\n"} << 4 << QByteArrayList{"abcd", "efgh", "ij"} << 0;
    // After the second read "abcd" is taken and "efg" held. The third completes "efgh", whose feed
    // leaves no empty line behind, and "xy" stays as the 2 bytes held.
    QTest::newRow("over-long line over reads")
        << QByteArrayList{"abc", "defg", "h\nxy"} << 4 << QByteArrayList{"abcd", "efgh"} << 2;
    QTest::newRow("short lines after an over-long one")
        << QByteArrayList{"abcdef\nab\n"} << 4 << QByteArrayList{"abcd", "ef", "ab"} << 0;
}

void tst_LineBuffer::lines()
{
    QFETCH(QByteArrayList, reads);
    QFETCH(int, longest);
    QFETCH(QByteArrayList, lines);
    QFETCH(int, held);

    LineBuffer buffer(longest < 0 ? LineBuffer::kNoLimit : size_t(longest));
    QByteArrayList taken;
    std::string line;
    // Lines are taken after every read, as the clients do.
    for (const QByteArray &read : std::as_const(reads)) {
        buffer.Append(read.constData(), size_t(read.size()));
        // More than one line can be ready after a read, so this goes on until TakeLine has none.
        while (buffer.TakeLine(line))
            taken << QByteArray::fromStdString(line);
    }
    QCOMPARE(taken, lines);
    QCOMPARE(int(buffer.Held()), held);
}

QTEST_GUILESS_MAIN(tst_LineBuffer)
#include "tst_linebuffer.moc"
