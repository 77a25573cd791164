/*
 * Moves the program's settings between g_settings and the page's controls, and starts or stops the
 * registration through the page's owner. On building, the settings are loaded, mended where the
 * port or folder is empty or the speed index is out of range, and shown. Later UpdateData(true)
 * takes the controls' values back, and SaveSettings follows only when it succeeds. Some controls
 * are hidden but still take part in this exchange and in the enabling, so they must exist. Which
 * controls are open follows the registration manager's state, which UpdateControls applies when it
 * is called.
 */
#include "shell/settings_tab_page.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

#include <algorithm>
#include <vector>

#include "core/app_paths.h"
#include "core/common_manager.h"
#include "core/message_box.h"
#include "core/settings.h"
#include "core/settings_ranges.h"
#include "link/baud_rates.h"
#include "link/com_device.h"
#include "link/device_models.h"
#include "link/device_search.h"
#include "link/scanner_protocol.h"
#include "link/usb_ports.h"
#include "resources/string_table.h"
#include "shell/data_exchange.h"
#include "shell/device_search_dlg.h"
#include "shell/page_layout.h"

RestartTimeoutChoice g_restartTimeoutChoices[kRestartTimeoutChoiceCount];

std::function<QString(QWidget*)> CSettingsTabPage::s_chooseFolder = [](QWidget* parent) {
    return QFileDialog::getExistingDirectory(parent);
};

namespace {

// Captions and minutes pair up by position: string 600 goes with 5 minutes, 605 with 60 and 606
// with 0. The 0 stands for no timer, as OnStop then sets none.
constexpr int kRestartChoiceFirstString = 600;
constexpr int kRestartChoiceMinutes[kRestartTimeoutChoiceCount] = {5, 10, 15, 20, 30, 60, 0};
constexpr int kArchiveHintString = 271;
constexpr int kNotFoundString = 137;

constexpr int kExitTimeoutMin = 0;
constexpr int kExitTimeoutMax = 255;

// The controls the settings switch enables or disables, in the order it touches them; the
// pause list takes the opposite state, then the two group boxes follow.
constexpr int kSettingsControls[] = {
    IDC_MINIMIZE_TO_TRAY, IDC_RUN_ON_START, IDC_START_ON_LAUNCH, IDC_SHOW_VIDEO,
    IDC_REGISTER_NUMBERS, IDC_FOLDER, IDC_BROWSE_FOLDER, IDC_COM_PORT, IDC_COM_SPEED,
    IDC_COM_TIMEOUT, IDC_CHECK_LINK, IDC_DEVICE_SEARCH, IDC_SET_SPEED, IDC_AUTO_ENTER_VMODE,
    IDC_MOTION_START, IDC_EXIT_TIMEOUT, IDC_FOLDER_LABEL, IDC_EXIT_TIMEOUT_LABEL,
    IDC_COM_PORT_LABEL, IDC_COM_SPEED_LABEL, IDC_COM_TIMEOUT_LABEL, IDC_LINK_STATUS_LABEL,
};

} // namespace

// The owner may be null: the handlers check it before use, and the settings can still be edited
// and saved without one.
CSettingsTabPage::CSettingsTabPage(CSettingsTabPageOwner* owner, QWidget* parent)
    : QWidget(parent), m_owner(owner)
{
    BuildControls();
    OnInitDialog();
}

CSettingsTabPage::~CSettingsTabPage() = default;

QWidget* CSettingsTabPage::Control(int id) const
{
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

void CSettingsTabPage::BuildControls()
{
    PlaceInDialogUnits(this, 0, 0, 381, 198);
    setMinimumSize(size());

    // A hidden control gets no place, only an id and a parent, so that DoDataExchange and
    // EnableSettings can treat it like the shown ones.
    auto add = [this](int id, QWidget* w, bool visible, int x = 0, int y = 0, int cx = 0, int cy = 0) {
        m_controls[id] = w;
        w->setObjectName(QStringLiteral("ctl%1").arg(id));
        if (visible) {
            PlaceInDialogUnits(w, x, y, cx, cy);
        } else {
            // Part of the page's data and enabling, never shown to the user.
            w->setVisible(false);
            w->setEnabled(false);
        }
        return w;
    };
    auto button = [&](int id, const char* text, bool visible, int x = 0, int y = 0, int cx = 0, int cy = 0) {
        auto* b = new QPushButton(QString::fromUtf8(text), this);
        b->setAutoDefault(false);
        add(id, b, visible, x, y, cx, cy);
        return b;
    };
    auto label = [&](int id, const char* text, bool visible, bool right, int x = 0, int y = 0, int cx = 0, int cy = 0) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setWordWrap(true);
        l->setAlignment((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop);
        // A wider font than the page was laid out for wraps into one more line.
        add(id, l, visible, x, y, cx, right ? cy + 8 : cy);
        return l;
    };
    auto check = [&](int id, const char* text, bool visible, int x = 0, int y = 0, int cx = 0, int cy = 0) {
        auto* c = new WrapCheckBox(QString::fromUtf8(text), this);
        add(id, c, visible, x, y, cx, cy);
        return static_cast<QCheckBox*>(c);
    };
    auto group = [&](int id, const char* text, bool visible, int x = 0, int y = 0, int cx = 0, int cy = 0) {
        auto* g = new QGroupBox(QString::fromUtf8(text), this);
        add(id, g, visible, x, y, cx, cy);
        return g;
    };

    // The group boxes come first so that they lie beneath the controls they frame; the
    // controls are siblings of the boxes, as the page's enabling treats them separately.
    group(IDC_SETTINGS_GROUP, "Настройки", true, 16, 32, 351, 151);
    group(IDC_COM_GROUP, "Параметры COM порта", false);

    m_btnStart = button(IDC_START, "Старт", true, 16, 12, 50, 14);
    m_btnStop = button(IDC_STOP, "Стоп", true, 73, 12, 50, 14);
    m_restartTimeout = new QComboBox(this);
    add(IDC_RESTART_TIMEOUT, m_restartTimeout, true, 127, 13, 64, 14);
    m_hint = label(IDC_HINT, "", true, false, 199, 11, 168, 16);
    label(IDC_FOLDER_LABEL, "Каталог файлов для записи серийных номеров банкнот:", true, true, 22, 51, 99, 19);
    m_folder = new QLineEdit(this);
    m_folder->setReadOnly(true);
    add(IDC_FOLDER, m_folder, true, 125, 53, 208, 14);
    button(IDC_BROWSE_FOLDER, "...", true, 337, 52, 25, 16);
    m_runOnStart = check(IDC_RUN_ON_START, "Запускать приложение при старте системы", true, 24, 75, 119, 20);
    label(IDC_EXIT_TIMEOUT_LABEL, "Таймаут выхода из режима детектора валюты, сек:", true, true, 146, 75, 76, 27);
    // One validator serves both number fields. It limits typing to digits but accepts an empty
    // field and any length, so the range is left to DDX_TextInt in DoDataExchange.
    auto* digitsOnly = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
    m_exitTimeout = new QLineEdit(this);
    m_exitTimeout->setValidator(digitsOnly);
    add(IDC_EXIT_TIMEOUT, m_exitTimeout, true, 227, 75, 50, 14);
    m_showVideo = check(IDC_SHOW_VIDEO, "Показывать ИК изображение", true, 24, 98, 123, 10);
    m_registerNumbers = check(IDC_REGISTER_NUMBERS, "Регистрировать серийные номера банкнот", true, 24, 111, 119, 17);
    m_autoEnterVMode = check(IDC_AUTO_ENTER_VMODE,
        "Автоматически входить в режим детектора валюты (иначе по двойному быстрому нажатию на курок)",
        true, 24, 131, 119, 35);

    label(IDC_COM_PORT_LABEL, "COM порт:", false, false);
    m_comPort = new QComboBox(this);
    add(IDC_COM_PORT, m_comPort, false);
    label(IDC_COM_SPEED_LABEL, "Скорость:", false, false);
    m_comSpeed = new QComboBox(this);
    add(IDC_COM_SPEED, m_comSpeed, false);
    label(IDC_COM_TIMEOUT_LABEL, "Таймаут:", false, false);
    m_comTimeout = new QLineEdit(this);
    m_comTimeout->setValidator(digitsOnly);
    add(IDC_COM_TIMEOUT, m_comTimeout, false);
    label(IDC_LINK_STATUS_LABEL, "Статус:", false, false);
    m_linkStatus = new QLineEdit(this);
    m_linkStatus->setReadOnly(true);
    add(IDC_LINK_STATUS, m_linkStatus, false);
    button(IDC_CHECK_LINK, "Проверка связи", false);
    button(IDC_DEVICE_SEARCH, "Поиск оборудования", false);
    button(IDC_SET_SPEED, "Установить скорость", false);
    m_minimizeToTray = check(IDC_MINIMIZE_TO_TRAY, "Сворачивать в трей", false);
    m_startOnLaunch = check(IDC_START_ON_LAUNCH, "Начинать работу при запуске приложения", false);
    check(IDC_MOTION_START, "Запускать сканирование по детектору движения", false);

    connect(m_btnStart, &QPushButton::clicked, this, [this] { OnStart(); });
    connect(m_btnStop, &QPushButton::clicked, this, [this] { OnStop(); });
    connect(static_cast<QPushButton*>(Control(IDC_BROWSE_FOLDER)), &QPushButton::clicked, this, [this] { OnBrowseFolder(); });
    connect(static_cast<QPushButton*>(Control(IDC_CHECK_LINK)), &QPushButton::clicked, this, [this] { OnCheckLink(); });
    connect(static_cast<QPushButton*>(Control(IDC_DEVICE_SEARCH)), &QPushButton::clicked, this, [this] { OnDeviceSearch(); });
    // These two boxes take effect as soon as they are clicked; the other settings wait in their
    // controls until the next UpdateData(true), from here or from OnStart.
    connect(m_runOnStart, &QCheckBox::clicked, this, [this] { OnOptionChanged(); });
    connect(m_minimizeToTray, &QCheckBox::clicked, this, [this] { OnOptionChanged(); });
}

void CSettingsTabPage::OnInitDialog()
{
    for (int i = 0; i < kRestartTimeoutChoiceCount; ++i) {
        g_restartTimeoutChoices[i].caption = LoadStringResource(kRestartChoiceFirstString + i);
        g_restartTimeoutChoices[i].minutes = kRestartChoiceMinutes[i];
    }

    LoadSettings();

    m_restartTimeout->clear();
    for (const auto& choice : g_restartTimeoutChoices)
        m_restartTimeout->addItem(choice.caption, choice.minutes);

    FillPortList();
    if (m_comPort->count() > 0) {
        const QString wanted = QString::fromStdString(g_settings.COMPort);
        // If the wanted port is not in the list, the last one is selected: with three ports that
        // is index 2. Letter case is ignored here, as it is in the sorting.
        int index = m_comPort->count() - 1;
        for (int i = 0; i < m_comPort->count(); ++i) {
            if (m_comPort->itemText(i).compare(wanted, Qt::CaseInsensitive) == 0) {
                index = i;
                break;
            }
        }
        m_comPort->setCurrentIndex(index);
        // An empty setting takes over the port just selected, so that the closing
        // UpdateData(false) has a name to show. A named port that is absent now is left in the
        // settings at this point.
        if (g_settings.COMPort.empty())
            g_settings.COMPort = m_comPort->currentText().toStdString();
    }

    m_comSpeed->clear();
    // The entries follow the order of g_baudRates, because the position in the list is stored as
    // COMPortSpeedIndex and handed to OpenComDeviceAtSpeedIndex.
    for (int rate : g_baudRates)
        m_comSpeed->addItem(QString::number(static_cast<unsigned long>(rate)));

    if (g_settings.COMPortSpeedIndex < 0 || g_settings.COMPortSpeedIndex >= kBaudRateCount)
        g_settings.COMPortSpeedIndex = kDefaultSpeedIndex;

    if (g_settings.Folder.empty()) {
        // The record folder defaults to the layout's (the executable's folder when portable).
        const std::string folder = GetAppPaths().recordDir.string();
        if (!folder.empty()) {
            g_settings.Folder = folder;
        } else {
            QString chosen;
            // There is no way out without a folder: a cancelled dialog gives an empty string and
            // brings the message up again. A replacement for s_chooseFolder must return a name at
            // some point, or the constructor does not end.
            while (chosen.isEmpty()) {
                ShowMessageBox("Необходимо выбрать каталог для записи серийных номеров банкнот",
                               MB_OK | MB_ICONERROR, "Внимание");
                chosen = s_chooseFolder(this);
            }
            g_settings.Folder = chosen.toStdString();
        }
        m_folder->setText(QString::fromStdString(g_settings.Folder));
    }

    UpdateData(false);
}

// One list serves both directions; dx decides whether a line reads the control or fills it. A new
// setting is added here once, and its control must already exist from BuildControls.
void CSettingsTabPage::DoDataExchange(CDataExchange& dx)
{
    DDX_Check(dx, m_minimizeToTray, g_settings.MinimizeToTray);
    DDX_Check(dx, m_runOnStart, g_settings.RunOnWindowsStart);
    DDX_Check(dx, m_startOnLaunch, g_settings.StartOnLaunch);
    DDX_Check(dx, m_showVideo, g_settings.ShowVideo);
    DDX_Text(dx, m_folder, g_settings.Folder);
    DDX_CBString(dx, m_comPort, g_settings.COMPort);
    DDX_CBIndex(dx, m_comSpeed, g_settings.COMPortSpeedIndex);
    DDX_TextInt(dx, m_comTimeout, g_settings.COMPortTimeout, kPortTimeoutMin, kPortTimeoutMax);
    // The exchange works on a std::string while the page keeps a QString, hence the copy. It goes
    // back only when saving, and only if no field up to here has failed.
    std::string linkStatus = m_strLinkStatus.toStdString();
    DDX_Text(dx, m_linkStatus, linkStatus);
    if (dx.Saving() && !dx.Failed())
        m_strLinkStatus = QString::fromStdString(linkStatus);
    DDX_Check(dx, m_registerNumbers, g_settings.DoRegisterSerialNumbers);
    DDX_Check(dx, m_autoEnterVMode, g_settings.AutoEnterVMode);
    DDX_TextInt(dx, m_exitTimeout, g_settings.ValidationExitTimeout, kExitTimeoutMin, kExitTimeoutMax);
    // Stores the position in the list, not the minutes: index 2 means 15 minutes.
    DDX_CBIndex(dx, m_restartTimeout, g_settings.RestartTimeout);
}

// True moves the controls' values into g_settings, false fills the controls from there. A false
// result means that a field was refused, and the saving handlers then stop before SaveSettings.
bool CSettingsTabPage::UpdateData(bool saveAndValidate, bool quiet)
{
    CDataExchange dx(saveAndValidate, quiet);
    DoDataExchange(dx);
    return !dx.Failed();
}

void CSettingsTabPage::UpdateControls()
{
    if (!m_owner || !m_owner->GetRegistrationManager())
        return;
    switch (m_owner->GetRegistrationManager()->GetState()) {
    case Running:
        EnableSettings(false);
        m_btnStart->setEnabled(false);
        m_btnStop->setEnabled(true);
        break;
    case Stopped:
        EnableSettings(true);
        m_btnStart->setEnabled(true);
        m_btnStop->setEnabled(false);
        break;
    // While the state is changing neither button is open, so no second start or stop can be asked
    // for with them.
    case Stopping:
    case Starting:
        EnableSettings(false);
        m_btnStart->setEnabled(false);
        m_btnStop->setEnabled(false);
        break;
    }
}

void CSettingsTabPage::EnableSettings(bool enable)
{
    // Control() gives null for an unknown id and the result is used unchecked, so each id in the
    // list must have been created in BuildControls.
    for (int id : kSettingsControls)
        Control(id)->setEnabled(enable);
    // The pause is chosen for the next stop, so this list is open exactly when the settings are
    // locked.
    m_restartTimeout->setEnabled(!enable);
    Control(IDC_COM_GROUP)->setEnabled(enable);
    Control(IDC_SETTINGS_GROUP)->setEnabled(enable);
}

void CSettingsTabPage::ShowArchiveHint(bool show)
{
    m_hint->setText(show ? LoadStringResource(kArchiveHintString) : QString());
}

void CSettingsTabPage::FillPortList()
{
    std::vector<std::string> names;
    EnumSerialPorts(names);
    QStringList ports;
    for (const auto& n : names)
        ports << QString::fromStdString(n);
    // The list keeps its entries sorted, letter case ignored.
    std::stable_sort(ports.begin(), ports.end(), [](const QString& a, const QString& b) {
        // Names are compared as text, not by number: ttyS10 comes before ttyS2. The sort is
        // stable, so names that differ only in case keep the order in which they were found.
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    m_comPort->clear();
    m_comPort->addItems(ports);
}

void CSettingsTabPage::OnStart()
{
    // A refused field ends the start before anything is saved. Saving and the tray and autorun
    // settings come before the owner's start, so the work begins with the values on the page.
    if (!UpdateData(true))
        return;
    SaveSettings();
    if (!m_owner)
        return;
    m_owner->ApplyTrayAndAutorunSettings();
    m_owner->OnStart();
}

void CSettingsTabPage::OnStop()
{
    if (!m_owner)
        return;
    int minutes = 0;
    if (m_restartTimeout->currentIndex() >= 0) {
        const QVariant data = m_restartTimeout->currentData();
        if (data.isValid())
            minutes = data.toInt();
    }
    // The timer is given milliseconds: 15 minutes make 900000, and the longest entry, 60, makes
    // 3600000, well within an int. No selection leaves the minutes at 0, and no timer is set.
    if (minutes != 0)
        m_owner->SetRestartTimer(minutes * 60000);
    if (CCommonManager* manager = m_owner->GetRegistrationManager())
        manager->RequestStop(); // only an enabled, running manager moves to Stopping
}

void CSettingsTabPage::OnOptionChanged()
{
    // The whole page is read, not only the clicked box, so a number refused in another field keeps
    // the click from being saved.
    if (!UpdateData(true))
        return;
    SaveSettings();
    if (m_owner)
        m_owner->ApplyTrayAndAutorunSettings();
}

void CSettingsTabPage::OnBrowseFolder()
{
    // Only the field changes here; g_settings gets the folder with the next successful
    // UpdateData(true).
    const QString chosen = s_chooseFolder(this);
    if (!chosen.isEmpty())
        m_folder->setText(chosen);
}

void CSettingsTabPage::OnCheckLink()
{
    CComDevice device;
    CScannerProtocol protocol(&device);
    if (m_comPort->currentIndex() < 0)
        return;
    const std::string port = m_comPort->currentText().toStdString();
    long long timeout = 0;
    // Text that cannot be read as a number counts as 0, whereas a number outside 0 to
    // kPortTimeoutMax ends the check without a message.
    if (!ParseExchangeInt(m_comTimeout->text().toStdString(), &timeout))
        timeout = 0;
    if (timeout > kPortTimeoutMax || timeout < 0)
        return;
    const int speedIndex = m_comSpeed->currentIndex();
    if (speedIndex < 0)
        return;
    OpenComDeviceAtSpeedIndex(&device, port.c_str(), static_cast<BYTE>(speedIndex), static_cast<int>(timeout));
    const BYTE request = 0;
    BYTE reply[5] = {};
    // The model code is the last of the five reply bytes, reply[4], and is read only on resOk. Any
    // other result shows the not-found text.
    const int result = protocol.Transact(cmdIdentify, reply, sizeof reply, &request, 1);
    const QString text = result == resOk ? QString::fromStdString(GetDeviceModelName(reply[4], false))
                                         : LoadStringResource(kNotFoundString);
    m_linkStatus->setText(text);
    device.Close(LinkStatus::Closed, true);
}

void CSettingsTabPage::OnDeviceSearch()
{
    CDeviceSearchDlg dialog(this);
    if (dialog.exec() != IDOK)
        return;
    // The list is read again before the lookup, as the found port may have appeared since the page
    // was built. If it is still not listed, the speed is not set and the link is not checked.
    FillPortList();
    const QString wanted = QString::fromStdString(dialog.m_strPort);
    for (int i = 0; i < m_comPort->count(); ++i) {
        if (m_comPort->itemText(i).compare(wanted, Qt::CaseInsensitive) == 0) {
            m_comPort->setCurrentIndex(i);
            // A speed index below 0 becomes the first entry. Port and speed must both be selected
            // before OnCheckLink, which reads them from the controls.
            m_comSpeed->setCurrentIndex(std::max(0, dialog.m_nSpeedIndex));
            OnCheckLink();
            return;
        }
    }
}

void CSettingsTabPage::keyPressEvent(QKeyEvent* event)
{
    // Enter and Escape do nothing on the page, and never reach the window around it.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape:
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
