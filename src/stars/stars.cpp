#include "stars.h"

#include <QTcpSocket>

Stars::Stars() {}
Stars::~Stars() {}
void Stars::LoadKeys(const QString &, const QString &) {}
void Stars::ConnectToServer() {}
void Stars::SendAnswer(const QString &, const QString &, const QString &) {}
void Stars::SendEvent(const QString &, const QString &) {}
void Stars::SendMessage(const QString &, const QString &, const QString &) {}
void Stars::SetNewSVAddress(QString) {}
void Stars::SetNewSVPort(QString) {}
void Stars::ReceiveMessageFromStars() {}
void Stars::ReConnect() {}
