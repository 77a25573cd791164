#include "images/image_window.h"

#include <algorithm>

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QHideEvent>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QScreen>
#include <QShowEvent>

#include "core/exceptions.h"
#include "core/ini_file.h"
#include "core/message_box.h"
#include "core/waits.h"
#include "images/compositor.h"

namespace {

// The blank picture shown while the interface resets.
constexpr int kBlankWidth = 640;
constexpr int kBlankHeight = 480;

// The registration window's fixed capture parameters.
constexpr std::uint32_t kCleannessWord0 = 25;
constexpr std::uint16_t kCleannessWord4 = 1;

} // namespace

// ---------------------------------------------------------------- CTestDlg

CTestDlg::CTestDlg(std::string title) : QDialog(nullptr), m_strTitle(std::move(title)) {}

CTestDlg::~CTestDlg() = default;

bool CTestDlg::Create(QWidget* owner)
{
    // An owned window without a title bar; the system menu's close (Alt+F4) stays. It stays
    // on top from its creation: changing that later would re-create the native window.
    setParent(owner, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint | Qt::WindowStaysOnTopHint);
    setModal(false);
    OnInitDialog();
    return true;
}

bool CTestDlg::OnInitDialog()
{
    setWindowTitle(QString::fromStdString(m_strTitle));
    return true;
}

// ---------------------------------------------------------------- CImageTestDlg

CImageTestDlg::CImageTestDlg(CScannerProtocol* device, const std::string& title)
    : CTestDlg(title), m_pDevice(device), m_viewer(this)
{
    resize(kImageWindowTemplateWidth, kImageWindowTemplateHeight);
}

CImageTestDlg::~CImageTestDlg() = default;

bool CImageTestDlg::OnInitDialog()
{
    CTestDlg::OnInitDialog();
    StoreInitialSizes();
    m_viewer.setGeometry(0, 0, width(), height());
    m_viewer.raise();
    m_viewer.show();

    try {
        if (m_pDevice) {
            SetDeviceSpeed(m_pDevice, kImageWindowSpeedIndex);
            m_bSpeedChanged = true;
        }
        OnTestStart();
    } catch (...) {
        ReportCurrentException();
        EndWithResult(IDCANCEL);
    }
    // Shown maximised even when the speed change failed.
    SaveOrRestoreSize(false);
    return false;
}

void CImageTestDlg::StoreInitialSizes()
{
    m_normalSize = size();
    m_nInitialWidth = width();
    m_nInitialHeight = height();
    m_nClientWidth = width();
    m_nClientHeight = height();
    m_bSizesKnown = true;
    // The window cannot be dragged smaller than its template.
    setMinimumSize(m_nInitialWidth, m_nInitialHeight);
}

void CImageTestDlg::SaveOrRestoreSize(bool save)
{
    if (save) {
        WriteProfileInt(kTestsSection, kImageWidthKey, m_normalSize.width());
        WriteProfileInt(kTestsSection, kImageHeightKey, m_normalSize.height());
        return;
    }
    const int w = GetProfileInt(kTestsSection, kImageWidthKey, m_normalSize.width());
    const int h = GetProfileInt(kTestsSection, kImageHeightKey, m_normalSize.height());
    resize(w, h);
    m_normalSize = size();
    CenterWindow();
    // Maximised from its first mapping: a normal show before it would race the window
    // manager, whose maximised size could then pass for the normal one.
    showMaximized();
}

void CImageTestDlg::BringToFront()
{
    // The window stays on top since its creation; raising keeps the same native window.
    raise();
    activateWindow();
}

void CImageTestDlg::CenterWindow()
{
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    const QRect screenArea = s ? s->availableGeometry() : QRect();
    QRect area = screenArea;
    if (QWidget* owner = parentWidget(); owner && owner->isVisible())
        area = owner->frameGeometry();
    if (!area.isValid())
        return;
    QPoint topLeft = area.center() - QPoint(width() / 2, height() / 2);
    // Centred on a small or half-hidden owner the window could start off the screen.
    if (screenArea.isValid()) {
        topLeft.setX(std::max(screenArea.left(), std::min(topLeft.x(), screenArea.right() + 1 - width())));
        topLeft.setY(std::max(screenArea.top(), std::min(topLeft.y(), screenArea.bottom() + 1 - height())));
    }
    move(topLeft);
}

void CImageTestDlg::FinishTest(int result)
{
    bool failed = false;
    try {
        OnTestStop();
        if (m_pDevice) {
            SetDeviceSpeed(m_pDevice, kNormalSpeedIndex);
            m_bSpeedChanged = false;
        }
    } catch (...) {
        ReportCurrentException();
        failed = true;
    }
    SaveOrRestoreSize(true);
    EndWithResult(failed ? IDCANCEL : result);
}

void CImageTestDlg::RestoreLinkSpeed()
{
    if (!m_bSpeedChanged || !m_pDevice || !m_pDevice->GetDevice() || !m_pDevice->GetDevice()->IsOpen())
        return;
    m_bSpeedChanged = false;
    try {
        SetDeviceSpeed(m_pDevice, kNormalSpeedIndex);
    } catch (...) {
        ReportCurrentException();
    }
}

void CImageTestDlg::EndWithResult(int result)
{
    // Ending a modeless dialog only hides it; the flags are the handlers' business.
    setResult(result);
    m_bEnding = true;
    hide();
    m_bEnding = false;
}

void CImageTestDlg::OnOK()
{
    FinishTest(IDOK);
}

void CImageTestDlg::OnCancel()
{
    FinishTest(IDCANCEL);
    m_bVisible = 0;
    m_bAutoShow = 0;
}

void CImageTestDlg::OnSysCommand(int id)
{
    if (id == SC_CLOSE) {
        m_bAutoShow = 0;
        close();
    }
}

void CImageTestDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_F4 && (event->modifiers() & Qt::AltModifier)) {
        OnSysCommand(SC_CLOSE);
        return;
    }
    if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
        switch (event->key()) {
        case Qt::Key_Escape:
            OnCancel();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            OnOK();
            return;
        default:
            break;
        }
    }
    CTestDlg::keyPressEvent(event);
}

void CImageTestDlg::closeEvent(QCloseEvent* event)
{
    // WM_CLOSE, from the window manager or from SC_CLOSE.
    OnCancel();
    // Already hidden; refusing the close keeps it from counting as a closed main window.
    event->ignore();
}

void CImageTestDlg::resizeEvent(QResizeEvent* event)
{
    CTestDlg::resizeEvent(event);
    // The widget's own size: some platforms deliver a maximise with a stale event size.
    OnSize(width(), height());
    TakeNormalSize();
}

void CImageTestDlg::changeEvent(QEvent* event)
{
    CTestDlg::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        TakeNormalSize();
}

void CImageTestDlg::TakeNormalSize()
{
    // Only a shown window in the normal state has its normal size; whatever the window
    // manager does around a maximise leaves the one known before.
    if (isVisible() && windowState() == Qt::WindowNoState)
        m_normalSize = size();
}

void CImageTestDlg::OnSize(int cx, int cy)
{
    // Minimising leaves the stored size alone, so restoring applies the whole change.
    if (!m_bSizesKnown || isMinimized())
        return;
    GrowWindow(&m_viewer, cx - m_nClientWidth, cy - m_nClientHeight);
    update();
    m_nClientWidth = cx;
    m_nClientHeight = cy;
}

void CImageTestDlg::showEvent(QShowEvent* event)
{
    CTestDlg::showEvent(event);
    // Minimise and restore are the window system's; only real shows count.
    if (!event->spontaneous())
        m_bVisible = 1;
}

void CImageTestDlg::hideEvent(QHideEvent* event)
{
    CTestDlg::hideEvent(event);
    if (!event->spontaneous() && !m_bEnding)
        m_bVisible = 0;
}

void CImageTestDlg::OnImage(const QImage&, CaptureParams*) {}

void CImageTestDlg::GetCaptureParams(CaptureParams* params)
{
    *params = CaptureParams{};
}

bool CImageTestDlg::ResetImage()
{
    QImage black(kBlankWidth, kBlankHeight, QImage::Format_RGB32);
    black.fill(Qt::black);
    m_viewer.SetPicture(black);
    // The black picture is painted before the scanner is talked to.
    PumpPendingMessages();
    if (!ResetImageInterface(m_pDevice, true))
        return false;
    m_nCaptureState = CaptureState::FirstFrameNext;
    return true;
}

bool CImageTestDlg::AcquireImage(const std::string& denomination, const std::string& year,
                                 const std::string& number, int side, int orientation)
{
    bool firstFrame = false;
    switch (m_nCaptureState) {
    case CaptureState::NeedsReset:
        ResetImage();
        return true;
    case CaptureState::FirstFrameNext:
        m_nCaptureState = CaptureState::Running;
        firstFrame = true;
        break;
    default:
        break;
    }

    CaptureParams params;
    GetCaptureParams(&params);
    if (!StartImageCapture(m_pDevice, &params))
        return false;
    std::vector<BYTE> picture;
    if (!ReadCapturedPicture(m_pDevice, &picture))
        return false;

    QImage composed;
    // A picture that cannot be shown leaves the previous one on screen.
    if (!ComposeIrImage(&composed, picture.data(), picture.size(), denomination, year, number, side,
                        orientation, firstFrame))
        return true;
    OnImage(composed, &params);
    m_viewer.SetPicture(composed);
    PumpPendingMessages();
    return true;
}

// ---------------------------------------------------------------- CCleannessDlg

void CCleannessDlg::GetCaptureParams(CaptureParams* params)
{
    *params = CaptureParams{};
    for (int i = 0; i < 4; ++i)
        params->bytes[i] = static_cast<BYTE>(kCleannessWord0 >> (8 * i));
    params->bytes[4] = static_cast<BYTE>(kCleannessWord4 & 0xFF);
    params->bytes[5] = static_cast<BYTE>(kCleannessWord4 >> 8);
    params->bytes[10] = m_nParamByte10;
    params->bytes[11] = m_nParamByte11;
}

// ---------------------------------------------------------------- helpers

void GrowWindow(QWidget* child, int dx, int dy)
{
    child->setGeometry(QRect(child->pos(), child->size() + QSize(dx, dy)));
}
