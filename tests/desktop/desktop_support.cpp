/*
 * Runs xprop and wmctrl and turns their printed text into values the desktop tests can compare.
 * WindowTitle and MotifHints both parse the line WindowProperty returns, and the tools that print
 * text go through Run. A tool that cannot start or finish gives empty text, which ends as an empty
 * string or list, so callers usually poll with WaitFor.
 */
#include "desktop_support.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

namespace {

QString Run(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(10000))
        return QString();
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString Hex(unsigned long id)
{
    // Id 4194311 becomes 0x400007.
    return QStringLiteral("0x%1").arg(id, 0, 16);
}

} // namespace

QString WindowProperty(unsigned long windowId, const char* property)
{
    const QString out = Run(QStringLiteral("xprop"), {QStringLiteral("-id"), Hex(windowId), QString::fromLatin1(property)});
    return out.contains(QStringLiteral("not found")) ? QString() : out.trimmed();
}

QString WindowTitle(unsigned long windowId)
{
    const QString line = WindowProperty(windowId, "_NET_WM_NAME");
    // Outermost quotes are taken, so quotes inside the title survive: "a \"b\"" comes out as a
    // "b".
    const qsizetype first = line.indexOf(u'"');
    const qsizetype last = line.lastIndexOf(u'"');
    if (first < 0 || last <= first)
        return QString();
    QString title = line.mid(first + 1, last - first - 1);
    return title.replace(QStringLiteral("\\\""), QStringLiteral("\""));
}

QList<unsigned long> MotifHints(unsigned long windowId)
{
    const QString line = WindowProperty(windowId, "_MOTIF_WM_HINTS");
    QList<unsigned long> numbers;
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0)
        return numbers;
    for (const QString& part : line.mid(eq + 1).split(u',')) {
        bool ok = false;
        // Base 0 reads the prefix, so both 0x3 and 3 give 3.
        const unsigned long n = part.trimmed().toULong(&ok, 0);
        if (ok)
            numbers << n;
    }
    return numbers;
}

QList<ManagedWindow> ManagedWindows(qint64 pid)
{
    QList<ManagedWindow> windows;
    // wmctrl -l -p: id, desktop, pid, host, title.
    const QString out = Run(QStringLiteral("wmctrl"), {QStringLiteral("-l"), QStringLiteral("-p")});
    for (const QString& line : out.split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(u' ', Qt::SkipEmptyParts);
        if (parts.size() < 4 || parts[2].toLongLong() != pid)
            continue;
        ManagedWindow w;
        w.id = parts[0].toULong(nullptr, 16);
        // The title follows the host name; titles keep their inner blanks.
        const qsizetype hostAt = line.indexOf(parts[3], line.indexOf(parts[2]) + parts[2].size());
        // Cut from the original line, because the split above loses runs of blanks; the 1 skips
        // the blank after the host name.
        w.title = parts.size() > 4 ? line.mid(hostAt + parts[3].size() + 1) : QString();
        windows << w;
    }
    return windows;
}

bool CloseThroughWindowManager(unsigned long windowId)
{
    QProcess process;
    process.start(QStringLiteral("wmctrl"), {QStringLiteral("-i"), QStringLiteral("-c"), Hex(windowId)});
    // True means the request was sent, not that the window has closed; callers wait for that
    // themselves.
    return process.waitForFinished(10000) && process.exitCode() == 0;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so it gets one test even with a time-out of 0.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}
