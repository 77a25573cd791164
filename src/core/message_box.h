#pragma once
// Every message box of the program goes through ShowMessageBox. The shell routes it to a
// real dialog; tests install a recorder that answers questions, so nothing ever blocks.
#include <functional>
#include <string>

// Buttons and icons, combined with |.
enum MessageBoxFlags : unsigned {
    MB_OK = 0x0,
    MB_OKCANCEL = 0x1,
    MB_YESNOCANCEL = 0x3,
    MB_YESNO = 0x4,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONWARNING = 0x30,
    MB_ICONINFORMATION = 0x40,
    MB_TYPEMASK = 0xF,
    MB_ICONMASK = 0xF0,
};

// Answers.
enum MessageBoxResult : int {
    IDOK = 1,
    IDCANCEL = 2,
    IDYES = 6,
    IDNO = 7,
};

struct MessageBoxRequest {
    std::string text;     // UTF-8
    std::string caption;  // UTF-8; empty means the application's name
    unsigned flags = MB_OK;
};

using MessageBoxHandler = std::function<int(const MessageBoxRequest&)>;

// Shows a message box and returns the button chosen. Without a handler installed the text
// goes to standard error and the answer is the first button (OK or Yes).
int ShowMessageBox(const std::string& text, unsigned flags = MB_OK, const std::string& caption = {});

// Installs the handler and returns the one it replaces.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// The caption used when a box names none: the application's name.
void SetApplicationName(const std::string& name);
const std::string& GetApplicationName();
