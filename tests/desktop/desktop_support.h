#pragma once
// What the desktop tests read from the X server through the usual X utilities: window
// properties (xprop) and the window manager's list of windows (wmctrl).
#include <QString>
#include <QStringList>

#include <functional>
#include <string>

class QWidget;

// One property of a window as xprop prints it ("NAME(TYPE) = value"), or empty.
QString WindowProperty(unsigned long windowId, const char* property);
// The title the window manager shows: _NET_WM_NAME, unquoted.
QString WindowTitle(unsigned long windowId);
// The five numbers of _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
QList<unsigned long> MotifHints(unsigned long windowId);
// The managed windows of a process: id and title, as wmctrl lists them.
struct ManagedWindow {
    unsigned long id = 0;
    QString title;
};
QList<ManagedWindow> ManagedWindows(qint64 pid);
// Asks the window manager to close a window, as its close button does.
bool CloseThroughWindowManager(unsigned long windowId);

// Dispatches events until `done` holds or the time is up.
bool WaitFor(const std::function<bool()>& done, int timeoutMs);
