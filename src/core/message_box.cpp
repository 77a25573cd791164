/*
 * Sends each message box through one replaceable handler, falling back to standard error when none
 * is installed.
 */
#include "core/message_box.h"

#include <cstdio>

namespace {
MessageBoxHandler g_handler;
std::string g_appName = "Леджербокс";
} // namespace

int ShowMessageBox(const std::string& text, unsigned flags, const std::string& caption)
{
    MessageBoxRequest req{text, caption.empty() ? g_appName : caption, flags};
    if (g_handler)
        return g_handler(req);
    std::fprintf(stderr, "%s: %s\n", req.caption.c_str(), req.text.c_str());
    const unsigned buttons = flags & MB_TYPEMASK;
    // MB_YESNO | MB_ICONERROR is 0x14; the mask leaves 0x4, so the answer is IDYES.
    return (buttons == MB_YESNO || buttons == MB_YESNOCANCEL) ? IDYES : IDOK;
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler)
{
    // After the swap the parameter holds the previous handler, which the caller can reinstall
    // later.
    std::swap(g_handler, handler);
    return handler;
}

void SetApplicationName(const std::string& name)
{
    g_appName = name;
}

const std::string& GetApplicationName()
{
    return g_appName;
}
