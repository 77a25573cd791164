#pragma once
// The archive page, the second tab of the main window: a serial number, its denomination,
// the folder of the record files and a period; the search button runs the archive search,
// whose results are printed into the page's results box. While a search runs the inputs are
// locked and the same button (or Enter) aborts it.
//
// Constructing the page initialises it and attaches its search task; the main window calls
// SetFolderIfEmpty on every tab change it allows.
#include <QString>
#include <QWidget>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "records/search_manager.h"

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLineEdit;
class QPushButton;
class QTextEdit;

// The denomination texts "100" ... "5000" (index = denomination index) and the period names.
extern QString g_denominationNames[6];
extern QString g_searchPeriodNames[4];
// A copy of the denomination text of index 0..5.
QString GetDenominationText(int index);

// Entries of the period list.
enum SearchPeriod : int {
    kPeriodToday = 0,
    kPeriodWeek = 1,
    kPeriodMonth = 2,
    kPeriodCustom = 3, // "Задать период": the dates are the user's
};

// The bounds of a preset period for the time `now`: from local midnight today, or 7 or 31
// calendar days before, to 23:59:59 today, daylight saving as the calendar has it.
// False for kPeriodCustom or an unknown index.
bool GetPresetPeriod(int period, std::time_t now, std::int64_t* from, std::int64_t* to);

// Control ids of the page.
enum ServicePageControl : int {
    IDC_ARCHIVE_FOLDER = 1015,
    IDC_ARCHIVE_NUMBER = 1037,
    IDC_ARCHIVE_SEARCH = 1038,
    IDC_ARCHIVE_NUMBER_LABEL = 1039,
    IDC_ARCHIVE_FROM_LABEL = 1040,
    IDC_ARCHIVE_FROM = 1041,
    IDC_ARCHIVE_TO_LABEL = 1042,
    IDC_ARCHIVE_TO = 1043,
    IDC_ARCHIVE_FOLDER_LABEL = 1044,
    IDC_ARCHIVE_BROWSE = 1045,
    IDC_ARCHIVE_DENOMINATION_LABEL = 1049,
    IDC_ARCHIVE_DENOMINATION = 1052,
    IDC_ARCHIVE_PERIOD = 1053,
    IDC_ARCHIVE_INTEGRITY_ONLY = 1054,
    IDC_ARCHIVE_RESULTS = 1058,
};

class CServiceTabPage : public QWidget {
    Q_OBJECT
public:
    explicit CServiceTabPage(QWidget* parent = nullptr);
    ~CServiceTabPage() override;

    // The folder field takes `folder` when it is empty (or holds that text already).
    void SetFolderIfEmpty(const QString& folder);

    // Handlers.
    void OnSearch();          // the search button and Enter: start, or abort a running search
    void OnPeriodChange();
    void OnIntegrityOnly();
    void OnBrowseFolder();

    bool ValidateInput();
    CSearchParams GetSearchParams() const;
    void LockControls();
    void UnlockControls();
    void UpdateControls();
    void ApplyPeriod();

    CSearchManager& SearchTask() { return m_search; }
    // A control of the page by its id; null for an unknown id.
    QWidget* Control(int id) const;

    // The folder picker and the clock; tests replace them.
    static std::function<QString(QWidget* parent)> s_chooseFolder;
    static std::function<std::time_t()> s_now;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void BuildControls();
    void OnInitDialog();
    void ShowNumberError(int denominationIndex);
    void WatchKeys(QWidget* widget);

    CSearchManager m_search;
    std::unique_ptr<SearchOutput> m_output;
    std::map<int, QWidget*> m_controls;
    QLineEdit* m_editFolder = nullptr;
    QLineEdit* m_editNumber = nullptr;
    QComboBox* m_cbPeriod = nullptr;
    QComboBox* m_cbDenomination = nullptr;
    QDateEdit* m_dtFrom = nullptr;
    QDateEdit* m_dtTo = nullptr;
    QCheckBox* m_chkIntegrityOnly = nullptr;
    QPushButton* m_btnSearch = nullptr;
    QTextEdit* m_results = nullptr;
};
