#include "mainwindow.h"

// Every controller answer that reaches the window is logged first.
void MainWindow::ParseAns(SMsg smsg, AMsg amsg)
{
    Q_UNUSED(smsg);
    ShowMsg(amsg.line);
}
