/*
 * Takes the archive page from its input fields to a running search and back. The constructor
 * builds the controls, fills the lists and gives the search task an output that prints into the
 * results box. A search goes through validation, a copy of the fields as parameters, locking, and
 * a Start that returns only when the search has ended. An abort therefore comes in as a nested
 * call of the same handler, told apart by the task's state. Enter and Escape are caught by an
 * event filter before the controls see them.
 */
#include "shell/service_tab_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>

#include "core/exceptions.h"
#include "core/message_box.h"
#include "records/denomination.h"
#include "records/local_time.h"
#include "records/record_keys.h"
#include "resources/string_table.h"
#include "shell/page_layout.h"

// Empty until a page has been built: OnInitDialog loads them, and the search parameters take the
// bare denomination, without currency, from here.
QString g_denominationNames[6];
QString g_searchPeriodNames[4];

std::function<QString(QWidget*)> CServiceTabPage::s_chooseFolder = [](QWidget* parent) {
    return QFileDialog::getExistingDirectory(parent);
};
std::function<std::time_t()> CServiceTabPage::s_now = [] { return std::time(nullptr); };

namespace {

// The first of six strings in a row, 21 to 26, in the order of the denomination index; the
// currency follows them as 27.
constexpr int kDenominationFirstString = 21;
constexpr int kCurrencyString = 27;
constexpr int kPeriodFirstString = 35;
constexpr int kSearchButtonString = 39;
constexpr int kCheckButtonString = 40;
constexpr int kSevenDigitsString = 41;
constexpr int kNineDigitsString = 42;
constexpr int kInputErrorCaption = 44;
constexpr int kFolderErrorString = 45;
constexpr int kPeriodErrorString = 46;
constexpr int kAbortButtonString = 47;

// How many days before today the week and the month begin.
constexpr int kWeekDays = 7;
constexpr int kMonthDays = 31;

// The results box as the archive search's output: each segment appended at the end in its
// colour, the box's font left as it is.
class ResultsBoxOutput : public SearchOutput {
public:
    explicit ResultsBoxOutput(QTextEdit* box) : m_box(box) {}
    void Clear() override { m_box->clear(); }
    void Append(const std::string& text, SearchColour colour) override
    {
        // A cursor of its own on the document, so that printing neither replaces what the user has
        // selected nor depends on where the caret stands.
        QTextCursor cursor(m_box->document());
        cursor.movePosition(QTextCursor::End);
        QTextCharFormat format = cursor.charFormat();
        format.setForeground(QColor(colour.r, colour.g, colour.b));
        QString segment = QString::fromStdString(text);
        segment.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        // Printing is no edit of the user's: Ctrl+Z must not take results away.
        QTextDocument* document = m_box->document();
        const bool undo = document->isUndoRedoEnabled();
        // Switching undo off also empties the undo stack, so edits the user made before a print
        // cannot be undone after it. The former setting comes back below for later edits.
        document->setUndoRedoEnabled(false);
        cursor.insertText(segment, format);
        document->setUndoRedoEnabled(undo);
    }

private:
    QTextEdit* m_box;
};

bool IsEnterKey(const QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

// The pickers hold a local date and time of day as plain fields (kept in a UTC QDateTime, which
// Qt never shifts); only the program's one local-time rule turns them into moments and back.
std::int64_t PickerSeconds(const QDateTime& picked)
{
    // Only the fields are read: asking the QDateTime itself for seconds would take them as UTC. In
    // a zone three hours ahead, a picked 00:00 would then land at 03:00 local time.
    const QDate date = picked.date();
    const QTime time = picked.time();
    std::int64_t seconds = 0;
    LocalTimeToSeconds(date.year(), date.month(), date.day(), time.hour(), time.minute(), time.second(), &seconds);
    return seconds;
}

QDateTime PickerTime(std::int64_t seconds)
{
    std::tm local{};
    SecondsToLocalTime(seconds, &local);
    return QDateTime(QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday),
                     QTime(local.tm_hour, local.tm_min, local.tm_sec), Qt::UTC);
}

} // namespace

QString GetDenominationText(int index)
{
    // No range check: the index must be 0 to 5. GetSearchParams keeps to this by turning the -1 of
    // an empty selection into 0.
    return g_denominationNames[index];
}

bool GetPresetPeriod(int period, std::time_t now, std::int64_t* from, std::int64_t* to)
{
    int daysBack = 0;
    // The custom period and unknown numbers return from here with the bounds untouched, and
    // ApplyPeriod then leaves the pickers alone.
    switch (period) {
    case kPeriodToday: daysBack = 0; break;
    case kPeriodWeek: daysBack = kWeekDays; break;
    case kPeriodMonth: daysBack = kMonthDays; break;
    default: return false;
    }
    // Calendar days, not multiples of 86400 s: a day with a change of the clocks is 23 or 25
    // hours long, and the bounds must still be local midnight and 23:59:59.
    std::tm today{};
    if (!SecondsToLocalTime(now, &today))
        return false;
    // The day may drop to zero or below, and LocalTimeToSeconds is relied on to carry it into the
    // month before. A week back from 3 March 2024 gives day 3 - 7 = -4, which is 25 February;
    // counting today, the period covers eight calendar days.
    const int year = today.tm_year + 1900, month = today.tm_mon + 1;
    return LocalTimeToSeconds(year, month, today.tm_mday - daysBack, 0, 0, 0, from)
        && LocalTimeToSeconds(year, month, today.tm_mday, 23, 59, 59, to);
}

CServiceTabPage::CServiceTabPage(QWidget* parent) : QWidget(parent)
{
    BuildControls();
    OnInitDialog();
}

CServiceTabPage::~CServiceTabPage() = default;

QWidget* CServiceTabPage::Control(int id) const
{
    auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

void CServiceTabPage::BuildControls()
{
    PlaceInDialogUnits(this, 0, 0, 386, 205);
    setMinimumSize(size());

    // Registers a control under its id, which Control() and the key watching at the end go by. The
    // map holds plain pointers; the page, as Qt parent, deletes the widgets.
    auto add = [this](int id, QWidget* w, int x, int y, int cx, int cy) {
        m_controls[id] = w;
        w->setObjectName(QStringLiteral("ctl%1").arg(id));
        PlaceInDialogUnits(w, x, y, cx, cy);
        return w;
    };
    // The box grows by 8 units to the left and keeps its right edge: a label at x 148, 15 wide,
    // becomes one at 140, 23 wide, and both end at 163.
    auto label = [&](int id, const char* text, int x, int y, int cx, int cy) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setAlignment(Qt::AlignRight | Qt::AlignTop);
        // Right-aligned, so room added on the left keeps a wider font from clipping the text.
        add(id, l, x - 8, y, cx + 8, cy + 2);
    };
    // The picker shows a date only, but its value also carries a time of day, through which a
    // preset period reaches 23:59:59 of its last day. It starts disabled, and UpdateControls opens
    // it for the custom period.
    auto dateEdit = [&](int id, int x) {
        auto* d = new QDateEdit(this);
        d->setCalendarPopup(true);
        d->setDisplayFormat(QStringLiteral("dd.MM.yyyy")); // the short date of the Russian locale
        // Plain local date and time of day, never converted by Qt (see PickerSeconds).
        d->setTimeSpec(Qt::UTC);
        d->setEnabled(false);
        add(id, d, x, 44, 72, 15);
        return d;
    };

    // Created in tab order.
    label(IDC_ARCHIVE_NUMBER_LABEL, "Номер банкноты:", 7, 12, 62, 8);
    m_editNumber = new QLineEdit(this);
    add(IDC_ARCHIVE_NUMBER, m_editNumber, 72, 10, 97, 14);
    label(IDC_ARCHIVE_DENOMINATION_LABEL, "номинал:", 172, 12, 32, 8);
    m_cbDenomination = new QComboBox(this);
    add(IDC_ARCHIVE_DENOMINATION, m_cbDenomination, 206, 10, 67, 14);
    label(IDC_ARCHIVE_FOLDER_LABEL, "Каталог:", 25, 29, 44, 8);
    m_editFolder = new QLineEdit(this);
    add(IDC_ARCHIVE_FOLDER, m_editFolder, 72, 27, 176, 14);
    auto* browse = new QPushButton(QStringLiteral("..."), this);
    browse->setAutoDefault(false);
    add(IDC_ARCHIVE_BROWSE, browse, 250, 27, 22, 14);
    label(IDC_ARCHIVE_FROM_LABEL, "Даты с:", 34, 47, 35, 8);
    m_dtFrom = dateEdit(IDC_ARCHIVE_FROM, 72);
    label(IDC_ARCHIVE_TO_LABEL, "по:", 148, 47, 15, 8);
    m_dtTo = dateEdit(IDC_ARCHIVE_TO, 167);
    // The period list and the search button are wider than in the Windows layout, whose
    // narrower font fitted "Задать период" and "Искать с проверкой"; the check box above the
    // list ends where the list begins.
    m_cbPeriod = new QComboBox(this);
    add(IDC_ARCHIVE_PERIOD, m_cbPeriod, 244, 45, 74, 14);
    m_btnSearch = new QPushButton(LoadStringResource(kSearchButtonString), this);
    m_btnSearch->setAutoDefault(false);
    add(IDC_ARCHIVE_SEARCH, m_btnSearch, 299, 9, 82, 14);
    m_chkIntegrityOnly = new WrapCheckBox(QString::fromUtf8("Только проверка целостности"), this);
    add(IDC_ARCHIVE_INTEGRITY_ONLY, m_chkIntegrityOnly, 304, 25, 75, 20);
    m_results = new QTextEdit(this);
    m_results->setAcceptRichText(false);
    m_results->setLineWrapMode(QTextEdit::NoWrap);
    add(IDC_ARCHIVE_RESULTS, m_results, 7, 64, 372, 134);

    connect(m_btnSearch, &QPushButton::clicked, this, [this] { OnSearch(); });
    // The activated and clicked signals come from the user's action, not from setCurrentIndex or
    // setChecked. Filling the controls in OnInitDialog thus runs no handler, and it has to call
    // ApplyPeriod and UpdateControls itself.
    connect(m_cbPeriod, &QComboBox::activated, this, [this] { OnPeriodChange(); });
    connect(m_chkIntegrityOnly, &QCheckBox::clicked, this, [this] { OnIntegrityOnly(); });
    connect(browse, &QPushButton::clicked, this, [this] { OnBrowseFolder(); });

    // Enter in any control of the page starts or aborts a search.
    for (auto& [id, w] : m_controls)
        WatchKeys(w);
}

// Composite controls have inner widgets that can get key events themselves, so the filter goes on
// these too. The children are taken as they are now; one that a control creates later is not
// watched.
void CServiceTabPage::WatchKeys(QWidget* widget)
{
    widget->installEventFilter(this);
    for (QWidget* child : widget->findChildren<QWidget*>())
        child->installEventFilter(this);
}

void CServiceTabPage::OnInitDialog()
{
    m_cbDenomination->clear();
    const QString currency = LoadStringResource(kCurrencyString);
    for (int i = 0; i < 6; ++i) {
        g_denominationNames[i] = LoadStringResource(kDenominationFirstString + i);
        m_cbDenomination->addItem(g_denominationNames[i] + QLatin1Char(' ') + currency);
    }
    if (m_cbDenomination->count() > 0)
        m_cbDenomination->setCurrentIndex(0);

    m_cbPeriod->clear();
    for (int i = 0; i < 4; ++i) {
        g_searchPeriodNames[i] = LoadStringResource(kPeriodFirstString + i);
        m_cbPeriod->addItem(g_searchPeriodNames[i]);
    }
    if (m_cbPeriod->count() > 0) {
        m_cbPeriod->setCurrentIndex(kPeriodToday);
        ApplyPeriod();
    }

    m_chkIntegrityOnly->setChecked(false);
    UpdateControls();
    m_results->clear();

    // The search is given a plain pointer while the page owns the output, so replacing m_output
    // calls for another SetOutput.
    m_output = std::make_unique<ResultsBoxOutput>(m_results);
    m_search.SetOutput(m_output.get());
    m_search.Attach(this);
}

void CServiceTabPage::SetFolderIfEmpty(const QString& folder)
{
    if (m_editFolder->text().isEmpty() || m_editFolder->text() == folder)
        m_editFolder->setText(folder);
}

void CServiceTabPage::UpdateControls()
{
    const bool integrityOnly = m_chkIntegrityOnly->isChecked();
    m_editNumber->setEnabled(!integrityOnly);
    m_cbDenomination->setEnabled(!integrityOnly);
    m_btnSearch->setText(LoadStringResource(integrityOnly ? kCheckButtonString : kSearchButtonString));

    const int period = m_cbPeriod->currentIndex();
    if (period >= 0) {
        m_dtFrom->setEnabled(period == kPeriodCustom);
        m_dtTo->setEnabled(period == kPeriodCustom);
    }
}

void CServiceTabPage::ApplyPeriod()
{
    const int period = m_cbPeriod->currentIndex();
    std::int64_t from = 0, to = 0;
    // For the custom period the pickers keep their dates, so the user starts editing from the last
    // preset.
    if (period < 0 || !GetPresetPeriod(period, s_now(), &from, &to))
        return;
    m_dtFrom->setDateTime(PickerTime(from));
    m_dtTo->setDateTime(PickerTime(to));
}

void CServiceTabPage::ShowNumberError(int denominationIndex)
{
    const int text = GetSerialNumberLength(denominationIndex) == 9 ? kNineDigitsString : kSevenDigitsString;
    ShowMessageBox(LoadStringUtf8(text), MB_OK | MB_ICONERROR, LoadStringUtf8(kInputErrorCaption));
}

bool CServiceTabPage::ValidateInput()
{
    if (!m_chkIntegrityOnly->isChecked()) {
        const int index = std::max(0, m_cbDenomination->currentIndex());
        const QString number = m_editNumber->text();
        // The digits are compared with '0' to '9' because QChar::isDigit would also accept digits
        // of other scripts. Where seven are asked for, 1234567 passes, 123456 fails on its length
        // and 12345a7 on the letter.
        bool valid = number.size() == GetSerialNumberLength(index);
        for (QChar c : number)
            valid = valid && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (!valid) {
            ShowNumberError(index);
            return false;
        }
    }
    const QString folder = m_editFolder->text();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        ShowMessageBox(LoadStringUtf8(kFolderErrorString), MB_OK | MB_ICONERROR, LoadStringUtf8(kInputErrorCaption));
        return false;
    }
    // Equal moments pass, and so does a single day as a preset sets it, from 00:00:00 to 23:59:59.
    if (PickerSeconds(m_dtFrom->dateTime()) > PickerSeconds(m_dtTo->dateTime())) {
        ShowMessageBox(LoadStringUtf8(kPeriodErrorString), MB_OK | MB_ICONERROR, LoadStringUtf8(kInputErrorCaption));
        return false;
    }
    return true;
}

CSearchParams CServiceTabPage::GetSearchParams() const
{
    CSearchParams params;
    // Expects fields that ValidateInput has accepted. With the integrity check alone the number is
    // copied unchecked, and bIntegrityOnly tells the search which case it has.
    params.strNumber = m_editNumber->text().toStdString();
    params.strFolder = m_editFolder->text().toStdString();
    // A closing slash is added only where there is none: /data becomes /data/, and /data/ stays as
    // it is.
    if (params.strFolder.empty() || params.strFolder.back() != '/')
        params.strFolder += '/';
    params.nDenominationIndex = std::max(0, m_cbDenomination->currentIndex());
    params.strDenomination = GetDenominationText(params.nDenominationIndex).toStdString();
    params.bIntegrityOnly = m_chkIntegrityOnly->isChecked() ? 1 : 0;
    params.timeFrom = PickerSeconds(m_dtFrom->dateTime());
    params.timeTo = PickerSeconds(m_dtTo->dateTime());
    return params;
}

// While the first call is still inside Start, a second click or Enter enters here again, finds
// Running and only asks for a stop; the first call then goes on to its own UnlockControls. While
// the task is starting or stopping, the request is dropped.
void CServiceTabPage::OnSearch()
{
    switch (m_search.GetState()) {
    case Stopped:
        if (!ValidateInput())
            return;
        // Without the public key every stored line would count as forged.
        if (!m_chkIntegrityOnly->isChecked() && !EnsureRecordVerifyingKey())
            return;
        m_search.SetParams(GetSearchParams());
        LockControls();
        try {
            m_search.Start(); // returns when the search has ended
        } catch (...) {
            // Nothing may leave a click handler; the task goes back to Stopped so that the
            // page does not stay locked.
            ReportCurrentException();
            if (m_search.GetState() != Stopped) {
                m_search.SetState(Stopping);
                m_search.Finish();
            }
        }
        UnlockControls();
        break;
    case Running:
        // Arrives through the search's own dispatch: the search ends after its current line.
        m_search.RequestStop();
        UnlockControls();
        break;
    case Starting:
    case Stopping:
        break;
    }
}

void CServiceTabPage::LockControls()
{
    m_btnSearch->setText(LoadStringResource(kAbortButtonString));
    // The search button is left out, as it is now the way to abort. The casts give the braced list
    // a single element type, without which the loop would not compile.
    for (QWidget* w : {static_cast<QWidget*>(m_editNumber), static_cast<QWidget*>(m_cbDenomination),
                       static_cast<QWidget*>(m_editFolder), static_cast<QWidget*>(m_dtFrom),
                       static_cast<QWidget*>(m_dtTo), static_cast<QWidget*>(m_cbPeriod),
                       static_cast<QWidget*>(m_chkIntegrityOnly)})
        w->setEnabled(false);
}

void CServiceTabPage::UnlockControls()
{
    for (QWidget* w : {static_cast<QWidget*>(m_editNumber), static_cast<QWidget*>(m_cbDenomination),
                       static_cast<QWidget*>(m_editFolder), static_cast<QWidget*>(m_dtFrom),
                       static_cast<QWidget*>(m_dtTo), static_cast<QWidget*>(m_cbPeriod),
                       static_cast<QWidget*>(m_chkIntegrityOnly)})
        w->setEnabled(true);
    // Comes last because the loop enables everything: it greys out again what the check box and
    // the period forbid, and puts the search caption back on the button.
    UpdateControls();
}

void CServiceTabPage::OnPeriodChange()
{
    UpdateControls();
    ApplyPeriod();
}

void CServiceTabPage::OnIntegrityOnly()
{
    UpdateControls();
}

void CServiceTabPage::OnBrowseFolder()
{
    const QString chosen = s_chooseFolder(this);
    if (!chosen.isEmpty())
        m_editFolder->setText(chosen);
}

bool CServiceTabPage::eventFilter(QObject* watched, QEvent* event)
{
    // A combo box's open list is a window of its own, so the window test lets Enter and Escape
    // through there, to pick an entry or close the list.
    if (IsEnterKey(event) && watched->isWidgetType()
        && static_cast<QWidget*>(watched)->window() == window()) {
        // Enter never reaches the control or the window: it only searches or aborts.
        OnSearch();
        return true;
    }
    // Escape is swallowed too, or it could travel up to the window, where a dialog would close.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape
        && watched->isWidgetType() && static_cast<QWidget*>(watched)->window() == window())
        return true;
    return QWidget::eventFilter(watched, event);
}

// Serves keys that reach the page itself, which is not in m_controls and so has no filter.
// Accepting them keeps them from going on to the parent widget.
void CServiceTabPage::keyPressEvent(QKeyEvent* event)
{
    if (IsEnterKey(event)) {
        OnSearch();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
