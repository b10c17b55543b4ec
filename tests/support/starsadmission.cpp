/*
 * Drives a scripted handshake in order, blocking at its two waits.
 */
#include "starsadmission.h"

#include "testsupport.h"

#include "stars/stars.h"

#include <QSignalSpy>
#include <QTcpSocket>

bool admitNode(QTcpSocket *peer, Stars *stars, const QByteArray &challenge, const QString &key)
{
    peer->write(challenge);
    if (nextLine(peer) != "Quorvant " + key.toLatin1() + '\n')
        return false;
    // Watch before admitting, so the signal cannot slip by unseen.
    QSignalSpy ready(stars, &Stars::ConnectionIsReady);
    peer->write("System>Quorvant Ok: admitted\n");
    return ready.wait(3000);
}
