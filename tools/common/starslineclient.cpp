#include "starslineclient.h"

#include "starskeys.h"

#include <QStringDecoder>
#include <QTcpSocket>

namespace {

// The program writes Latin-1 and people type UTF-8; show both as they were meant.
QString decode(const QByteArray &bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8);
    // Bytes that are not valid UTF-8 are read as Latin-1, where each byte is a character, so this
    // cannot fail.
    const QString text = utf8(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

} // namespace

StarsLineClient::StarsLineClient(const QString &node, const QStringList &keys, QObject *parent)
    : QObject(parent)
    , node(node)
    , keys(keys)
    , socket(new QTcpSocket(this))
{
    connect(socket, &QTcpSocket::readyRead, this, &StarsLineClient::readLines);
    connect(socket, &QTcpSocket::connected, this,
            [this] { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    connect(socket, &QTcpSocket::bytesWritten, this, &StarsLineClient::onBytesWritten);
    connect(socket, &QTcpSocket::errorOccurred, this, [this] { refuse(socket->errorString()); });
    connect(socket, &QTcpSocket::disconnected, this, [this] {
        readLines(); // a refusal may still wait in the buffer
        refuse(QStringLiteral("connection closed before admission"));
        // After admission refuse() does nothing, so the phase has to be ended here as well.
        phase = Phase::Ended;
        emit disconnected();
    });
}

void StarsLineClient::connectToServer(const QString &host, quint16 port)
{
    phase = Phase::WaitChallenge;
    socket->connectToHost(host, port);
}

bool StarsLineClient::isAdmitted() const
{
    return phase == Phase::Admitted;
}

void StarsLineClient::sendLine(const QString &line)
{
    QString text = line;
    // Line ends are cut off because the writing code adds exactly one; a second would send an
    // empty line.
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    if (phase == Phase::Admitted)
        socket->write(text.toUtf8().append('\n'));
    else
        held.append(text);
}

QString StarsLineClient::addressed(const QString &typed) const
{
    const QString line = typed.trimmed();
    qsizetype blank = 0;
    while (blank < line.size() && !line.at(blank).isSpace())
        ++blank;
    // Only the first word decides: "b> hi" stays as it is, while "hi > b" typed at node a becomes
    // "a>hi > b".
    if (line.left(blank).contains(QLatin1Char('>')))
        return line;
    return node + QLatin1Char('>') + line;
}

bool StarsLineClient::isSending() const
{
    return !held.isEmpty() || socket->bytesToWrite() > 0;
}

void StarsLineClient::readLines()
{
    const QByteArray bytes = socket->readAll();
    received.Append(bytes.constData(), size_t(bytes.size()));
    std::string line;
    // The phase is checked before every line, since handling one can end the connection, and
    // whatever followed it must not be delivered.
    while (phase != Phase::Ended && received.TakeLine(line)) {
        switch (phase) {
        case Phase::WaitChallenge:
            answerChallenge(line);
            break;
        case Phase::WaitVerdict:
            takeVerdict(line);
            break;
        case Phase::Admitted:
            emit lineReceived(decode(QByteArray::fromStdString(line)));
            break;
        case Phase::Unconnected:
        case Phase::Ended:
            return;
        }
    }
}

void StarsLineClient::answerChallenge(const std::string &line)
{
    if (keys.isEmpty()) {
        refuse(QStringLiteral("no key to answer the challenge with"));
        return;
    }
    const QString &key = keys.at(StarsKeys::index(StarsKeys::challenge(line), int(keys.size())));
    phase = Phase::WaitVerdict;
    // The name in UTF-8, as the lines it writes: the server admits the bytes it is given, and
    // takes only lines from that sender.
    socket->write(node.toUtf8() + ' ' + key.toLatin1() + '\n');
}

void StarsLineClient::takeVerdict(const std::string &line)
{
    if (StarsKeys::refuses(line)) {
        refuse(decode(QByteArray::fromStdString(line)));
        return;
    }
    phase = Phase::Admitted;
    // The held lines go out in their order and before admitted() is emitted, so anything a slot
    // sends in response comes after them.
    for (const QString &text : std::as_const(held))
        socket->write(text.toUtf8().append('\n'));
    held.clear();
    emit admitted();
}

// Only the first failure before admission counts; the socket's own reports follow it.
void StarsLineClient::refuse(const QString &reason)
{
    if (phase == Phase::Admitted || phase == Phase::Ended)
        return;
    // Set before the signal and the abort: abort() can make the socket report a disconnect, whose
    // handler calls refuse() again, and that call must return at the check above.
    phase = Phase::Ended;
    emit refused(reason);
    socket->abort();
}

void StarsLineClient::onBytesWritten()
{
    // bytesWritten also comes for the answer to the challenge. Lines still in held keep allSent()
    // back then, until they too have been written.
    if (!isSending())
        emit allSent();
}
