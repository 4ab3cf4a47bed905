#pragma once

#include <QString>

#include <functional>

class QWidget;

// Shows message in a critical error box over parent without waiting for it to be closed, so
// the handler that reports it (and the data path around it) goes on.
void ShowErrorBox(QWidget *parent, const QString &message);
// Runs handler; an error that leaves it ends it and is shown by ShowErrorBox over parent. The
// one place where the window's handler errors are caught.
void RunShowingErrors(QWidget *parent, const std::function<void()> &handler);
