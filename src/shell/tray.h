#pragma once
// The notification-area icon of the main window: its tip, its icon by registration status,
// the balloon shown when closing the window only hid it, and the menu of a right click.
// One icon per program; the main window drives it from its handlers.
#include <QIcon>
#include <QString>

class CTallywickDlg;
class QAction;
class QMenu;
class QSystemTrayIcon;

// What the notification area shows, kept even while the icon is not added, so that adding
// it later shows the current tip and icon.
struct TrayIconData {
    CTallywickDlg* owner = nullptr;
    QIcon icon;
    QString tip;              // at most kTrayTipMax characters
    bool infoPending = false; // a balloon is set, until the icon is clicked
    QString info;             // balloon text, at most kTrayInfoMax characters
    int timeoutMs = 0;
    QIcon balloonIcon;
    bool balloonHasIcon = false;
    int balloonShows = 0;     // how often a balloon has been put on screen
};

inline constexpr int kTrayTipMax = 127;
inline constexpr int kTrayInfoMax = 255;
inline constexpr int kTrayBalloonTimeoutMs = 2000;

extern TrayIconData g_trayIconData;
extern bool g_trayIconAdded;

// Whether the desktop has a notification area. Where it has none, the window must never
// be hidden, since nothing could bring it back. Tests may force the answer.
bool IsTrayAvailable();
void OverrideTrayAvailability(int available); // 1 or 0 forces; -1 asks the desktop again

// Prepares the icon data and the menu for `owner`; adds nothing to the notification area.
void InitTrayIcon(const QString& tip, CTallywickDlg* owner, const QIcon& icon);
// Adds or removes the tray icon after CSettings::MinimizeToTray, then makes the autostart
// entry follow CSettings::RunOnWindowsStart.
void ApplyTrayAndAutorun();
// Removes the icon from the notification area (exit).
void RemoveTrayIcon();
// Sets the balloon and shows it once; it stays set until ClearTrayBalloon.
// An empty text or one over 256 characters changes nothing.
void ShowTrayBalloon(const QIcon& icon, const QString& text);
void ClearTrayBalloon();
// Tip and icon updates; an empty tip or one over 128 characters leaves the tip as it was,
// a null icon leaves the icon.
void SetTrayTip(const QString& tip);
void SetTrayIcon(const QIcon& icon);
// Both at once, with one update of the notification area.
void SetTrayTipAndIcon(const QString& tip, const QIcon& icon);
// "Старт" enabled and "Стоп" greyed while Stopped or Stopping, the reverse while Starting
// or Running; other values change nothing.
void EnableTrayMenuByState(int state);
// Frees the icon and the menu (program exit).
void DestroyTrayIcon();

// The menu and its command items (ID_TRAY_START, ID_TRAY_STOP, ID_TRAY_OPEN, ID_TRAY_EXIT).
QMenu* TrayMenu();
QAction* TrayMenuAction(int commandId);
QSystemTrayIcon* TraySystemIcon();
