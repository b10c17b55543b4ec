#include "mainwindow.h"

void MainWindow::AnsSelectSpeed(SMsg msg) { Q_UNUSED(msg); }
void MainWindow::AnsSetSpeed(SMsg msg) { Q_UNUSED(msg); }
void MainWindow::AnsStandby(SMsg msg) { Q_UNUSED(msg); }
void MainWindow::AnsSyncRun(SMsg msg) { Q_UNUSED(msg); }
