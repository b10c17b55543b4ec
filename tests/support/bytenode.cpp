#include "bytenode.h"

#include "starskeys.h"
#include "testsupport.h"

bool ByteNode::Join(quint16 port, const QByteArray &name, const QStringList &keys)
{
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    const QByteArray challenge = NextLine();
    if (challenge.isNull() || keys.isEmpty())
        return false;
    const int index =
        StarsKeys::index(StarsKeys::challenge(challenge.toStdString()), int(keys.size()));
    socket.write(name + ' ' + keys.at(index).toLatin1() + '\n');
    const QByteArray verdict = NextLine();
    return !verdict.isNull() && !StarsKeys::refuses(verdict.toStdString());
}

QByteArray ByteNode::NextLine(int timeoutMs)
{
    QByteArray line = nextLine(&socket, timeoutMs);
    // Chopped only when there is one: a null line stays null, the sign that none came.
    if (!line.isEmpty())
        line.chop(1);
    return line;
}
