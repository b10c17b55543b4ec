#include "mainwindow.h"

void MainWindow::AnsSetValue(SMsg msg) { Q_UNUSED(msg); }
void MainWindow::AnsStop(SMsg msg) { Q_UNUSED(msg); }
void MainWindow::AnsRemote(SMsg msg) { Q_UNUSED(msg); }
void MainWindow::AnsStopEmergency(SMsg msg) { Q_UNUSED(msg); }
