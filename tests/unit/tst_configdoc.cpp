/*
 * Parses the README and the manual page once, in initTestCase, into two lists of the same shape,
 * which the tests then only read. Both texts go through Plain, so markup and line breaks make no
 * difference. One test compares the keys of each list with Config::KnownKeys, the other compares
 * the two lists row by row. A failed check in initTestCase keeps QtTest from running the tests at
 * all.
 */
#include "app/config.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

// The keys of ARIES.cfg as the README's table and the manual page ARIES.cfg(5) give them: the
// same keys as the program reads, in the same order, each with the same meaning and the same
// default, word for word once the markup of each is taken away.
class tst_ConfigDoc : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keysAreThoseTheProgramReads_data();
    void keysAreThoseTheProgramReads();
    void bothSayTheSame_data();
    void bothSayTheSame();

private:
    struct Entry
    {
        QString key;
        QString meaning;
        QString absent;
    };
    QList<Entry> readme;
    QList<Entry> manual;
};

namespace {

QString Plain(QString text)
{
    // Font switches and escaped hyphens are roff's, backquotes are Markdown's: \fBname\fR and a
    // backquoted name both come out as name, and \-1 as -1. simplified() then makes a line break
    // count as one space.
    static const QRegularExpression font(QStringLiteral("\\\\f[BIRP]"));
    text.remove(font);
    text.replace(QLatin1String("\\-"), QLatin1String("-"));
    text.remove(QLatin1Char('`'));
    return text.simplified();
}

QStringList Lines(const char *path)
{
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
}

} // namespace

void tst_ConfigDoc::initTestCase()
{
    // The README: the table under "## ARIES.cfg", one row a key.
    const QStringList readmeLines = Lines(README_MD);
    // The list is empty only when the file can't be opened; an empty file still splits into one
    // empty string and fails at the search for the section.
    QVERIFY2(!readmeLines.isEmpty(), README_MD);
    const qsizetype section = readmeLines.indexOf(QStringLiteral("## ARIES.cfg"));
    QVERIFY(section >= 0);
    for (qsizetype i = section + 1; i < readmeLines.size(); ++i) {
        const QString &line = readmeLines.at(i);
        if (line.startsWith(QLatin1String("## ")))
            break;
        if (!line.startsWith(QLatin1String("| `")))
            continue;
        // The bars at both ends of a row give an empty first and last cell, so three columns make
        // five. A bar inside a cell's text would make six and fail here.
        const QStringList cells = line.split(QLatin1Char('|'));
        QVERIFY2(cells.size() == 5, qPrintable(line));
        readme.append({Plain(cells.at(1)), Plain(cells.at(2)), Plain(cells.at(3))});
    }

    // The manual page: under ".SH KEYS", each key a .TP paragraph, its tag the key, then the
    // meaning, a .br, and "When absent: ..." up to the next paragraph.
    const QStringList manLines = Lines(MAN_PAGE);
    QVERIFY2(!manLines.isEmpty(), MAN_PAGE);
    qsizetype i = manLines.indexOf(QStringLiteral(".SH KEYS"));
    QVERIFY(i >= 0);
    Entry *open = nullptr;
    bool inAbsent = false;
    for (++i; i < manLines.size() && !manLines.at(i).startsWith(QLatin1String(".SH ")); ++i) {
        const QString &line = manLines.at(i);
        if (line == QLatin1String(".TP")) {
            QVERIFY(i + 1 < manLines.size());
            const QString tag = manLines.at(++i);
            QVERIFY2(tag.startsWith(QLatin1String(".B ")) || tag.startsWith(QLatin1String(".BI ")),
                     qPrintable(tag));
            // The macro goes, and the spaces between its arguments with it: .BI sets its arguments
            // in alternating fonts without a space, so ".BI ab n" is the key abn.
            manual.append({tag.section(QLatin1Char(' '), 1).remove(QLatin1Char(' ')), {}, {}});
            // append may move the list's storage, so the pointer is taken anew after each one and
            // not used across the next.
            open = &manual.last();
            inAbsent = false;
        } else if (open && line == QLatin1String(".br")) {
            inAbsent = true;
        } else if (open && !line.startsWith(QLatin1Char('.'))) {
            // Text lines are joined with a space, other macro lines are skipped. The leading space
            // this leaves goes in Plain, which has to run before the prefix check below.
            QString &text = inAbsent ? open->absent : open->meaning;
            text += QLatin1Char(' ') + line;
        }
    }
    for (Entry &entry : manual) {
        entry.meaning = Plain(entry.meaning);
        entry.absent = Plain(entry.absent);
        QVERIFY2(entry.absent.startsWith(QLatin1String("When absent: ")), qPrintable(entry.key));
        entry.absent.remove(0, int(qstrlen("When absent: ")));
    }
    QVERIFY(!readme.isEmpty());
    QVERIFY(!manual.isEmpty());
}

void tst_ConfigDoc::keysAreThoseTheProgramReads_data()
{
    QTest::addColumn<QStringList>("keys");

    QStringList keys;
    for (const Entry &entry : std::as_const(readme))
        keys << entry.key;
    QTest::newRow("README") << keys;
    keys.clear();
    for (const Entry &entry : std::as_const(manual))
        keys << entry.key;
    QTest::newRow("ARIES.cfg(5)") << keys;
}

void tst_ConfigDoc::keysAreThoseTheProgramReads()
{
    QFETCH(QStringList, keys);
    QCOMPARE(keys, Config::KnownKeys());
}

void tst_ConfigDoc::bothSayTheSame_data()
{
    QTest::addColumn<QString>("readmeText");
    QTest::addColumn<QString>("manualText");

    // Rows pair by position. When one list is longer its tail gets no row here; the difference in
    // length fails in keysAreThoseTheProgramReads.
    for (qsizetype i = 0; i < std::min(readme.size(), manual.size()); ++i) {
        QTest::addRow("%s meaning", qPrintable(readme.at(i).key))
            << readme.at(i).meaning << manual.at(i).meaning;
        QTest::addRow("%s when absent", qPrintable(readme.at(i).key))
            << readme.at(i).absent << manual.at(i).absent;
    }
}

void tst_ConfigDoc::bothSayTheSame()
{
    QFETCH(QString, readmeText);
    QFETCH(QString, manualText);
    // Two empty texts would compare equal, so an empty one is refused first.
    QVERIFY(!readmeText.isEmpty());
    QCOMPARE(manualText, readmeText);
}

QTEST_GUILESS_MAIN(tst_ConfigDoc)
#include "tst_configdoc.moc"
