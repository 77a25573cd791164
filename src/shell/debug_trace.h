#pragma once
// A trace of the shell's visible events on standard error, for tests that drive the whole
// program as a separate process. Only when LEDGERBOX_TEST_MODE is set in the environment;
// message boxes then go to standard error as well, so that no dialog waits for an answer.
#include <QString>

bool IsTestMode();
void DebugTrace(const QString& text);
