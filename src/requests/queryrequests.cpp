#include "mainwindow.h"

void MainWindow::AnsIsBusy(SMsg msg) { Q_UNUSED(msg); }
void MainWindow::AnsGetValue(SMsg msg) { Q_UNUSED(msg); }
void MainWindow::AnsGetSpeedSelected(SMsg msg) { Q_UNUSED(msg); }
