#include "shell_fixture.h"

#include "core/common_manager.h"
#include "core/ini_file.h"
#include "core/settings.h"
#include "images/pattern_archive.h"
#include "shell/tray.h"
#include "support/test_keys.h"

void EnterRunning(CCommonManager& manager)
{
    manager.SetState(Starting);
    manager.SetState(Running);
}

void ShellTest::SetUp()
{
    m_hadConfigHome = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    m_oldConfigHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString((m_dir / "config").string()));
    SetProfilePath(ProfilePath().string());
    g_settings = CSettings();
    g_settings.StartOnLaunch = 0;
    // A real registration run may start: its record files go here, and without a scanner
    // its passes come quickly.
    std::filesystem::create_directories(m_dir / "records");
    g_settings.Folder = (m_dir / "records").string();
    g_settings.QueryTimeout = 20;
    // Registration starts only with a signing key.
    ASSERT_TRUE(UseTestKeys());
    g_irPatterns.clear();
    OverrideTrayAvailability(-1);
}

void ShellTest::TearDown()
{
    DestroyTrayIcon();
    OverrideTrayAvailability(-1);
    g_irPatterns.clear();
    g_settings = CSettings();
    if (m_hadConfigHome)
        qputenv("XDG_CONFIG_HOME", m_oldConfigHome);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

void ShellTest::WriteProfile(const std::string& text)
{
    WriteFileBytes(ProfilePath(), text);
}
