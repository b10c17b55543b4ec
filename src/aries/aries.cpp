#include "aries.h"

#include <QTcpSocket>
#include <QTimer>

ARIES::ARIES() {}
ARIES::~ARIES() {}
void ARIES::SetAxisMaps(const QMap<int, QString> &names, const QMap<QString, int> &numbers)
{
    axisNames = names;
    axisNumbers = numbers;
}
void ARIES::ConnectARIES(const QString &, const QString &) {}
void ARIES::QueueCMD(const SMsg &, const QString &, const QString &) {}
void ARIES::WriteSpeedTable(const SMsg &, int, int, int) {}
void ARIES::ReadPosition(int) {}
void ARIES::EndWatch(int) {}
void ARIES::MarkBusy(const QueuedCommand &) {}
void ARIES::ClearBusy(const QueuedCommand &) {}
void ARIES::StoreSpeedTable(const AMsg &) {}
void ARIES::ReadInitialStatus() {}
void ARIES::WatchP() {}
void ARIES::RcvMessage() {}
void ARIES::SendCMD0() {}
