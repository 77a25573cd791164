#include "shell/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>
#include <filesystem>
#include <system_error>

#include "core/settings.h"
#include "resources/string_table.h"

namespace {

constexpr int IDS_AUTORUN_NAME = 322;

QString ConfigHome()
{
    // XDG: a relative XDG_CONFIG_HOME is invalid and must be ignored.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return xdg;
    return QDir::homePath() + QStringLiteral("/.config");
}

// A desktop entry's Exec argument in double quotes: inside them ", `, $ and \ take a
// backslash; the entry's string escaping then doubles every backslash, and % is doubled
// because Exec gives it a meaning of its own.
QString QuotedExecArgument(const QString& path)
{
    QString quoted;
    for (const QChar c : path) {
        if (c == u'"' || c == u'`' || c == u'$')
            quoted += QStringLiteral("\\\\");
        else if (c == u'\\')
            quoted += QStringLiteral("\\\\\\");
        else if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    return u'"' + quoted + u'"';
}

} // namespace

std::string GetAutorunEntryPath()
{
    const QString path = ConfigHome() + QStringLiteral("/autostart/") + LoadStringResource(IDS_AUTORUN_NAME)
        + QStringLiteral(".desktop");
    return path.toStdString();
}

bool SetAutorun(bool enable)
{
    const std::filesystem::path entry(GetAutorunEntryPath());
    std::error_code ec;
    if (!enable) {
        std::filesystem::remove(entry, ec);
        return !ec && !std::filesystem::exists(entry, ec);
    }
    const QString exe = QCoreApplication::applicationFilePath();
    // A line break in the path would end the Exec line and start a key of its own.
    if (exe.isEmpty() || exe.contains(u'\n') || exe.contains(u'\r'))
        return false;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec)
        return false;
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=") + LoadStringResource(IDS_AUTORUN_NAME)
        + QStringLiteral("\nExec=") + QuotedExecArgument(exe)
        + QStringLiteral("\nX-GNOME-Autostart-enabled=true\n");
    QSaveFile file(QString::fromStdString(entry.string()));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text.toUtf8());
    return file.commit();
}

bool IsAutorunEnabled()
{
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(GetAutorunEntryPath()), ec);
}

bool ApplyAutorun()
{
    const bool wanted = g_settings.RunOnWindowsStart != 0;
    if (wanted == IsAutorunEnabled())
        return true;
    return SetAutorun(wanted);
}
