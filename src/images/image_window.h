#pragma once
// The infrared image window: a modeless, owned window without a title bar, shown
// maximised, whose picture control covers its whole client area. It owns the capture state,
// fetches and shows one picture per registration pass, runs the scanner link at 115200 baud
// while it lives, and remembers its normal size in the profile section "Tests".
//
// The classes come from a family of test windows: CTestDlg (a dialog with a title),
// CImageTestDlg (the picture window), CImageTestWithLightsDlg (adds nothing) and
// CCleannessDlg, the one the registration run creates.
#include <QDialog>
#include <QImage>
#include <string>

#include "images/image_capture.h"
#include "images/image_viewer.h"
#include "link/scanner_protocol.h"

class QCloseEvent;
class QHideEvent;
class QKeyEvent;
class QResizeEvent;
class QShowEvent;

class CTestDlg : public QDialog {
    Q_OBJECT
public:
    explicit CTestDlg(std::string title);
    ~CTestDlg() override;

    // Makes the window an owned, modeless window of owner (none: a window of its own) and
    // runs its initialisation. False when the window could not be made.
    bool Create(QWidget* owner = nullptr);

    // Base initialisation: the title as window text. The return value tells whether the
    // framework should set the focus.
    virtual bool OnInitDialog();

    std::string m_strTitle; // UTF-8
};

// The system command of Alt+F4 and of the window manager's close.
constexpr int SC_CLOSE = 0xF060;

class CImageTestDlg : public CTestDlg {
    Q_OBJECT
public:
    CImageTestDlg(CScannerProtocol* device, const std::string& title);
    ~CImageTestDlg() override;

    bool OnInitDialog() override;
    virtual void OnOK();
    virtual void OnCancel();

    // Hooks of the window family.
    virtual void OnTestStart() {}
    virtual void OnTestStop() {}
    // After each composed picture, with the parameter block as the scanner read it back.
    virtual void OnImage(const QImage& composed, CaptureParams* params);
    virtual void GetCaptureParams(CaptureParams* params);

    // Blanks the picture and resets the image interface with the signature check; success
    // makes the next picture a first frame. A scanner without the image interface throws
    // test_exception.
    bool ResetImage();
    // One pass of the picture display for the banknote described (texts may be empty; side
    // 'F' or 'B', orientation 'S' or 'R'). False only when reading the picture failed.
    bool AcquireImage(const std::string& denomination, const std::string& year, const std::string& number,
                      int side, int orientation);

    // save: writes the normal size to "Tests"; otherwise restores it (the current normal
    // size where a key is missing), centres the window on the screen and shows it maximised.
    void SaveOrRestoreSize(bool save);
    // In front of the other windows, as the same native window.
    void BringToFront();
    // The size the window has when neither maximised nor minimised.
    QSize NormalSize() const { return m_normalSize; }
    // Ends the window's test: link back to 9600 baud, size saved, window hidden.
    void FinishTest(int result);
    // Switches the link back to 9600 baud when this window switched it and the port is still
    // open: the run's wind-down calls it before it closes the port, so that the scanner is not
    // left at 115200 baud for the next connection or program. A failure is reported.
    void RestoreLinkSpeed();
    void StoreInitialSizes();
    // SC_CLOSE clears m_bAutoShow, then closes the window as WM_CLOSE would.
    void OnSysCommand(int id);

    CImageViewer& Viewer() { return m_viewer; }

    int m_nCaptureState = CaptureState::NeedsReset;
    CScannerProtocol* m_pDevice; // not owned
    bool m_bSizesKnown = false;
    int m_nInitialWidth = 0;
    int m_nInitialHeight = 0;
    int m_nClientWidth = 0;
    int m_nClientHeight = 0;
    CImageViewer m_viewer;
    int m_bVisible = 0;  // follows every show and hide but the one that ends the test
    int m_bAutoShow = 0; // whether the registration run may show the window again by itself

    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void EndWithResult(int result);
    // The window's client area is now cx x cy: the viewer grows by the change.
    void OnSize(int cx, int cy);
    void CenterWindow();
    void TakeNormalSize();

    bool m_bEnding = false; // the hide that ends the test is no show notification
    QSize m_normalSize;
    bool m_bSpeedChanged = false; // the link runs at 115200 baud by this window's doing
};

class CImageTestWithLightsDlg : public CImageTestDlg {
    Q_OBJECT
public:
    using CImageTestDlg::CImageTestDlg;
};

class CCleannessDlg : public CImageTestWithLightsDlg {
    Q_OBJECT
public:
    using CImageTestWithLightsDlg::CImageTestWithLightsDlg;

    void OnTestStop() override {}
    void GetCaptureParams(CaptureParams* params) override;

    // Set by the creator after construction; sent as parameter bytes 10 and 11.
    BYTE m_nParamByte10 = 0;
    BYTE m_nParamByte11 = 0;
};

// Grows the child by dx, dy, keeping its position in its parent.
void GrowWindow(QWidget* child, int dx, int dy);

// Speed indexes of the link while the window lives and after the user closes it.
constexpr BYTE kImageWindowSpeedIndex = 6; // 115200 baud
constexpr BYTE kNormalSpeedIndex = 2;      // 9600 baud

// The template's 271 x 260 dialog units at the dialog font's 6 x 13 pixel base units.
constexpr int kImageWindowTemplateWidth = 407;
constexpr int kImageWindowTemplateHeight = 423;

// The profile keys of the window's normal size.
inline constexpr const char* kTestsSection = "Tests";
inline constexpr const char* kImageWidthKey = "ImageTestDlgWidth";
inline constexpr const char* kImageHeightKey = "ImageTestDlgHeight";
