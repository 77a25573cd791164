// The equipment search and the registration page's hidden search button on a mocked USB
// device tree (umockdev): the ports come from the udev walk, each tty is a pty served by the
// scanner emulator, which answers only at its own link speed.
#include "support/mock_bed.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <memory>

#include "core/common_manager.h"
#include "core/ini_file.h"
#include "core/settings.h"
#include "link/device_models.h"
#include "pty_scanner_server.h"
#include "scanner_emulator.h"
#include "shell/device_search_dlg.h"
#include "shell/settings_tab_page.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

namespace {

// emu comes first because server is built on it and must be destroyed before it.
struct ServedScanner {
    emulator::ScannerEmulator emu;
    emulator::PtyScannerServer server{emu};
};

class DeviceSearchUdevTest : public testing::Test {
protected:
    void TearDown() override { scanners.clear(); } // servers stop before the testbed goes

    // Adds one mocked port with a scanner behind it and returns the scanner for further settings.
    // Call it before the dialog or page is made, so that the port is there when the list is
    // filled. The reference stays valid when more are added, since the vector holds pointers.
    ServedScanner& AddScanner(int minor, int speedIndex, std::uint32_t number)
    {
        const std::string tty = "ttyACM" + std::to_string(minor);
        // Minor 0 becomes USB port 1-1 with ttyACM0, minor 4 becomes 1-5 with ttyACM4.
        const MockPort port = bed.AddScannerPort("1-" + std::to_string(minor + 1), tty, minor);
        scanners.push_back(std::make_unique<ServedScanner>());
        ServedScanner& s = *scanners.back();
        // EXPECT and not ASSERT, because a fatal check cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(s.server.ServeMasterFd(bed.MasterFd(port.devnode), false));
        s.server.SetAnswerOnlyAtLinkSpeed(true);
        s.emu.SetSpeedIndex(speedIndex);
        s.emu.SetDeviceNumber(number);
        return s;
    }
    static QString Col(CDeviceSearchDlg& dlg, int row, int col) { return dlg.PortList()->topLevelItem(row)->text(col); }

    MessageRecorder recorder;
    MockBed bed;
    std::vector<std::unique_ptr<ServedScanner>> scanners;
};

TEST_F(DeviceSearchUdevTest, ScannerAt19200)
{
    AddScanner(0, 3, 765432);
    CDeviceSearchDlg dlg;
    dlg.show();
    ASSERT_EQ(dlg.PortList()->topLevelItemCount(), 1);
    EXPECT_EQ(Col(dlg, 0, 0), "/dev/ttyACM0");
    QTest::mouseClick(dlg.StartButton(), Qt::LeftButton);
    EXPECT_EQ(Col(dlg, 0, 1), "19200");
    // The model name followed by the device number set above, which shows that the answer came
    // from this scanner.
    EXPECT_EQ(Col(dlg, 0, 2), QString::fromStdString(GetDeviceModelName(157, false)) + QString::fromUtf8(" (№765432)"));
    dlg.PortList()->topLevelItem(0)->setSelected(true);
    QTest::keyClick(dlg.PortList(), Qt::Key_Return);
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(dlg.m_strPort, "/dev/ttyACM0");
    EXPECT_EQ(dlg.m_nSpeedIndex, 3);
    EXPECT_TRUE(recorder.Messages().empty());
}

TEST_F(DeviceSearchUdevTest, StopDuringTheThirdOfFiveRows)
{
    // The rows come in the order of the minors, ttyACM0 to ttyACM4, so scanners[2] is the third
    // row and the second row shows number 101.
    for (int i = 0; i < 5; ++i)
        AddScanner(i, 0, 100 + i);
    // Keeps the third row in its probe until the timer has pressed stop.
    scanners[2]->emu.SetSilent(true);
    CDeviceSearchDlg dlg;
    dlg.show();
    ASSERT_EQ(dlg.PortList()->topLevelItemCount(), 5);
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (Col(dlg, 2, 2) == QString::fromUtf8("Идёт поиск...")) {
            poll.stop();
            QTest::mouseClick(dlg.StopButton(), Qt::LeftButton);
        }
    });
    poll.start();
    QTest::mouseClick(dlg.StartButton(), Qt::LeftButton);
    EXPECT_EQ(Col(dlg, 1, 2), QString::fromStdString(GetDeviceModelName(157, false)) + QString::fromUtf8(" (№101)"));
    EXPECT_EQ(Col(dlg, 2, 2), QString::fromUtf8("Поиск остановлен"));
    // Rows after the stopped one were never probed and have no text.
    for (int i : {3, 4})
        EXPECT_TRUE(Col(dlg, i, 1).isEmpty() && Col(dlg, i, 2).isEmpty());
    EXPECT_TRUE(recorder.Messages().empty());
}

TEST_F(DeviceSearchUdevTest, OkDuringASearch)
{
    AddScanner(0, 3, 1);
    // The first row is found at once; this silent one holds the search open while the test
    // confirms.
    AddScanner(1, 0, 2).emu.SetSilent(true);
    CDeviceSearchDlg dlg;
    dlg.show();
    dlg.PortList()->topLevelItem(0)->setSelected(true);
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (Col(dlg, 1, 2) == QString::fromUtf8("Идёт поиск...")) { // the second row is being probed
            poll.stop();
            // The confirmation arrives in the middle of the search: it stops the second row's
            // probe, and the dialog closes once the search has ended.
            dlg.OnOK();
        }
    });
    poll.start();
    dlg.OnStartSearch();
    EXPECT_EQ(Col(dlg, 1, 2), QString::fromUtf8("Поиск остановлен"));
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(dlg.m_strPort, "/dev/ttyACM0");
    // The selected row was finished before the stop, so its speed index is still taken.
    EXPECT_EQ(dlg.m_nSpeedIndex, 3);
}

// The registration page's hidden "Поиск оборудования": the confirmed row goes into the port
// and speed lists, and the link check writes the model into the status field.
class PageOwner : public CSettingsTabPageOwner {
public:
    // The only call that gives the page something: a manager that lives in this object. The owner
    // must therefore outlive the page, and the test declares it first.
    CCommonManager* GetRegistrationManager() override { return &manager; }
    void OnStart() override {}
    void SetRestartTimer(int) override {}
    void ApplyTrayAndAutorunSettings() override {}
    CCommonManager manager;
};

TEST_F(DeviceSearchUdevTest, PageTakesTheConfirmedRowAndChecksTheLink)
{
    AddScanner(0, 3, 5);
    TempDir dir;
    // Points the settings file into the temporary directory, so the test does not touch a real
    // one.
    SetProfilePath((dir / "ledgerbox.ini").string());
    // The settings are global, so values left by an earlier test are cleared before the page reads
    // them.
    g_settings = CSettings();
    PageOwner owner;
    CSettingsTabPage page(&owner);
    auto* ports = qobject_cast<QComboBox*>(page.Control(IDC_COM_PORT));
    ASSERT_EQ(ports->count(), 1);
    bool drove = false;
    // OnDeviceSearch blocks in a modal dialog, so the steps that drive it are queued beforehand
    // and run in the dialog's own event loop.
    QTimer::singleShot(0, [&] {
        auto* dlg = qobject_cast<CDeviceSearchDlg*>(QApplication::activeModalWidget());
        ASSERT_NE(dlg, nullptr);
        dlg->OnStartSearch();
        dlg->PortList()->topLevelItem(0)->setSelected(true);
        // A fatal check inside the lambda leaves only the lambda. This flag tells the test whether
        // all the steps were reached.
        drove = true;
        dlg->OnOK();
    });
    // Returns after the dialog is closed and the link has been checked, so the controls below
    // already hold their new values.
    page.OnDeviceSearch();
    ASSERT_TRUE(drove);
    EXPECT_EQ(ports->currentText(), "/dev/ttyACM0");
    EXPECT_EQ(qobject_cast<QComboBox*>(page.Control(IDC_COM_SPEED))->currentIndex(), 3);
    EXPECT_EQ(qobject_cast<QLineEdit*>(page.Control(IDC_LINK_STATUS))->text(),
              QString::fromStdString(GetDeviceModelName(157, false)));
    // Saving copies the controls into g_settings and the page's fields, which is why the settings
    // are checked only after this call.
    ASSERT_TRUE(page.UpdateData(true));
    EXPECT_EQ(g_settings.COMPort, "/dev/ttyACM0");
    EXPECT_EQ(g_settings.COMPortSpeedIndex, 3);
    EXPECT_EQ(page.m_strLinkStatus.toStdString(), GetDeviceModelName(157, false));
}

} // namespace
