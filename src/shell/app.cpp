#include "shell/app.h"

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QStringList>
#include <QTranslator>

#include "core/app_paths.h"
#include "core/ini_file.h"
#include "core/message_box.h"
#include "images/pattern_archive.h"
#include "records/black_list.h"
#include "records/record_keys.h"
#include "shell/black_list_box.h"
#include "shell/debug_trace.h"
#include "shell/main_window.h"
#include "shell/message_box_qt.h"
#include "shell/signal_exit.h"

#ifndef LEDGERBOX_VERSION
#error "LEDGERBOX_VERSION must name the program's version"
#endif

namespace {

constexpr const char* kNoProgramFolder = "Ошибка определения каталога программы";
constexpr int kConnectTimeoutMs = 1000;

// The single-instance server lives in the user's runtime folder, readable by the user only.
QString InstanceServerPath()
{
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return QDir(dir).filePath(QString::fromLatin1(kInstanceMutexName));
}

} // namespace

QString FormatVersionString(const QString& version)
{
    const QStringList parts = version.split(u'.');
    if (parts.size() != 4)
        return QString();
    unsigned numbers[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        numbers[i] = parts[i].toUInt(&ok);
        if (!ok || numbers[i] > 0xFFFF)
            return QString();
    }
    QString text = QStringLiteral("%1.%2.%3").arg(numbers[0]).arg(numbers[1]).arg(numbers[2]);
    if (numbers[3] != 0)
        text += QStringLiteral(".%1").arg(numbers[3]);
    return text;
}

bool GetFileVersionNumbers(unsigned* ms, unsigned* ls)
{
    const QString text = FormatVersionString(QStringLiteral(LEDGERBOX_VERSION));
    if (text.isEmpty())
        return false;
    const QStringList parts = QString::fromLatin1(LEDGERBOX_VERSION).split(u'.');
    *ms = (parts[0].toUInt() << 16) | parts[1].toUInt();
    *ls = (parts[2].toUInt() << 16) | parts[3].toUInt();
    return true;
}

QString GetVersionString()
{
    return FormatVersionString(QStringLiteral(LEDGERBOX_VERSION));
}

CTallywickApp::CTallywickApp(int& argc, char** argv)
{
    if (!QApplication::instance()) {
        m_ownedApp = std::make_unique<QApplication>(argc, argv);
        // No display name: Qt would append it to every window title and message-box caption.
        m_ownedApp->setApplicationName(QStringLiteral("ledgerbox"));
    }
    m_app = qobject_cast<QApplication*>(QApplication::instance());
    InstallRussianQtTranslations();
}

bool InstallRussianQtTranslations()
{
    // The program's own texts are Russian whatever the session's language: Qt's dialogs,
    // menus and calendars follow them.
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    QLocale::setDefault(russian);
    static QTranslator* translator = nullptr;
    if (translator)
        return true;
    auto* candidate = new QTranslator(QCoreApplication::instance());
    if (!candidate->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"),
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete candidate;
        DebugTrace(QStringLiteral("Qt's Russian translations not found"));
        return false;
    }
    QCoreApplication::installTranslator(candidate);
    translator = candidate;
    return true;
}

CTallywickApp::~CTallywickApp()
{
    CloseInstanceServer();
}

bool CTallywickApp::NotifyRunningInstance()
{
    QLocalSocket socket;
    socket.connectToServer(InstanceServerPath());
    if (!socket.waitForConnected(kConnectTimeoutMs))
        return false;
    socket.write(kShowMessage);
    socket.write("\n");
    socket.waitForBytesWritten(kConnectTimeoutMs);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(kConnectTimeoutMs);
    return true;
}

bool CTallywickApp::CreateInstanceServer()
{
    auto* server = new QLocalServer();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    const QString path = InstanceServerPath();
    if (!server->listen(path)) {
        // Nobody answered on it a moment ago: the socket file is left from a program that
        // did not end cleanly.
        QLocalServer::removeServer(path);
        if (!server->listen(path)) {
            delete server;
            return false;
        }
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
        while (QLocalSocket* socket = server->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                const QByteArray request = socket->readAll();
                if (request.contains(kShowMessage) && m_pMainWnd)
                    m_pMainWnd->OnShowMessage();
            });
        }
    });
    m_hMutex = server;
    return true;
}

void CTallywickApp::CloseInstanceServer()
{
    if (!m_hMutex)
        return;
    m_hMutex->close();
    delete m_hMutex;
    m_hMutex = nullptr;
}

int CTallywickApp::InitInstance()
{
    if (!IsTestMode())
        InstallQtMessageBoxHandler();

    {
        // Starts at the same moment take turns at the check, so only one of them becomes the
        // running instance; the lock is held only for the check.
        QLockFile startLock(InstanceServerPath() + QStringLiteral(".lock"));
        startLock.lock();
        // A second start asks the running one to show its window and ends without one.
        if (NotifyRunningInstance()) {
            DebugTrace(QStringLiteral("another instance runs; asked it to show itself"));
            return 0;
        }
        // Without the server the program still runs, only without the single-instance check.
        CreateInstanceServer();
    }

    const QString exe = QCoreApplication::applicationFilePath();
    if (exe.isEmpty()) {
        ShowMessageBox(kNoProgramFolder, MB_ICONERROR);
        return 0;
    }
    // Portable beside its profile (a build tree), else the user's and the system's folders.
    SetAppPaths(MakeAppPaths(exe.toStdString()));
    const AppPaths& paths = GetAppPaths();
    if (paths.layout == FileLayout::Installed)
        QDir().mkpath(QString::fromStdString(paths.profile.parent_path().string())); // a failure shows at the first save
    SetProfilePath(paths.profile.string());
    DebugTrace(QStringLiteral("profile %1").arg(QString::fromStdString(paths.profile.string())));

    {
        // Logout and Ctrl+C take the same way out as the tray's "Выход", from the start on:
        // the profile's load may already hold a message box open.
        CTallywickDlg* running = nullptr;
        bool exitRequested = false;
        CSignalExit signalExit([&running, &exitRequested](int signal) {
            DebugTrace(QStringLiteral("signal %1: exit requested").arg(signal));
            exitRequested = true;
            if (running) {
                running->OnSignalExit();
            } else {
                SilenceMessageBoxes();
                AnswerOpenMessageBoxes();
            }
        });
        CTallywickDlg dlg;
        m_pMainWnd = &dlg;
        // Missing or bad files leave their tables empty; the program goes on.
        LoadIrPatterns();
        LoadBlackList(FindConfigFile(kBlackListFileName).parent_path());
        // A missing key is told where it is needed, by Start and by the archive search; keys of
        // two different pairs, here.
        LoadRecordKeys();
        if (exitRequested) {
            dlg.PrepareExit(true);
        } else {
            running = &dlg;
            DebugTrace(QStringLiteral("main window runs"));
            dlg.DoModal();
        }
        DebugTrace(QStringLiteral("main window closed"));
        CloseInstanceServer();
        CloseBlackListWarning();
        g_irPatterns.clear();
        m_pMainWnd = nullptr;
    }
    return 0;
}
