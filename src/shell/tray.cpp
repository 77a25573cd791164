/*
 * Keeps one tray icon with its command menu, and a plain data record that holds what the icon
 * should show. InitTrayIcon must run first: it builds the icon and menu but leaves them hidden,
 * and ApplyTrayAndAutorun later shows or hides the icon after the settings. Changes to tip, icon
 * or balloon go into the record first and reach the real icon only while the added flag is set, so
 * callers may use them at any time. Menu commands and clicks go back to the window given as owner.
 */
#include "shell/tray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>

#include "core/common_manager.h"
#include "core/settings.h"
#include "shell/autostart.h"
#include "shell/main_window.h"

TrayIconData g_trayIconData;
bool g_trayIconAdded = false;

namespace {

// Created with the main window's tray data (a QApplication exists by then), freed at exit.
std::unique_ptr<QSystemTrayIcon> g_trayIcon;
std::unique_ptr<QMenu> g_trayMenu;
// -1 asks the system; 0 or 1 forces the answer of IsTrayAvailable.
int g_trayAvailabilityOverride = -1;

// Limits on what callers may pass: a longer text is ignored altogether, while an accepted one is
// still cut to kTrayInfoMax or kTrayTipMax.
constexpr int kTrayBalloonMaxInput = 256;
constexpr int kTrayTipMaxInput = 128;

QString ToolTipText(const QString& tip)
{
    QString text = tip;
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// The notification area's copy follows the data. A pending balloon is not posted again:
// desktop notifications pile up where a Windows balloon replaced the one before, so the
// balloon shows once each time the window is hidden to the tray.
void ModifyTrayIcon()
{
    if (!g_trayIconAdded || !g_trayIcon)
        return;
    g_trayIcon->setIcon(g_trayIconData.icon);
    g_trayIcon->setToolTip(ToolTipText(g_trayIconData.tip));
}

QAction* AddCommand(QMenu* menu, const QString& text, int commandId, CTallywickDlg* owner, void (CTallywickDlg::*handler)())
{
    QAction* action = menu->addAction(text);
    action->setData(commandId);
    // Without an owner the entry still exists and can be found by its id, but triggers nothing.
    if (owner && handler)
        QObject::connect(action, &QAction::triggered, owner, handler, Qt::QueuedConnection);
    return action;
}

} // namespace

bool IsTrayAvailable()
{
    if (g_trayAvailabilityOverride >= 0)
        return g_trayAvailabilityOverride != 0;
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void OverrideTrayAvailability(int available)
{
    g_trayAvailabilityOverride = available < 0 ? -1 : (available ? 1 : 0);
}

void InitTrayIcon(const QString& tip, CTallywickDlg* owner, const QIcon& icon)
{
    // Makes a repeated call start afresh: the old icon and menu go before the record is reset.
    DestroyTrayIcon();
    g_trayIconData = TrayIconData();
    g_trayIconData.owner = owner;
    g_trayIconData.icon = icon;
    g_trayIconData.tip = tip.left(kTrayTipMax);
    g_trayIconData.timeoutMs = 3;

    g_trayIcon = std::make_unique<QSystemTrayIcon>(icon);
    g_trayMenu = std::make_unique<QMenu>();
    // Commands reach the window after the menu has closed, as a posted WM_COMMAND would.
    AddCommand(g_trayMenu.get(), QStringLiteral("Старт"), ID_TRAY_START, owner, &CTallywickDlg::OnStart);
    AddCommand(g_trayMenu.get(), QStringLiteral("Стоп"), ID_TRAY_STOP, owner, &CTallywickDlg::OnStop);
    g_trayMenu->addSeparator();
    AddCommand(g_trayMenu.get(), QStringLiteral("Открыть интерфейс"), ID_TRAY_OPEN, owner, &CTallywickDlg::OnOpenInterface);
    g_trayMenu->addSeparator();
    AddCommand(g_trayMenu.get(), QStringLiteral("Выход"), ID_TRAY_EXIT, owner, &CTallywickDlg::OnExit);
    // Opening the menu counts as having seen the balloon, so its pending data is dropped.
    QObject::connect(g_trayMenu.get(), &QMenu::aboutToShow, [] { ClearTrayBalloon(); });
    g_trayIcon->setContextMenu(g_trayMenu.get());
    if (owner) {
        QObject::connect(g_trayIcon.get(), &QSystemTrayIcon::activated, owner,
                         [owner](QSystemTrayIcon::ActivationReason reason) {
                             if (reason == QSystemTrayIcon::Trigger)
                                 owner->RestoreFromTray();
                         });
    }
}

void ApplyTrayAndAutorun()
{
    if (g_settings.MinimizeToTray && !g_trayIconAdded && g_trayIcon) {
        g_trayIcon->setIcon(g_trayIconData.icon);
        g_trayIcon->setToolTip(ToolTipText(g_trayIconData.tip));
        // The icon must be shown before isVisible is asked. If the flag stays false, the next call
        // with the setting on tries again.
        g_trayIcon->show();
        // Without a notification area nothing shows the icon: it counts as not added.
        g_trayIconAdded = IsTrayAvailable() && g_trayIcon->isVisible();
    } else if (!g_settings.MinimizeToTray && g_trayIconAdded) {
        RemoveTrayIcon();
    }
    ApplyAutorun();
}

void RemoveTrayIcon()
{
    if (!g_trayIconAdded)
        return;
    // Only hidden, not deleted, so ApplyTrayAndAutorun can show the same icon and menu again.
    if (g_trayIcon)
        g_trayIcon->hide();
    g_trayIconAdded = false;
}

void ShowTrayBalloon(const QIcon& icon, const QString& text)
{
    if (text.isEmpty() || text.size() > kTrayBalloonMaxInput)
        return;
    // The record is filled even when no icon is shown; only the posting below depends on the added
    // flag.
    g_trayIconData.info = text.left(kTrayInfoMax);
    g_trayIconData.infoPending = true;
    g_trayIconData.timeoutMs = kTrayBalloonTimeoutMs;
    g_trayIconData.balloonHasIcon = !icon.isNull();
    g_trayIconData.balloonIcon = icon;
    ModifyTrayIcon();
    if (g_trayIconAdded && g_trayIcon) {
        g_trayIcon->showMessage(QString(), g_trayIconData.info,
                                g_trayIconData.balloonHasIcon ? g_trayIconData.balloonIcon : QIcon(),
                                g_trayIconData.timeoutMs);
        // Counts balloons handed to the tray icon, not calls of this function.
        ++g_trayIconData.balloonShows;
    }
}

void ClearTrayBalloon()
{
    g_trayIconData.info.clear();
    g_trayIconData.infoPending = false;
    g_trayIconData.timeoutMs = 0;
    g_trayIconData.balloonHasIcon = false;
    g_trayIconData.balloonIcon = QIcon();
    ModifyTrayIcon();
}

void SetTrayTip(const QString& tip)
{
    SetTrayTipAndIcon(tip, QIcon());
}

void SetTrayIcon(const QIcon& icon)
{
    SetTrayTipAndIcon(QString(), icon);
}

void SetTrayTipAndIcon(const QString& tip, const QIcon& icon)
{
    bool changed = false;
    // An empty tip or a null icon means "leave as it is", which is how SetTrayTip and SetTrayIcon
    // each change one part. A tip of 129 characters is ignored too, yet an icon passed with it is
    // still taken.
    if (!tip.isEmpty() && tip.size() <= kTrayTipMaxInput) {
        g_trayIconData.tip = tip.left(kTrayTipMax);
        changed = true;
    }
    if (!icon.isNull()) {
        g_trayIconData.icon = icon;
        changed = true;
    }
    if (changed)
        ModifyTrayIcon();
}

void EnableTrayMenuByState(int state)
{
    QAction* start = TrayMenuAction(ID_TRAY_START);
    QAction* stop = TrayMenuAction(ID_TRAY_STOP);
    if (!start || !stop)
        return;
    // Start and Stop are never both enabled by this function; a state outside these four leaves
    // the entries unchanged.
    if (state == Stopping || state == Stopped) {
        start->setEnabled(true);
        stop->setEnabled(false);
    } else if (state == Starting || state == Running) {
        start->setEnabled(false);
        stop->setEnabled(true);
    }
}

void DestroyTrayIcon()
{
    if (g_trayIcon)
        g_trayIcon->hide();
    g_trayIconAdded = false;
    // The icon goes before the menu because it refers to the menu without owning it.
    g_trayIcon.reset();
    g_trayMenu.reset();
}

QMenu* TrayMenu()
{
    return g_trayMenu.get();
}

QAction* TrayMenuAction(int commandId)
{
    if (!g_trayMenu)
        return nullptr;
    // Separators carry no command id and their data would read as 0, so they are skipped.
    for (QAction* action : g_trayMenu->actions())
        if (!action->isSeparator() && action->data().toInt() == commandId)
            return action;
    return nullptr;
}

QSystemTrayIcon* TraySystemIcon()
{
    return g_trayIcon.get();
}
