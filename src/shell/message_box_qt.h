#pragma once
// Shows the program's message boxes as Qt message boxes.
#include "core/message_box.h"

// The answer of a QMessageBox for a request, parented to the active window.
int ShowQtMessageBox(const MessageBoxRequest& request);
// Routes ShowMessageBox to ShowQtMessageBox.
void InstallQtMessageBoxHandler();
// After an exit signal: no box is shown any more; texts go to standard error and each box
// is answered with its way out (OK, No or Cancel).
void SilenceMessageBoxes();
