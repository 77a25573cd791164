#pragma once
// The program's one main window: the registration page and the archive page on two tabs,
// the logo, the title with the registration status, and the registration manager, which it
// binds to itself and starts. It answers the tray menu, the restart timer that the
// registration page arms and the request of a second start to show itself.
//
// The window creates both pages with its tabs and is the registration page's
// CSettingsTabPageOwner; any child can find it through CTallywickDlg::FromWidget (the tab
// widget re-parents the pages). The window calls on them:
//     CSettingsTabPage::UpdateControls(), CSettingsTabPage::ShowArchiveHint(bool),
//     bool CSettingsTabPage::UpdateData(bool saveAndValidate),
//     CServiceTabPage::SetFolderIfEmpty(const QString&).
#include <QDialog>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "link/basic_device.h"
#include "shell/settings_tab_page.h"
#include "shell/wt_manager.h"

class QTabWidget;
class QToolButton;
class CServiceTabPage;

// Commands of the tray menu and the main window, and the window's one timer.
constexpr int ID_TRAY_EXIT = 32780;
constexpr int ID_TRAY_START = 32783;
constexpr int ID_TRAY_STOP = 32784;
constexpr int ID_TRAY_OPEN = 32785;
constexpr int RESTART_TIMER_ID = 11;

// Icons of the window and the tray, by their resource numbers.
enum AppIconId : int {
    IDI_WORKING = 156,
    IDI_APP = 157,
    IDI_NOT_CONNECTED = 165,
    IDI_BALLOON = 171,
};
QIcon LoadAppIcon(int iconId);

// Profile key of the maker's web address that the logo opens.
inline constexpr const char* kMakerSection = "Maker";
inline constexpr const char* kMakerUrlKey = "WebAddress";
inline constexpr const char* kDefaultMakerUrl = "https://ledgerbox.example.org/";
// The address from the profile; an empty URL unless it is a valid http or https address.
QUrl GetMakerWebAddress();

// Answers every open modal box (a message box, a folder picker) with its way out.
void AnswerOpenMessageBoxes();

class CTallywickDlg : public QDialog, public CWTManagerOwner, public CSettingsTabPageOwner {
    Q_OBJECT
public:
    // Loads the settings from the profile (the profile path must be set before) and decides
    // whether the window may show itself.
    explicit CTallywickDlg(QWidget* parent = nullptr);
    ~CTallywickDlg() override;

    // The main window that holds `widget` (a page or any of its children); null when none.
    static CTallywickDlg* FromWidget(QWidget* widget);

    // Builds tabs, title, tray icon and logo, binds the manager, applies tray and autostart
    // and posts Start when the settings ask for it. Called once, before the window runs.
    void OnInitDialog();
    // OnInitDialog (once) and the modal run; the result of done().
    int DoModal();

    // CWTManagerOwner
    void OnManagerStateChanged(int state) override;
    void OnManagerStatusChanged(int status) override;

    // Commands.
    void OnStart() override;  // "Старт", the registration page's Start, the end of a pause
    void OnStop();            // the tray's "Стоп": stops a running registration, no pause
    void OnExit();            // "Выход"; also the close button where no tray icon shows
    // SIGTERM or SIGINT: the exit always happens. Open message boxes are answered with their
    // way out, and settings that fail the page's check are left as stored.
    void OnSignalExit();
    void OnOpenInterface();   // "Открыть интерфейс": tab 0, then shown
    void RestoreFromTray();   // left click on the tray icon: shown, tabs untouched
    void OnShowMessage();     // a second start asked this window to show itself
    void OnLogoClicked();
    // Stops a running registration, checks and saves the settings, applies tray and
    // autostart, removes the tray icon and kills the restart timer; false keeps the window.
    // Forced, it never refuses and shows nothing (see OnSignalExit).
    bool PrepareExit(bool forced = false);

    // The restart timer (RESTART_TIMER_ID): armed by the registration page's Stop with the
    // chosen pause, killed by every start and by exit. While armed it posts Start each time
    // it fires; the Start it posts kills it.
    void SetRestartTimer(int intervalMs) override;
    void KillRestartTimer();
    bool IsRestartTimerActive() const { return m_restartTimer.isActive(); }
    int GetRestartTimerInterval() const { return m_restartTimer.interval(); }

    // CSettingsTabPageOwner
    CCommonManager* GetRegistrationManager() override { return &m_manager; }
    void ApplyTrayAndAutorunSettings() override;

    QString GetStatusText() const;
    QString GetTitleText() const;
    QString GetTrayTipText() const;
    void SetTitle(const QString& title) { setWindowTitle(title); }

    // Tab 0 is the registration page, tab 1 the archive page.
    int CurrentTab() const;
    // The user's way of changing tabs: the registration page's fields are checked and the
    // settings saved first; refused while registration runs or when the check fails.
    bool SelectTabChecked(int index);
    QTabWidget* Tabs() const { return m_tabs; }
    QWidget* SettingsPageWidget() const { return m_pPages[0]; }
    QWidget* ArchivePageWidget() const { return m_pPages[1]; }
    CSettingsTabPage* SettingsPage() const { return m_settingsPage; }
    CServiceTabPage* ArchivePage() const { return m_archivePage; }
    QToolButton* LogoButton() const { return m_logoStatic; }

    CWTManager m_manager;
    BYTE m_bShowAllowed = 1;   // 0: every request to show the window is refused

    void setVisible(bool visible) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateTabs();
    void ShowSelectedPage();
    bool OnTabSelChanging(int newIndex);
    void SetupLogo();
    void OnTimer();
    void ApplyStatusIcon(int status);
    void HideToTray();
    void PlaceLogo();
    bool SettingsPageUpdateData();

    QIcon m_hIconWorking;
    QIcon m_hIconNotConnected;
    QIcon m_hIconApp;
    QIcon m_hIconBalloon;
    QPixmap m_logoImage;
    QTabWidget* m_tabs = nullptr;
    CSettingsTabPage* m_settingsPage = nullptr;
    CServiceTabPage* m_archivePage = nullptr;
    QWidget* m_pPages[2] = {nullptr, nullptr};
    QToolButton* m_logoStatic = nullptr;
    QTimer m_restartTimer;
    bool m_bInitialized = false;
    bool m_bStartMinimized = false; // autostart where no tray can bring the window back
};
