#include "stars/starslinereader.h"

#include <QtTest>

// Cutting what the Stars server sends into lines, on plain bytes: the read limit, over-long
// lines refused once and skipped to their line feed, lines in pieces.
class tst_StarsLineReader : public QObject
{
    Q_OBJECT

private slots:
    void pieces_data();
    void pieces();
    void restartForgetsAPartialLine();
};

namespace {

// The longest line that is read, its line feed included.
constexpr qsizetype longest = StarsLineReader::MaxLineSize - 1;

// How a piece shows in the tables: a line as it is, an over-long line as its size and start.
QByteArray Shown(StarsLineReader::Piece piece, const QByteArray &bytes)
{
    if (piece == StarsLineReader::Piece::Line)
        return bytes;
    return "refused " + QByteArray::number(bytes.size()) + ": " + bytes.left(12);
}

QByteArray Refused(const QByteArray &head)
{
    return Shown(StarsLineReader::Piece::Overlong, head.left(longest));
}

} // namespace

void tst_StarsLineReader::pieces_data()
{
    QTest::addColumn<bool>("skipFirst");          // the first line is the rest of one refused
    QTest::addColumn<QList<QByteArray>>("input"); // appended one after the other
    QTest::addColumn<QList<QByteArray>>("expected");

    const QByteArray request = "term1>Quorvant.X1 GetValue\n";
    const QByteArray filler(longest, 'x');

    QTest::newRow("one line") << false << QList<QByteArray>{request} << QList<QByteArray>{request};
    QTest::newRow("a line in pieces waits for its line feed")
        << false << QList<QByteArray>{"term1>Quor", "vant.X1 Get", "Value\r", "\n"}
        << QList<QByteArray>{"term1>Quorvant.X1 GetValue\r\n"};
    QTest::newRow("several lines in one piece, empty ones too")
        << false << QList<QByteArray>{"a\n\nb\r\n" + request}
        << QList<QByteArray>{"a\n", "\n", "b\r\n", request};
    QTest::newRow("nothing before a line feed")
        << false << QList<QByteArray>{"term1>Quorvant.X1 Stop"} << QList<QByteArray>{};

    const QByteArray longestLine = QByteArray(longest - 1, 'y') + '\n';
    QTest::newRow("the longest line is served")
        << false << QList<QByteArray>{longestLine, request}
        << QList<QByteArray>{longestLine, request};
    const QByteArray tooLong = "term1>Quorvant " + QByteArray(longest - 15, 'v');
    QTest::newRow("one byte more is refused, the next line served")
        << false << QList<QByteArray>{tooLong + "\n" + request}
        << QList<QByteArray>{Refused(tooLong), request};
    QTest::newRow("refused as soon as it fills the limit, without its line feed")
        << false << QList<QByteArray>{filler} << QList<QByteArray>{Refused(filler)};
    QTest::newRow("filled one byte at a time")
        << false << QList<QByteArray>(longest, "z") << QList<QByteArray>{Refused(QByteArray(longest, 'z'))};
    QTest::newRow("refused once however long it goes on")
        << false << QList<QByteArray>(100, QByteArray(1000, 'w')) + QList<QByteArray>{"w\n", request}
        << QList<QByteArray>{Refused(QByteArray(longest, 'w')), request};
    // Past the limit, a request would seem to start a line of its own.
    QTest::newRow("a request past the limit is part of the refused line")
        << false << QList<QByteArray>{filler + "term2>Quorvant.X1 Stop\n" + request}
        << QList<QByteArray>{Refused(filler), request};
    QTest::newRow("the line feed of a refused line in a later piece")
        << false << QList<QByteArray>{filler, "more", "\n", request}
        << QList<QByteArray>{Refused(filler), request};
    QTest::newRow("a refused line after a served one in the same piece")
        << false << QList<QByteArray>{request + filler + "\n"}
        << QList<QByteArray>{request, Refused(filler)};
    QTest::newRow("starting inside a refused line skips to its line feed")
        << true << QList<QByteArray>{"rest of a long verdict", "\n" + request}
        << QList<QByteArray>{request};
}

void tst_StarsLineReader::pieces()
{
    QFETCH(bool, skipFirst);
    QFETCH(QList<QByteArray>, input);
    QFETCH(QList<QByteArray>, expected);

    StarsLineReader reader;
    reader.Restart(skipFirst);
    QList<QByteArray> found;
    QByteArray bytes;
    for (const QByteArray &piece : std::as_const(input)) {
        reader.Append(piece);
        for (StarsLineReader::Piece kind; (kind = reader.Next(bytes)) != StarsLineReader::Piece::None;)
            found << Shown(kind, bytes);
    }
    QCOMPARE(found, expected);
}

// A new connection starts with nothing of the old one.
void tst_StarsLineReader::restartForgetsAPartialLine()
{
    StarsLineReader reader;
    QByteArray bytes;
    reader.Append(QByteArray(longest - 10, 'x'));
    QCOMPARE(reader.Next(bytes), StarsLineReader::Piece::None);
    reader.Restart();
    reader.Append("term1>Quorvant.X1 Stop\n");
    QCOMPARE(reader.Next(bytes), StarsLineReader::Piece::Line);
    QCOMPARE(bytes, QByteArray("term1>Quorvant.X1 Stop\n"));
    QCOMPARE(reader.Next(bytes), StarsLineReader::Piece::None);
}

QTEST_GUILESS_MAIN(tst_StarsLineReader)
#include "tst_starslinereader.moc"
