// The banknote display of the registration run: the black-list warning while the scanner's
// scan result is 3, and with ShowVideo the infrared image window, created when first needed,
// shown while the result is 3 and hidden otherwise.
#include <QWidget>

#include "core/settings.h"
#include "images/image_capture.h"
#include "images/image_window.h"
#include "link/scanner_protocol.h"
#include "records/banknote_record.h"
#include "resources/string_table.h"
#include "shell/black_list_box.h"
#include "shell/wt_manager.h"

namespace {

// "Инфракрасное изображение со сканера Kiv %s"
constexpr int IDS_IMAGE_WINDOW_TITLE = 54;
constexpr BYTE kScanResultBanknote = 3;

std::string ImageWindowTitle(const std::string& model)
{
    std::string title = LoadStringUtf8(IDS_IMAGE_WINDOW_TITLE);
    if (const std::size_t at = title.find("%s"); at != std::string::npos)
        title.replace(at, 2, model);
    return title;
}

// Takes a shown window down between banknotes: the interface reset (a successful one makes
// the next acquisition start afresh), the size saved, and the run may show it again.
void TakeDown(CCleannessDlg* window, bool hide)
{
    if (ResetImageInterface(window->m_pDevice, false))
        window->m_nCaptureState = CaptureState::NeedsReset;
    window->SaveOrRestoreSize(true);
    if (hide)
        window->hide();
    window->m_bAutoShow = 1;
}

} // namespace

void CWTManager::HideImageWindow()
{
    if (!m_pImageWindow)
        return;
    m_pImageWindow->SaveOrRestoreSize(true);
    m_pImageWindow->hide();
    m_pImageWindow->m_bAutoShow = 1;
}

DisplayOutcome CWTManager::DisplayBanknote(BYTE scanResult, const CBanknoteRecord& record)
{
    if (!g_settings.ShowVideo) {
        if (scanResult == kScanResultBanknote)
            ShowBlackListWarning(record.GetDenomination(), record.GetNumber(), false);
        else
            ShowBlackListWarning("", "", true);
        return DisplayOutcome::Pause;
    }

    if (scanResult != kScanResultBanknote) {
        if (m_pImageWindow) {
            if (m_pImageWindow->m_bVisible)
                TakeDown(m_pImageWindow, true);
            else if (!m_pImageWindow->m_bAutoShow)
                TakeDown(m_pImageWindow, false); // closed by the user: nothing to hide
        }
        ShowBlackListWarning("", "", true);
        return DisplayOutcome::Pause;
    }

    if (!m_pImageWindow) {
        m_pImageWindow = new CCleannessDlg(m_pProtocol, ImageWindowTitle(m_strModel));
        const BYTE* info = m_pProtocol->Identify();
        m_pImageWindow->m_nParamByte10 = info[2];
        m_pImageWindow->m_nParamByte11 = info[3];
        // The main window owns it; the wind-down destroys it even when creation failed.
        if (!m_pImageWindow->Create(dynamic_cast<QWidget*>(Owner())))
            return DisplayOutcome::Leave;
    }

    if (!m_pImageWindow->m_bVisible) {
        if (m_pImageWindow->m_bAutoShow) {
            m_pImageWindow->show();
            m_pImageWindow->ResetImage();
        }
        // Closed by the user and not back yet: no warning and no picture in this pass, so
        // it pauses as any pass without a picture does.
        if (!m_pImageWindow->m_bVisible)
            return DisplayOutcome::Pause;
    }

    // While a warning box is up it stays in front of the picture.
    if (!ShowBlackListWarning(record.GetDenomination(), record.GetNumber(), false))
        m_pImageWindow->BringToFront();

    // Only a captured picture stands in for the pause; a pass that merely resets the interface
    // comes round no sooner than any other.
    const bool capturing = m_pImageWindow->m_nCaptureState != CaptureState::NeedsReset;
    if (!m_pImageWindow->AcquireImage(record.GetDenomination(), record.GetYear(), record.GetNumber(),
                                      record.m_nSide, record.m_nOrientation))
        return DisplayOutcome::Leave;
    return capturing ? DisplayOutcome::NoPause : DisplayOutcome::Pause;
}

void CWTManager::DestroyImageWindow()
{
    if (!m_pImageWindow)
        return;
    if (m_pImageWindow->m_bVisible) {
        m_pImageWindow->SaveOrRestoreSize(true);
        m_pImageWindow->hide();
    }
    // Deleting is no closing by the user: the wind-down has switched the link back already,
    // before it closed the port.
    delete m_pImageWindow;
    m_pImageWindow = nullptr;
}
