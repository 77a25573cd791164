#pragma once
// Records every message box the program shows and answers it without blocking.
#include <string>
#include <vector>

#include "core/message_box.h"

class MessageRecorder {
public:
    // Installs itself as the message-box handler for its lifetime.
    MessageRecorder();
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    // The answer to questions (Yes/No, OK/Cancel); plain boxes are answered with OK.
    void SetAnswer(int answer) { m_answer = answer; }
    const std::vector<MessageBoxRequest>& Messages() const { return m_messages; }
    std::vector<std::string> Texts() const;
    void Clear() { m_messages.clear(); }

    // A process-wide recorder, so that no test blocks on a dialog even without its own.
    static void InstallDefault();

private:
    std::vector<MessageBoxRequest> m_messages;
    int m_answer = IDYES;
    MessageBoxHandler m_previous;
};
