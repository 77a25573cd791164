#pragma once
// A clean program state for each shell test: a fresh profile, default settings, a private
// autostart folder, no patterns, and the desktop's own answer on the tray.
#include <QByteArray>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "shell/main_window.h"
#include "support/message_recorder.h"
#include "support/temp_dir.h"

class CCommonManager;

// Moves a manager to Running as a run's start step does, without running anything.
void EnterRunning(CCommonManager& manager);

// The main window, by default without registration runs: the settings record forces
// StartOnLaunch on whenever it loads, so every window posts a Start, and a real run would
// keep looking for a scanner. Tests of starting allow runs.
class TestDlg : public CTallywickDlg {
public:
    explicit TestDlg(bool allowRuns = false) : m_allowRuns(allowRuns) {}
    void OnStart() override
    {
        if (m_allowRuns)
            CTallywickDlg::OnStart();
    }

private:
    bool m_allowRuns;
};

class ShellTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path ProfilePath() const { return m_dir / "ledgerbox.ini"; }
    std::filesystem::path AutostartEntry() const { return m_dir / "config" / "autostart" / "Ledgerbox.desktop"; }
    void WriteProfile(const std::string& text);

    TempDir m_dir;
    MessageRecorder m_messages;

private:
    QByteArray m_oldConfigHome;
    bool m_hadConfigHome = false;
};
