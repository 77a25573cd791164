#pragma once
// The program object: one running instance per user, the layout of the program's files,
// the start and exit order around the main window.
#include <QString>
#include <memory>

class QApplication;
class QLocalServer;
class CTallywickDlg;

// Name of the single-instance server and the request a second start sends it.
inline constexpr const char* kInstanceMutexName = "STR_PEERWELLMUTEX";
inline constexpr const char* kShowMessage = "ONNMESSAGE";

class CTallywickApp {
public:
    CTallywickApp(int& argc, char** argv);
    ~CTallywickApp();
    CTallywickApp(const CTallywickApp&) = delete;
    CTallywickApp& operator=(const CTallywickApp&) = delete;

    // The whole start-up, the main window's run and the clean-up; the program's exit code.
    int InitInstance();

    // A second start: sends the show request to the running instance; true when one ran.
    static bool NotifyRunningInstance();

    QApplication* m_app = nullptr;
    QLocalServer* m_hMutex = nullptr; // the single-instance server; null once closed
    CTallywickDlg* m_pMainWnd = nullptr;

private:
    bool CreateInstanceServer();
    void CloseInstanceServer();
    std::unique_ptr<QApplication> m_ownedApp;
};

// Russian for Qt's own texts (qtbase translations) and the default locale, whatever LANG
// says; false when the translations are not installed.
bool InstallRussianQtTranslations();

// The compiled-in version: "1.1.6" for 1.1.6.0, "1.1.6.2" for 1.1.6.2; empty when unreadable.
bool GetFileVersionNumbers(unsigned* ms, unsigned* ls);
QString GetVersionString();
// The formatting rule alone, for any version text "a.b.c.d".
QString FormatVersionString(const QString& version);
