#pragma once
// Data exchange between a page's controls and the fields they show, in both directions.
//
// A page's DoDataExchange calls these helpers in its own order. Showing (save == false) puts
// every field into its control. Saving (save == true) reads the controls back and validates
// them; the first failure shows its message, moves the focus to the offending control and
// makes every later helper of the same exchange do nothing, so the fields after it keep
// their values. A quiet exchange (the exit a signal asks for, with nobody to answer a box)
// shows nothing and moves no focus: a failing field keeps its value and the others go on.
#include <string>

class QAbstractButton;
class QComboBox;
class QLineEdit;
class QWidget;

class CDataExchange {
public:
    explicit CDataExchange(bool saveAndValidate, bool quiet = false)
        : m_bSaveAndValidate(saveAndValidate), m_bQuiet(quiet) {}

    bool Saving() const { return m_bSaveAndValidate; }
    bool Failed() const { return m_bFailed; }
    // Whether the helpers still to come do nothing.
    bool Stopped() const { return m_bFailed && !m_bQuiet; }
    // Ends the exchange as failed: unless quiet, the message (if any) is shown and the focus
    // goes to `control`.
    void Fail(QWidget* control, const std::string& message = {});

private:
    bool m_bSaveAndValidate;
    bool m_bQuiet;
    bool m_bFailed = false;
};

// The two texts of a failed integer check.
std::string IntegerParseMessage();                  // "Введите целое число."
std::string IntegerRangeMessage(int min, int max);  // "Введите целое число от min до max."

// Check box <-> check state 0 or 1. When showing, a value outside 0 to 2 becomes 0.
void DDX_Check(CDataExchange& dx, QAbstractButton* box, int& value);
// Edit <-> text (UTF-8).
void DDX_Text(CDataExchange& dx, QLineEdit* edit, std::string& value);
// Edit <-> integer in min..max. Saving reads a decimal number (blanks around it allowed);
// a text that is no number shows IntegerParseMessage, a number outside the range
// IntegerRangeMessage. The field changes only when the text passes both checks.
void DDX_TextInt(CDataExchange& dx, QLineEdit* edit, int& value, int min, int max);
// Drop-down list <-> text of the selected entry (empty without a selection). Showing
// selects the first entry that begins with the text (letter case ignored); when none does,
// the selection stays as it was.
void DDX_CBString(CDataExchange& dx, QComboBox* list, std::string& value);
// Drop-down list <-> index of the selected entry (-1 without a selection). Showing an index
// that matches no entry leaves the list without a selection.
void DDX_CBIndex(CDataExchange& dx, QComboBox* list, int& value);

// The number a saving exchange reads from an integer edit: false when the text is no
// decimal number; a number beyond the int range reads as that range's end.
bool ParseExchangeInt(const std::string& text, long long* value);
