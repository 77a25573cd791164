#pragma once
// The registration page, the first tab of the main window: Start and Stop of registration,
// the pause a Stop makes before registration restarts by itself, the hint line and the
// registration settings, bound to g_settings by data exchange and validated here before
// they are saved. The serial-link controls and two options of the page exist as hidden
// widgets that still take part in data exchange and enabling.
//
// For the main window: CTallywickDlg derives from CSettingsTabPageOwner and implements its
// four calls (its own OnStart and SetRestartTimer already match; GetRegistrationManager
// returns &m_manager; ApplyTrayAndAutorunSettings calls the free ApplyTrayAndAutorun).
// Constructing the page initialises it (loads the settings and shows them); the window then
// calls UpdateControls, ShowArchiveHint and UpdateData.
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <string>

class CCommonManager;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

// What the page needs of the window that holds it.
class CSettingsTabPageOwner {
public:
    virtual ~CSettingsTabPageOwner() = default;
    // The registration manager whose state the page follows and stops.
    virtual CCommonManager* GetRegistrationManager() = 0;
    // Kills the restart timer, shows the page's tab and runs registration (returns when
    // the run has ended).
    virtual void OnStart() = 0;
    // Arms the restart timer with this interval.
    virtual void SetRestartTimer(int intervalMs) = 0;
    // Adds or removes the tray icon and the autostart entry after the settings.
    virtual void ApplyTrayAndAutorunSettings() = 0;
};

// One choice of the pause list.
struct RestartTimeoutChoice {
    QString caption;
    int minutes = 0; // 0: no automatic restart
};

inline constexpr int kRestartTimeoutChoiceCount = 7;
extern RestartTimeoutChoice g_restartTimeoutChoices[kRestartTimeoutChoiceCount];

// Control ids of the page.
enum SettingsPageControl : int {
    IDC_SHOW_VIDEO = 1015,           // "Показывать ИК изображение"
    IDC_RUN_ON_START = 1016,         // "Запускать приложение при старте системы"
    IDC_BROWSE_FOLDER = 1017,        // "..."
    IDC_REGISTER_NUMBERS = 1019,
    IDC_AUTO_ENTER_VMODE = 1020,
    IDC_MOTION_START = 1021,         // hidden
    IDC_MINIMIZE_TO_TRAY = 1014,     // hidden
    IDC_START_ON_LAUNCH = 1018,      // hidden
    IDC_COM_GROUP = 1027,            // hidden
    IDC_COM_PORT = 1028,             // hidden
    IDC_COM_SPEED = 1029,            // hidden
    IDC_COM_PORT_LABEL = 1030,       // hidden
    IDC_COM_SPEED_LABEL = 1031,      // hidden
    IDC_COM_TIMEOUT_LABEL = 1032,    // hidden
    IDC_COM_TIMEOUT = 1033,          // hidden
    IDC_LINK_STATUS_LABEL = 1034,    // hidden
    IDC_LINK_STATUS = 1035,          // hidden
    IDC_CHECK_LINK = 1036,           // hidden
    IDC_DEVICE_SEARCH = 1037,        // hidden
    IDC_SET_SPEED = 1038,            // hidden
    IDC_SETTINGS_GROUP = 1039,
    IDC_EXIT_TIMEOUT_LABEL = 1040,
    IDC_EXIT_TIMEOUT = 1041,
    IDC_RESTART_TIMEOUT = 1042,
    IDC_START = 1047,
    IDC_STOP = 1048,
    IDC_FOLDER = 1050,
    IDC_HINT = 1060,
    IDC_FOLDER_LABEL = 1061,
};

class CSettingsTabPage : public QWidget {
    Q_OBJECT
public:
    explicit CSettingsTabPage(CSettingsTabPageOwner* owner, QWidget* parent = nullptr);
    ~CSettingsTabPage() override;

    // Shows the fields in the controls (false) or checks the controls and takes them into
    // the fields (true); false when a check failed (its message has been shown). A quiet
    // take-over shows no message: fields that fail keep their values, the others are taken.
    bool UpdateData(bool saveAndValidate, bool quiet = false);
    // The enabled state of the controls after the registration manager's state.
    void UpdateControls();
    // The hint line asks to stop registration before using the archive.
    void ShowArchiveHint(bool show);

    // Handlers (the buttons and the two option boxes call them).
    void OnStart();
    void OnStop();
    void OnOptionChanged();
    void OnBrowseFolder();
    void OnCheckLink();
    void OnDeviceSearch();

    // A control of the page by its id (hidden ones included); null for an unknown id.
    QWidget* Control(int id) const;

    QString m_strLinkStatus;

    // The folder picker; tests replace it. Returns an empty text when nothing was chosen.
    static std::function<QString(QWidget* parent)> s_chooseFolder;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnInitDialog();
    void DoDataExchange(class CDataExchange& dx);
    void EnableSettings(bool enable);
    void FillPortList();
    void BuildControls();

    CSettingsTabPageOwner* m_owner;
    std::map<int, QWidget*> m_controls;
    QPushButton* m_btnStart = nullptr;
    QPushButton* m_btnStop = nullptr;
    QComboBox* m_restartTimeout = nullptr;
    QLabel* m_hint = nullptr;
    QLineEdit* m_folder = nullptr;
    QCheckBox* m_runOnStart = nullptr;
    QLineEdit* m_exitTimeout = nullptr;
    QCheckBox* m_showVideo = nullptr;
    QCheckBox* m_registerNumbers = nullptr;
    QCheckBox* m_autoEnterVMode = nullptr;
    QCheckBox* m_minimizeToTray = nullptr;
    QCheckBox* m_startOnLaunch = nullptr;
    QComboBox* m_comPort = nullptr;
    QComboBox* m_comSpeed = nullptr;
    QLineEdit* m_comTimeout = nullptr;
    QLineEdit* m_linkStatus = nullptr;
};
