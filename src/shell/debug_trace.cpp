/*
 * Writes prefixed lines to standard error in test mode only.
 */
#include "shell/debug_trace.h"

#include <QByteArray>
#include <cstdio>

bool IsTestMode()
{
    // Read once, on the first call; later environment changes have no effect.
    static const bool on = qEnvironmentVariableIntValue("LEDGERBOX_TEST_MODE") != 0;
    return on;
}

void DebugTrace(const QString& text)
{
    if (!IsTestMode())
        return;
    const QByteArray line = "ledgerbox: " + text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}
