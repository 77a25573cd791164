// The equipment search over real ptys, each served by the scanner emulator that answers only
// at its own link speed. The port list comes from the ptys instead of the udev walk.
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "link/device_models.h"
#include "link/usb_ports.h"
#include "pty_scanner_server.h"
#include "resources/string_table.h"
#include "scanner_emulator.h"
#include "shell/device_search_dlg.h"
#include "support/message_recorder.h"

namespace {

// The emulator must be declared first: the server is built on it and, as members are destroyed in
// reverse order, is gone before it.
struct PtyScanner {
    emulator::ScannerEmulator emu;
    emulator::PtyScannerServer server{emu};
};

class DeviceSearchTest : public testing::Test {
protected:
    // Makes n ptys with scanners; the dialog lists them (sorted by name).
    void MakeScanners(int n)
    {
        for (int i = 0; i < n; ++i) {
            auto s = std::make_unique<PtyScanner>();
            std::string error;
            // A fatal check in a helper leaves the helper only. The test itself goes on with fewer
            // scanners, and its own row count check then stops it.
            ASSERT_TRUE(s->server.Open(&error)) << error;
            s->server.SetAnswerOnlyAtLinkSpeed(true);
            // The pair is held through a pointer, so it keeps its address while the vector grows.
            ports.push_back(s->server.SlavePath());
            scanners.push_back(std::move(s));
        }
        // Install this before the dialog is made, because the constructor already fills the list.
        // The hook copies ports at the time of each call, so a test can change the vector later
        // and refresh.
        CDeviceSearchDlg::s_enumPorts = [this](std::vector<std::string>& out) { out = ports; };
    }
    // The hook is static and holds a pointer to this fixture, so it must not outlive the test.
    void TearDown() override { CDeviceSearchDlg::s_enumPorts = EnumSerialPorts; }

    // The scanner behind the list's row i.
    emulator::ScannerEmulator& ScannerAtRow(CDeviceSearchDlg& dlg, int i)
    {
        // Goes by the port name, because the sorted rows need not be in the order in which the
        // ptys were opened. Rows without a scanner, such as a made-up port, must not be asked for.
        const std::string port = dlg.PortList()->topLevelItem(i)->text(0).toStdString();
        for (size_t k = 0; k < ports.size(); ++k)
            if (ports[k] == port)
                return scanners[k]->emu;
        ADD_FAILURE() << "no scanner for " << port;
        // The failure is already recorded; this only supplies the reference that the function has
        // to return, and needs at least one scanner.
        return scanners[0]->emu;
    }
    static QString Col(CDeviceSearchDlg& dlg, int row, int col)
    {
        return dlg.PortList()->topLevelItem(row)->text(col);
    }
    // Runs act once from inside the search's dispatches, while the first row is probed.
    static void WhileFirstRowIsProbed(CDeviceSearchDlg& dlg, QTimer& poll, std::function<void()> act)
    {
        // The search blocks its caller but dispatches events, so a timer can act in the middle of
        // it. The state text in column 2 tells when row 0 has its turn.
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&dlg, &poll, act] {
            if (Col(dlg, 0, 2) != QString::fromUtf8("Идёт поиск..."))
                return;
            // Stopped before act runs, so that events dispatched inside act cannot start it a
            // second time.
            poll.stop();
            act();
        });
        poll.start();
    }

    std::vector<std::unique_ptr<PtyScanner>> scanners;
    std::vector<std::string> ports;
    MessageRecorder recorder;
};

TEST_F(DeviceSearchTest, FindsTheSpeedModelAndNumber)
{
    MakeScanners(3);
    CDeviceSearchDlg dlg;
    dlg.show();
    ASSERT_EQ(dlg.PortList()->topLevelItemCount(), 3);
    EXPECT_TRUE(dlg.StartButton()->isEnabled());
    EXPECT_FALSE(dlg.StopButton()->isEnabled());
    // The scanners are set up after the dialog exists, since the row order is known only then, and
    // before the search starts.
    ScannerAtRow(dlg, 0).SetSpeedIndex(3); // 19200 baud
    ScannerAtRow(dlg, 0).SetDeviceNumber(123456);
    ScannerAtRow(dlg, 1).SetSpeedIndex(0);
    // This number is shown as a dash in the row.
    ScannerAtRow(dlg, 1).SetDeviceNumber(0xFFFFFFFF);
    ScannerAtRow(dlg, 2).SetSpeedIndex(1);
    // This scanner would answer, so empty columns later show that the row was skipped, not that
    // the probe failed.
    dlg.PortList()->topLevelItem(2)->setCheckState(0, Qt::Unchecked);

    // Returns when the search has ended, so the results can be checked right away.
    QTest::mouseClick(dlg.StartButton(), Qt::LeftButton);

    const QString model = QString::fromStdString(GetDeviceModelName(157, false));
    EXPECT_EQ(Col(dlg, 0, 1), "19200");
    EXPECT_EQ(Col(dlg, 0, 2), model + QString::fromUtf8(" (№123456)"));
    EXPECT_EQ(CDeviceSearchDlg::RowSpeedIndex(dlg.PortList()->topLevelItem(0)), 3);
    EXPECT_EQ(Col(dlg, 1, 1), "2400");
    EXPECT_EQ(Col(dlg, 1, 2), model + QString::fromUtf8(" (№-)"));
    // The unticked row keeps empty columns.
    EXPECT_TRUE(Col(dlg, 2, 1).isEmpty());
    EXPECT_TRUE(Col(dlg, 2, 2).isEmpty());
    EXPECT_EQ(CDeviceSearchDlg::RowSpeedIndex(dlg.PortList()->topLevelItem(2)), -1);
    EXPECT_TRUE(dlg.StartButton()->isEnabled());
    EXPECT_FALSE(dlg.StopButton()->isEnabled());

    dlg.PortList()->topLevelItem(0)->setSelected(true);
    // Return in the list confirms the selected row and copies its port and speed index into the
    // dialog's members.
    QTest::keyClick(dlg.PortList(), Qt::Key_Return);
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(dlg.m_nSpeedIndex, 3);
    EXPECT_EQ(dlg.m_strPort, dlg.PortList()->topLevelItem(0)->text(0).toStdString());
    EXPECT_TRUE(recorder.Messages().empty());
}

TEST_F(DeviceSearchTest, SilentPortAndDeviceErrorRows)
{
    MakeScanners(2);
    // A port that cannot be opened (it sorts after the ptys' /dev/pts names).
    ports.push_back("/dev/ttyLedgerboxMissing0");
    CDeviceSearchDlg dlg;
    dlg.show();
    ASSERT_EQ(dlg.PortList()->topLevelItemCount(), 3);
    ASSERT_EQ(Col(dlg, 2, 0), "/dev/ttyLedgerboxMissing0");
    // A silent row is tried at each speed in turn and keeps the last one, 115200, in its column.
    // The port that cannot be opened ends up looking the same.
    ScannerAtRow(dlg, 0).SetSilent(true);
    ScannerAtRow(dlg, 1).SetSpeedIndex(2);
    // An error answer still proves that the link works at this speed, so the search of the row
    // ends at 9600 with the error text. The row counts as not found all the same, and its speed
    // index stays -1.
    ScannerAtRow(dlg, 1).SetCommandStatus(emulator::kCmdIdentify, emulator::kStatusBadParameters);
    dlg.OnStartSearch();
    EXPECT_EQ(Col(dlg, 0, 1), "115200");
    EXPECT_EQ(Col(dlg, 0, 2), QString::fromUtf8("Не найдено"));
    EXPECT_EQ(Col(dlg, 1, 1), "9600"); // the rate at which the error came
    EXPECT_EQ(Col(dlg, 1, 2), QString::fromUtf8("(4) Некорректные параметры в команде"));
    EXPECT_EQ(CDeviceSearchDlg::RowSpeedIndex(dlg.PortList()->topLevelItem(1)), -1);
    EXPECT_EQ(Col(dlg, 2, 1), "115200");
    EXPECT_EQ(Col(dlg, 2, 2), QString::fromUtf8("Не найдено"));
    EXPECT_EQ(CDeviceSearchDlg::RowSpeedIndex(dlg.PortList()->topLevelItem(2)), -1);
    EXPECT_TRUE(recorder.Messages().empty());

    // A row never found, confirmed: IDOK with speed index -1.
    dlg.PortList()->topLevelItem(0)->setSelected(true);
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), IDOK);
    EXPECT_EQ(dlg.m_nSpeedIndex, -1);
}

TEST_F(DeviceSearchTest, StopDuringTheThirdOfFiveRows)
{
    MakeScanners(5);
    CDeviceSearchDlg dlg;
    dlg.show();
    for (int i = 0; i < 5; ++i)
        ScannerAtRow(dlg, i).SetSpeedIndex(0);
    // Silence makes the probe of this row last long enough for the timer to see it. The two rows
    // before it answer at their speed, index 0.
    ScannerAtRow(dlg, 2).SetSilent(true);
    QTimer poll;
    poll.setInterval(10);
    // WhileFirstRowIsProbed watches row 0 only, so this test needs a timer of its own.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (Col(dlg, 2, 2) == QString::fromUtf8("Идёт поиск...")) { // the third row is being probed
            poll.stop();
            QTest::mouseClick(dlg.StopButton(), Qt::LeftButton);
        }
    });
    poll.start();
    QTest::mouseClick(dlg.StartButton(), Qt::LeftButton);
    EXPECT_FALSE(Col(dlg, 0, 2).isEmpty());
    EXPECT_EQ(CDeviceSearchDlg::RowSpeedIndex(dlg.PortList()->topLevelItem(1)), 0);
    EXPECT_EQ(Col(dlg, 2, 2), QString::fromUtf8("Поиск остановлен"));
    // The search never got to these rows, so they stay empty and do not get the text for a stopped
    // search.
    for (int i : {3, 4}) {
        EXPECT_TRUE(Col(dlg, i, 1).isEmpty());
        EXPECT_TRUE(Col(dlg, i, 2).isEmpty());
    }
    EXPECT_TRUE(recorder.Messages().empty());
    EXPECT_TRUE(dlg.isVisible()); // a plain stop does not end the dialog
    EXPECT_TRUE(dlg.StartButton()->isEnabled());
}

TEST_F(DeviceSearchTest, ConfirmOrCancelDuringASearchWaitsForItsEnd)
{
    struct Case {
        bool select;
        bool cancel;
        int result;
    };
    // Return with a selected row confirms, Return without one cancels, and Escape cancels even
    // though a row is selected.
    const Case cases[] = {{true, false, IDOK}, {false, false, IDCANCEL}, {true, true, IDCANCEL}};
    MakeScanners(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        CDeviceSearchDlg dlg;
        dlg.show();
        ScannerAtRow(dlg, 0).SetSilent(true);
        if (c.select)
            dlg.PortList()->topLevelItem(0)->setSelected(true);
        bool stillOpen = false;
        // Declared after dlg, so it is destroyed first and cannot fire into a dialog that is gone.
        QTimer poll;
        WhileFirstRowIsProbed(dlg, poll, [&] {
            QTest::keyClick(dlg.PortList(), c.cancel ? Qt::Key_Escape : Qt::Key_Return);
            // Read right after the key: the dialog must still be open and searching, because
            // closing is put off until the search has unwound.
            stillOpen = dlg.isVisible() && dlg.m_bSearching;
        });
        dlg.OnStartSearch();
        EXPECT_TRUE(stillOpen);
        EXPECT_EQ(Col(dlg, 0, 2), QString::fromUtf8("Поиск остановлен"));
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), c.result);
        // The port is filled in on confirmation only; both ways of cancelling leave it empty.
        EXPECT_EQ(dlg.m_strPort.empty(), c.result != IDOK);
    }
    EXPECT_TRUE(recorder.Messages().empty());
}

TEST_F(DeviceSearchTest, RefreshFollowsThePorts)
{
    MakeScanners(3);
    CDeviceSearchDlg dlg;
    ASSERT_EQ(dlg.PortList()->topLevelItemCount(), 3);
    QTreeWidgetItem* kept = dlg.PortList()->topLevelItem(0);
    const std::string keptPort = kept->text(0).toStdString();
    kept->setCheckState(0, Qt::Unchecked);
    // A mark to tell whether the refresh keeps the row's contents or builds the row anew.
    kept->setText(2, "x");
    // One port goes away.
    std::erase_if(ports, [&](const std::string& p) { return p != keptPort; });
    ports.push_back("/dev/ttyNEW0");
    // Called directly, so the test does not wait for the dialog's own timer.
    dlg.OnTimer();
    ASSERT_EQ(dlg.PortList()->topLevelItemCount(), 2);
    // Looked up by port name and not through the old pointer, as only the row's contents are
    // expected to survive.
    QTreeWidgetItem* row = dlg.FindRow(keptPort);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->checkState(0), Qt::Unchecked);
    EXPECT_EQ(row->text(2), "x");
    QTreeWidgetItem* added = dlg.FindRow("/dev/ttyNEW0");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->checkState(0), Qt::Checked);
    EXPECT_EQ(CDeviceSearchDlg::RowSpeedIndex(added), -1);
}

TEST_F(DeviceSearchTest, NoPortsEndsAtOnce)
{
    CDeviceSearchDlg::s_enumPorts = [](std::vector<std::string>& out) { out.clear(); };
    CDeviceSearchDlg dlg;
    dlg.show();
    EXPECT_EQ(dlg.PortList()->topLevelItemCount(), 0);
    // With no rows there is nothing to probe: the call returns and leaves the searching flag off.
    dlg.OnStartSearch();
    EXPECT_FALSE(dlg.m_bSearching);
    dlg.OnOK(); // nothing selected
    EXPECT_EQ(dlg.result(), IDCANCEL);
}

// The start button that is disabled under the user's focus hands it to "Прервать", so that
// Enter during the search stops it and the dialog stays open with the rows found so far.
TEST_F(DeviceSearchTest, EnterDuringASearchPressesStop)
{
    MakeScanners(2);
    CDeviceSearchDlg dlg;
    dlg.show();
    dlg.activateWindow();
    // QApplication::focusWidget() gives null while no window of the application is active, so the
    // checks on focus need this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    ScannerAtRow(dlg, 0).SetSilent(true);
    QWidget* focusDuringSearch = nullptr;
    QTimer poll;
    WhileFirstRowIsProbed(dlg, poll, [&] {
        focusDuringSearch = QApplication::focusWidget();
        // The key goes to whatever has the focus, as a real key press would. Sent to the stop
        // button directly, it would not show that the focus has moved there.
        QTest::keyClick(focusDuringSearch, Qt::Key_Return);
    });
    QTest::mouseClick(dlg.StartButton(), Qt::LeftButton); // returns when the search has ended
    EXPECT_EQ(focusDuringSearch, dlg.StopButton());
    EXPECT_EQ(Col(dlg, 0, 2), QString::fromUtf8("Поиск остановлен"));
    EXPECT_TRUE(Col(dlg, 1, 2).isEmpty());
    EXPECT_TRUE(dlg.isVisible());
    // The stop has left no postponed confirm or cancel behind, which is why the dialog stays open.
    EXPECT_EQ(dlg.m_pfnDeferred, nullptr);
    // The focus goes back to the start button once it is enabled again.
    EXPECT_EQ(QApplication::focusWidget(), dlg.StartButton());
    EXPECT_TRUE(recorder.Messages().empty());
}

} // namespace
