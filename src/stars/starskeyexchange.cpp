#include "stars/starskeyexchange.h"

#include "stars/starslinereader.h"
#include "stars/starstrace.h"

#include <QDebug>
#include <QFile>
#include <QIODevice>
#include <QTextStream>
#include <QTimer>

using namespace std::chrono_literals;

namespace {
// A line whose line feed does not follow its first byte within this wait is taken as it is,
// for servers that end it with nothing.
constexpr std::chrono::milliseconds kPartialLineWait = 200ms;
} // namespace

StarsKeyExchange::StarsKeyExchange(QObject *parent)
    : QObject(parent)
    , waitTimer(new QTimer(this))
    , partialLineTimer(new QTimer(this))
{
    waitTimer->setSingleShot(true);
    connect(waitTimer, &QTimer::timeout, this, &StarsKeyExchange::WaitExpired);
    partialLineTimer->setSingleShot(true);
    partialLineTimer->setInterval(kPartialLineWait);
    connect(partialLineTimer, &QTimer::timeout, this, [this] {
        if (device && stage != Stage::Idle && device->bytesAvailable() > 0)
            TakeLine();
    });
}

bool StarsKeyExchange::LoadKeys(const QString &keyFileName, const QString &nodeName)
{
    qDebug().noquote() << tr("Key file [%1.key], node [%2]").arg(keyFileName, nodeName);
    this->nodeName = nodeName;

    if (!keyFileName.isEmpty()) {
        switch (ReadKeyFile(keyFileName + QStringLiteral(".key"))) {
        case KeyFile::Read:
            return true;
        case KeyFile::CannotOpen:
            qDebug().noquote() << tr("Cannot open [%1.key]").arg(keyFileName);
            break;
        case KeyFile::NoKey:
            // Without a word there is nothing to answer a challenge with.
            qWarning().noquote() << tr("Key file [%1.key] holds no key").arg(keyFileName);
            break;
        }
    }

    // The built-in key file is named after the node, not after the key file.
    if (ReadKeyFile(QStringLiteral(":") + nodeName + QStringLiteral(".key")) == KeyFile::Read)
        return true;

    qWarning().noquote() << tr("Cannot open both [%1.key] and [:%2.key]").arg(keyFileName, nodeName);
    return false;
}

bool StarsKeyExchange::ReadKeyWords(const QString &fileName, QStringList *words,
                                    QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QTextStream stream(&file);
    while (!stream.atEnd()) {
        QString word;
        stream >> word;
        if (!word.isEmpty())
            words->append(word);
    }
    return true;
}

// Appends the file's words to keys, in file order.
StarsKeyExchange::KeyFile StarsKeyExchange::ReadKeyFile(const QString &fileName)
{
    QStringList words;
    if (!ReadKeyWords(fileName, &words))
        return KeyFile::CannotOpen;
    if (words.isEmpty())
        return KeyFile::NoKey;
    keys += words;
    return KeyFile::Read;
}

void StarsKeyExchange::SetTimeout(std::chrono::milliseconds timeout)
{
    this->timeout = timeout;
}

void StarsKeyExchange::Start(QIODevice *device)
{
    this->device = device;
    stage = Stage::Challenge;
    challenge.clear();
    partialLineTimer->stop();
    waitTimer->start(timeout);
}

void StarsKeyExchange::Stop()
{
    stage = Stage::Idle;
    device = nullptr;
    waitTimer->stop();
    partialLineTimer->stop();
}

// Every line that has come is taken: a repeated challenge may come with the verdict.
void StarsKeyExchange::Receive()
{
    while (device && stage != Stage::Idle && LineArrived())
        TakeLine();
}

// A line counts once its line feed has come or it fills the read limit; until then
// partialLineTimer runs from its first byte.
bool StarsKeyExchange::LineArrived()
{
    if (device->canReadLine() || device->bytesAvailable() >= StarsLineReader::MaxLineSize - 1) {
        partialLineTimer->stop();
        return true;
    }
    if (device->bytesAvailable() > 0 && !partialLineTimer->isActive())
        partialLineTimer->start();
    return false;
}

void StarsKeyExchange::TakeLine()
{
    partialLineTimer->stop();
    if (stage == Stage::Challenge)
        AnswerChallenge();
    else
        TakeVerdict();
}

void StarsKeyExchange::AnswerChallenge()
{
    // The challenge line, or whatever has arrived of it.
    const QByteArray line = device->readLine(StarsLineReader::MaxLineSize);
    if (LinkTrace::On())
        StarsTrace::Line(LinkTrace::Direction::In, line);
    const QByteArray reply = Reply(line);
    if (reply.isEmpty())
        return; // no key was loaded: there is nothing to answer with
    challenge = line.simplified();
    stage = Stage::Verdict;
    device->write(reply);
    if (LinkTrace::On())
        StarsTrace::Line(LinkTrace::Direction::Out, nodeName.toLatin1() + " ***");
    waitTimer->start(timeout);
}

QByteArray StarsKeyExchange::Reply(const QByteArray &challenge)
{
    const int count = int(keys.size());
    if (count == 0)
        return QByteArray();
    const int n = challenge.simplified().toInt(nullptr, 10);
    // A negative challenge must still land inside the list.
    const int index = ((n % count) + count) % count;
    sentKey = keys.at(index).toLatin1();
    return QStringLiteral("%1 %2\n").arg(nodeName, keys.at(index)).toLatin1();
}

// The verdict is the first line that is not the challenge again; the lines that come with it
// are the reader's.
void StarsKeyExchange::TakeVerdict()
{
    QByteArray verdict;
    bool cut = false;
    if (device->canReadLine()) {
        verdict = device->readLine(StarsLineReader::MaxLineSize);
    } else {
        // A verdict without its line feed, taken after the wait, or one over the read limit.
        cut = device->bytesAvailable() >= StarsLineReader::MaxLineSize - 1;
        verdict = device->readAll();
    }
    if (LinkTrace::On())
        StarsTrace::Line(LinkTrace::Direction::In, Masked(verdict));
    // Taken for the verdict, the challenge would admit a node the server may refuse, and the
    // real verdict would be read as a request. The verdict is still awaited for the time-out
    // that began with the reply.
    if (!cut && verdict.simplified() == challenge) {
        emit ChallengeRepeated(verdict);
        return;
    }
    Stop();
    emit VerdictReceived(verdict, cut);
}

// A server that repeats the key in its answer must not bring it into a log.
QByteArray StarsKeyExchange::Masked(const QByteArray &line) const
{
    QByteArray shown = LinkTrace::Printable(StarsTrace::WithoutLineFeed(line));
    if (!sentKey.isEmpty())
        shown.replace(sentKey, QByteArrayLiteral("***"));
    return shown;
}

bool StarsKeyExchange::Refusal(const QByteArray &verdict)
{
    QByteArray text = verdict.simplified();
    const qsizetype space = text.indexOf(' ');
    const qsizetype arrow = text.indexOf('>');
    if (arrow >= 0 && (space < 0 || arrow < space))
        text = space < 0 ? QByteArray() : text.mid(space + 1);
    return text.startsWith("Er:");
}

void StarsKeyExchange::WaitExpired()
{
    if (!device || stage == Stage::Idle)
        return;
    const QString text = stage == Stage::Challenge
        ? tr("Stars server sends no challenge for %1 s: connection closed")
        : tr("Stars server does not answer the key for %1 s: connection closed");
    qWarning().noquote() << text.arg(std::chrono::duration<double>(timeout).count());
    emit TimedOut();
}
