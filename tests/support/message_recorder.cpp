/*
 * Swaps in a handler that stores each request and answers at once, and puts the previous one back
 * at the end, so overlapping recorders must end in reverse order.
 */
#include "support/message_recorder.h"

MessageRecorder::MessageRecorder()
{
    m_previous = SetMessageBoxHandler([this](const MessageBoxRequest& r) {
        m_messages.push_back(r);
        const unsigned buttons = r.flags & MB_TYPEMASK;
        if (buttons == MB_OK)
            return int(IDOK);
        // An OK/Cancel box has no Yes, so that answer becomes OK.
        if (buttons == MB_OKCANCEL)
            return m_answer == IDYES ? int(IDOK) : m_answer;
        return m_answer;
    });
}

MessageRecorder::~MessageRecorder()
{
    SetMessageBoxHandler(m_previous);
}

std::vector<std::string> MessageRecorder::Texts() const
{
    std::vector<std::string> out;
    for (const auto& m : m_messages)
        out.push_back(m.text);
    return out;
}

void MessageRecorder::InstallDefault()
{
    static MessageRecorder* recorder = new MessageRecorder; // lives for the whole run
    (void)recorder;
}
