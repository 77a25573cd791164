#pragma once
// The black-list warning box: one window in the middle of the screen, in front of all
// others, naming the series letters of the black-list line that the banknote under the
// scanner matches. The registration run drives it through ShowBlackListWarning alone; the
// user can neither close, move nor operate it.
#include <QDialog>
#include <QFont>
#include <string>

#include "records/black_list.h"

class QLabel;

// String id of the warning text (one "%s" for the series letters).
constexpr int IDS_BLACK_LIST_WARNING = 550;

class CBlackListMsgBox : public QDialog {
    Q_OBJECT
public:
    // The box's window, with no parent: it must not follow the main window into the tray.
    CBlackListMsgBox();
    ~CBlackListMsgBox() override;

    // Sets the message font (bold 22-pixel Arial-like) and fills the message.
    void OnInitDialog();
    // Shows string 550 with the series letters of m_entry.
    void UpdateMessage();

    QFont m_font;
    BlackListEntry m_entry;          // the black-list line that matched
    std::string m_strDenomination;   // the banknote the box was last filled for
    std::string m_strNumber;
    QLabel* m_staticMessage = nullptr; // control 1062

    // Only ShowBlackListWarning ends the box: requests from the user or the window manager
    // (close, Escape) are refused.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;
};

// The one warning box, owned here; null while none is shown.
extern CBlackListMsgBox* g_pBlackListMsgBox;
// How many more calls without a complete banknote the shown box survives; 0 without a box.
extern int g_nBlackListBoxCountdown;
// Passes without banknote text that a new box survives.
constexpr int kBlackListBoxPasses = 10;

// Called by the registration run in each pass while the scan result is 3 with the
// banknote's denomination and serial number (either may be empty), and with two empty
// texts and `close` true otherwise. True while a warning box stays on screen.
bool ShowBlackListWarning(std::string denomination, std::string number, bool close);

// Closes a shown warning box. The registration run calls it when it winds down and the
// program when it exits, so that no box outlives the run that raised it.
void CloseBlackListWarning();
