#include "shell/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMetaObject>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <initializer_list>

#include "core/ini_file.h"
#include "core/settings.h"
#include "images/pattern_archive.h"
#include "resources/string_table.h"
#include "shell/app.h"
#include "shell/debug_trace.h"
#include "shell/message_box_qt.h"
#include "shell/service_tab_page.h"
#include "shell/tray.h"

namespace {

enum ShellStringId : int {
    IDS_STATUS_STOPPING = 10,
    IDS_STATUS_STOPPED = 11,
    IDS_STATUS_NOT_CONNECTED = 12,
    IDS_STATUS_WORKING = 13,
    IDS_TITLE = 129,
    IDS_TRAY_TIP = 130,
    IDS_TAB_REGISTRATION = 131,
    IDS_TAB_ARCHIVE = 132,
    IDS_TITLE_WORKING_SUFFIX = 149,
    IDS_MINIMIZED_TO_TRAY = 272,
};

constexpr int kRegistrationTab = 0;
constexpr int kArchiveTab = 1;

// Logo placement: against the right edge, over the row of tabs.
constexpr int kLogoRightOffset = 115;
constexpr int kLogoTop = 1;
constexpr int kLogoWidth = 105;
constexpr int kLogoHeight = 28;

// The string's "%s" places, filled in order; the arguments are never read as formats.
QString FormatString(int id, std::initializer_list<QString> args)
{
    const QString format = LoadStringResource(id);
    QString out;
    auto arg = args.begin();
    for (qsizetype i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u's') {
            if (arg != args.end())
                out += *arg++;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

// Minimised and closed windows go to the tray only where its icon can bring them back.
bool MinimizesToTray()
{
    return g_settings.MinimizeToTray && g_trayIconAdded && IsTrayAvailable();
}

} // namespace

// The compiled-in icons live in the shell's static library; their registration must be
// referenced to be linked in.
static void InitIconResources()
{
    static const bool done = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    (void)done;
}

QIcon LoadAppIcon(int iconId)
{
    InitIconResources();
    return QIcon(QStringLiteral(":/icons/%1.png").arg(iconId));
}

QUrl GetMakerWebAddress()
{
    const QUrl url(QString::fromStdString(GetProfileString(kMakerSection, kMakerUrlKey, kDefaultMakerUrl)),
                   QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        return QUrl();
    return url;
}

CTallywickDlg::CTallywickDlg(QWidget* parent)
    : QDialog(parent)
{
    m_hIconWorking = LoadAppIcon(IDI_WORKING);
    m_hIconNotConnected = LoadAppIcon(IDI_NOT_CONNECTED);
    m_hIconApp = LoadAppIcon(IDI_APP);
    m_hIconBalloon = LoadAppIcon(IDI_BALLOON);
    LoadSettings();
    // With autostart on the program starts hidden in the tray; where there is no tray it
    // starts minimised instead, since nothing could bring a hidden window back.
    const bool startInTray = g_settings.MinimizeToTray && g_settings.RunOnWindowsStart;
    m_bShowAllowed = (startInTray && IsTrayAvailable()) ? 0 : 1;
    m_bStartMinimized = startInTray && !IsTrayAvailable();

    m_restartTimer.setSingleShot(false);
    connect(&m_restartTimer, &QTimer::timeout, this, &CTallywickDlg::OnTimer);
}

CTallywickDlg::~CTallywickDlg()
{
    m_restartTimer.stop();
    if (g_trayIconData.owner == this)
        DestroyTrayIcon();
}

CTallywickDlg* CTallywickDlg::FromWidget(QWidget* widget)
{
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (auto* dlg = qobject_cast<CTallywickDlg*>(w))
            return dlg;
    return nullptr;
}

void CTallywickDlg::OnInitDialog()
{
    if (m_bInitialized)
        return;
    m_bInitialized = true;
    setWindowIcon(m_hIconApp);
    CreateTabs();
    const QString title = GetTitleText();
    SetTitle(title);
    InitTrayIcon(title, this, m_hIconApp);
    m_manager.Attach(this);
    ApplyTrayAndAutorun();
    SetupLogo();
    if (g_settings.StartOnLaunch && m_manager.GetState() != Running)
        QMetaObject::invokeMethod(this, &CTallywickDlg::OnStart, Qt::QueuedConnection);
    if (m_bStartMinimized)
        setWindowState(windowState() | Qt::WindowMinimized);
    DebugTrace(QStringLiteral("initialised: showAllowed=%1 startMinimized=%2")
                   .arg(m_bShowAllowed)
                   .arg(m_bStartMinimized ? 1 : 0));
}

int CTallywickDlg::DoModal()
{
    OnInitDialog();
    // A loop of our own rather than QDialog::exec, which ends as soon as the window is
    // hidden: hidden in the tray, the window keeps running until done() ends it.
    setResult(0);
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    show();
    loop.exec(QEventLoop::DialogExec);
    return result();
}

void CTallywickDlg::CreateTabs()
{
    if (!m_tabs) {
        m_tabs = new QTabWidget(this);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(6, 6, 6, 6);
        layout->addWidget(m_tabs);
        m_tabs->tabBar()->installEventFilter(this);
        m_tabs->installEventFilter(this);
        connect(m_tabs, &QTabWidget::currentChanged, this, [this] { ShowSelectedPage(); });
    }
    while (m_tabs->count() > 0)
        m_tabs->removeTab(0);
    if (!m_settingsPage) {
        m_settingsPage = new CSettingsTabPage(this, this);
        m_pPages[kRegistrationTab] = m_settingsPage;
    }
    m_tabs->addTab(m_pPages[kRegistrationTab], LoadStringResource(IDS_TAB_REGISTRATION));
    if (!m_archivePage) {
        m_archivePage = new CServiceTabPage(this);
        m_pPages[kArchiveTab] = m_archivePage;
    }
    m_tabs->addTab(m_pPages[kArchiveTab], LoadStringResource(IDS_TAB_ARCHIVE));
    m_tabs->setCurrentIndex(kRegistrationTab);
    ShowSelectedPage();
}

void CTallywickDlg::ShowSelectedPage()
{
    const int index = CurrentTab();
    if (index < 0 || index > kArchiveTab || !m_pPages[index])
        return;
    // The tab widget shows the selected page and hides the other.
    m_pPages[index]->setFocus();
}

int CTallywickDlg::CurrentTab() const
{
    return m_tabs ? m_tabs->currentIndex() : -1;
}

bool CTallywickDlg::SelectTabChecked(int index)
{
    if (!m_tabs || index < 0 || index >= m_tabs->count())
        return false;
    if (index == CurrentTab())
        return true;
    if (!OnTabSelChanging(index))
        return false;
    m_tabs->setCurrentIndex(index);
    return true;
}

bool CTallywickDlg::OnTabSelChanging(int /*newIndex*/)
{
    // A running registration keeps its page in front.
    if (m_manager.GetState() == Running)
        return CurrentTab() != kRegistrationTab;
    if (!SettingsPageUpdateData())
        return false;
    SaveSettings();
    ApplyTrayAndAutorun();
    if (m_archivePage)
        m_archivePage->SetFolderIfEmpty(QString::fromStdString(g_settings.Folder));
    return true;
}

bool CTallywickDlg::SettingsPageUpdateData()
{
    return m_settingsPage ? m_settingsPage->UpdateData(true) : true;
}

// The user changes tabs by mouse, wheel and keys; every way goes through the check.
bool CTallywickDlg::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_tabs)
        return QDialog::eventFilter(watched, event);
    QTabBar* bar = m_tabs->tabBar();
    if (watched == bar) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* me = static_cast<QMouseEvent*>(event);
            const int index = bar->tabAt(me->position().toPoint());
            if (me->button() == Qt::LeftButton && index >= 0 && index != CurrentTab()) {
                SelectTabChecked(index);
                return true;
            }
            break;
        }
        case QEvent::Wheel:
            return true;
        case QEvent::KeyPress: {
            const int key = static_cast<QKeyEvent*>(event)->key();
            int target = -1;
            if (key == Qt::Key_Left || key == Qt::Key_Up || key == Qt::Key_Home)
                target = kRegistrationTab;
            else if (key == Qt::Key_Right || key == Qt::Key_Down || key == Qt::Key_End)
                target = kArchiveTab;
            if (target >= 0) {
                SelectTabChecked(target);
                return true;
            }
            break;
        }
        default:
            break;
        }
    } else if (watched == m_tabs && event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        const int key = ke->key();
        if ((ke->modifiers() & Qt::ControlModifier)
            && (key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_PageUp || key == Qt::Key_PageDown)) {
            SelectTabChecked(CurrentTab() == kRegistrationTab ? kArchiveTab : kRegistrationTab);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

QString CTallywickDlg::GetStatusText() const
{
    switch (m_manager.GetStatus()) {
    case static_cast<int>(RegistrationStatus::Stopped):
        return LoadStringResource(IDS_STATUS_STOPPED);
    case static_cast<int>(RegistrationStatus::Stopping):
        return LoadStringResource(IDS_STATUS_STOPPING);
    case static_cast<int>(RegistrationStatus::Working):
        return LoadStringResource(IDS_STATUS_WORKING);
    case static_cast<int>(RegistrationStatus::NotConnected):
        return LoadStringResource(IDS_STATUS_NOT_CONNECTED);
    default:
        return QString();
    }
}

QString CTallywickDlg::GetTitleText() const
{
    return FormatString(IDS_TITLE, {GetStatusText(), GetVersionString()});
}

QString CTallywickDlg::GetTrayTipText() const
{
    return FormatString(IDS_TRAY_TIP, {GetVersionString(), GetStatusText(), QString::fromStdString(m_manager.m_strModel),
                                       QString::fromStdString(m_manager.m_strDeviceNumber),
                                       QString::fromStdString(m_manager.m_strPort)});
}

void CTallywickDlg::OnManagerStateChanged(int state)
{
    if (m_settingsPage) {
        m_settingsPage->UpdateControls();
        m_settingsPage->ShowArchiveHint(state == Starting || state == Running);
    }
    EnableTrayMenuByState(state);
}

void CTallywickDlg::OnManagerStatusChanged(int status)
{
    SetTitle(GetTitleText());
    ApplyStatusIcon(status);
}

void CTallywickDlg::ApplyStatusIcon(int status)
{
    // Tip and icon reach the notification area in one update, so that a pending balloon
    // shows once per status change.
    const QString tip = GetTrayTipText();
    QIcon icon;
    switch (status) {
    case static_cast<int>(RegistrationStatus::Stopped):
        icon = m_hIconApp;
        break;
    case static_cast<int>(RegistrationStatus::Stopping):
    case static_cast<int>(RegistrationStatus::NotConnected):
        icon = m_hIconNotConnected;
        break;
    case static_cast<int>(RegistrationStatus::Working):
        icon = m_hIconWorking;
        SetTitle(GetTitleText()
                 + FormatString(IDS_TITLE_WORKING_SUFFIX, {QString::fromStdString(m_manager.m_strModel),
                                                           QString::fromStdString(m_manager.m_strDeviceNumber),
                                                           QString::fromStdString(m_manager.m_strPort)}));
        break;
    default:
        SetTrayTip(tip);
        return;
    }
    SetTrayTipAndIcon(tip, icon);
    setWindowIcon(icon);
}

void CTallywickDlg::OnStart()
{
    KillRestartTimer();
    if (CurrentTab() != kRegistrationTab && m_tabs) {
        m_tabs->setCurrentIndex(kRegistrationTab);
        ShowSelectedPage();
    }
    DebugTrace("start requested");
    m_manager.Start();
}

void CTallywickDlg::OnStop()
{
    // The tray's Stop stops as the registration page's Stop does, without arming a pause.
    m_manager.RequestStop();
}

bool CTallywickDlg::PrepareExit(bool forced)
{
    if (m_manager.GetState() == Running && !m_manager.RequestStop() && !forced)
        return false;
    if (forced) {
        // Nobody may be there to answer a message: what fails the page's check keeps its
        // stored value, everything else is saved.
        if (m_settingsPage)
            m_settingsPage->UpdateData(true, true);
    } else if (!SettingsPageUpdateData()) {
        return false;
    }
    SaveSettings();
    ApplyTrayAndAutorun();
    RemoveTrayIcon();
    KillRestartTimer();
    return true;
}

void CTallywickDlg::OnExit()
{
    if (PrepareExit())
        done(QDialog::Accepted);
}

void AnswerOpenMessageBoxes()
{
    // A box left open would hold the exit until somebody answered it: each one is answered
    // with its way out, and the code that asked goes on once the current handler returns.
    constexpr int kMaxOpenBoxes = 16;
    for (int i = 0; i < kMaxOpenBoxes; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || qobject_cast<CTallywickDlg*>(modal))
            break;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
}

void CTallywickDlg::OnSignalExit()
{
    SilenceMessageBoxes();
    AnswerOpenMessageBoxes();
    PrepareExit(true);
    done(QDialog::Accepted);
}

void CTallywickDlg::ApplyTrayAndAutorunSettings()
{
    ApplyTrayAndAutorun();
}

void CTallywickDlg::SetRestartTimer(int intervalMs)
{
    m_restartTimer.start(intervalMs);
}

void CTallywickDlg::KillRestartTimer()
{
    m_restartTimer.stop();
}

void CTallywickDlg::OnTimer()
{
    // Posted, so that the start runs from the loop and not inside the timer's dispatch; the
    // timer keeps firing until that start kills it.
    QMetaObject::invokeMethod(this, &CTallywickDlg::OnStart, Qt::QueuedConnection);
}

void CTallywickDlg::setVisible(bool visible)
{
    if (visible && !m_bShowAllowed)
        return;
    QDialog::setVisible(visible);
}

void CTallywickDlg::closeEvent(QCloseEvent* event)
{
    event->ignore();
    if (MinimizesToTray()) {
        HideToTray();
        return;
    }
    // Without a notification area the tray's "Выход" cannot be reached: the close button is
    // the way out, through the same preparation.
    DebugTrace("closed: exit requested");
    if (PrepareExit())
        done(QDialog::Rejected);
}

void CTallywickDlg::HideToTray()
{
    ShowTrayBalloon(m_hIconBalloon, LoadStringResource(IDS_MINIMIZED_TO_TRAY));
    hide();
    DebugTrace("hidden to the tray");
}

void CTallywickDlg::changeEvent(QEvent* event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && MinimizesToTray()) {
        // Minimised to the tray: only the tray, Open interface or a second start show it again.
        m_bShowAllowed = 0;
    }
}

void CTallywickDlg::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        // Enter and Escape never close the main window.
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void CTallywickDlg::RestoreFromTray()
{
    ClearTrayBalloon();
    m_bShowAllowed = 1;
    showNormal();
    raise();
    activateWindow();
}

void CTallywickDlg::OnOpenInterface()
{
    if (m_tabs && CurrentTab() != kRegistrationTab) {
        m_tabs->setCurrentIndex(kRegistrationTab);
        ShowSelectedPage();
    }
    m_bShowAllowed = 1;
    showNormal();
    raise();
    activateWindow();
}

void CTallywickDlg::OnShowMessage()
{
    m_bShowAllowed = 1;
    showNormal();
    raise();
    activateWindow();
    DebugTrace(QStringLiteral("shown on request: visible=%1 minimized=%2")
                   .arg(isVisible() ? 1 : 0)
                   .arg(isMinimized() ? 1 : 0));
}

void CTallywickDlg::SetupLogo()
{
    const IrPattern logo = GetLogoPattern();
    if (logo.picture.empty())
        return;
    QPixmap picture;
    if (!picture.loadFromData(logo.picture.data(), static_cast<uint>(logo.picture.size())))
        return;
    m_logoImage = picture;
    m_logoStatic = new QToolButton(this);
    m_logoStatic->setAutoRaise(true);
    m_logoStatic->setCursor(Qt::PointingHandCursor);
    m_logoStatic->setIcon(QIcon(m_logoImage));
    m_logoStatic->setIconSize(QSize(kLogoWidth, kLogoHeight));
    m_logoStatic->setFixedSize(kLogoWidth, kLogoHeight);
    m_logoStatic->setToolTip(GetMakerWebAddress().toString());
    connect(m_logoStatic, &QToolButton::clicked, this, &CTallywickDlg::OnLogoClicked);
    PlaceLogo();
    m_logoStatic->show();
    m_logoStatic->raise();
}

void CTallywickDlg::PlaceLogo()
{
    if (m_logoStatic)
        m_logoStatic->move(width() - kLogoRightOffset, kLogoTop);
}

void CTallywickDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    PlaceLogo();
}

void CTallywickDlg::OnLogoClicked()
{
    const QUrl url = GetMakerWebAddress();
    if (url.isEmpty())
        return;
    DebugTrace(QStringLiteral("open ") + url.toString());
    QDesktopServices::openUrl(url);
}
