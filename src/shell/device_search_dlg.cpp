/*
 * Probes serial ports from within the start button's handler, dispatching events between steps so
 * that the window stays responsive. OnStartSearch raises m_bSearching and calls SearchPorts, which
 * passes each ticked row to ProbeRow; that opens the port and tries the speeds in turn. While the
 * flag is up, the timer leaves the list alone, a second start is refused, and OnOK or OnCancel
 * only park themselves in m_pfnDeferred and post a stop. OnStartSearch runs the parked handler
 * once the flag is down. Results live in the list rows, from which OnOK copies the selected port
 * and speed index.
 */
#include "shell/device_search_dlg.h"

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <cstdint>

#include "core/exceptions.h"
#include "core/message_box.h"
#include "core/waits.h"
#include "link/baud_rates.h"
#include "link/com_device.h"
#include "link/device_models.h"
#include "link/device_search.h"
#include "link/scanner_protocol.h"
#include "link/usb_ports.h"
#include "resources/string_table.h"
#include "shell/page_layout.h"

// Shared by all dialogs. A replacement must be in place before a dialog is constructed, because
// the constructor already lists the ports through it.
std::function<void(std::vector<std::string>&)> CDeviceSearchDlg::s_enumPorts = EnumSerialPorts;

namespace {

constexpr int kSearchingString = 15;
constexpr int kStoppedString = 16;
constexpr int kPortHeading = 18;
constexpr int kSpeedHeading = 19;
constexpr int kStateHeading = 48;
constexpr int kModelNumberString = 56;
constexpr int kNotFoundString = 137;

// Only the speed the port is opened with; ProbeRow sets a speed from g_baudRates before each
// request.
constexpr int kProbeBaud = 9600;
constexpr int kIdentifyReplyLength = 5;
constexpr int kModelCodeByte = 4;
// Role on the port column that holds the index in g_baudRates the port answered at, or -1. The
// visible speed text cannot stand in for it, since it may show a speed that was merely tried.
constexpr int kSpeedRole = Qt::UserRole;

} // namespace

CDeviceSearchDlg::CDeviceSearchDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QString::fromUtf8("Поиск оборудования..."));
    PlaceInDialogUnits(this, 0, 0, 344, 141);
    setFixedSize(size());

    m_listPorts = new QTreeWidget(this);
    PlaceInDialogUnits(m_listPorts, 4, 4, 272, 132);
    m_listPorts->setColumnCount(3);
    m_listPorts->setHeaderLabels({LoadStringResource(kPortHeading), LoadStringResource(kSpeedHeading),
                                  LoadStringResource(kStateHeading)});
    m_listPorts->headerItem()->setTextAlignment(ColSpeed, Qt::AlignRight | Qt::AlignVCenter);
    m_listPorts->setRootIsDecorated(false);
    m_listPorts->setSelectionMode(QAbstractItemView::SingleSelection);
    m_listPorts->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listPorts->setSortingEnabled(true);
    m_listPorts->sortByColumn(ColPort, Qt::AscendingOrder);
    // Must follow setSortingEnabled, which makes the headings clickable. With the order fixed by
    // port name, writing speeds and states during a search moves no row.
    m_listPorts->header()->setSectionsClickable(false);

    m_btnStart = new QPushButton(QString::fromUtf8("Начать поиск"), this);
    PlaceInDialogUnits(m_btnStart, 280, 4, 60, 14);
    m_btnStop = new QPushButton(QString::fromUtf8("Прервать"), this);
    PlaceInDialogUnits(m_btnStop, 280, 20, 60, 14);

    connect(m_btnStart, &QPushButton::clicked, this, [this] { OnStartSearch(); });
    connect(m_btnStop, &QPushButton::clicked, this, [this] { OnStopSearch(); });
    connect(m_listPorts, &QTreeWidget::itemDoubleClicked, this, [this] { OnOK(); });
    connect(&m_timer, &QTimer::timeout, this, [this] { OnTimer(); });

    // Initialisation.
    InitPortList();
    m_timer.start(kRefreshTimerMs);
    UpdateButtons();
    m_btnStart->setFocus();
}

CDeviceSearchDlg::~CDeviceSearchDlg()
{
    m_timer.stop();
}

void CDeviceSearchDlg::UpdateButtons()
{
    m_btnStart->setEnabled(!m_bSearching);
    m_btnStop->setEnabled(m_bSearching);
}

void CDeviceSearchDlg::InitPortList()
{
    RefreshPortList();
}

void CDeviceSearchDlg::FitColumns()
{
    // A fifth of the list each for port and speed, unless their texts need more: a Linux
    // port name with its check box is wider than "COM3" was.
    const int w = m_listPorts->contentsRect().width();
    // With a list 400 wide, c is 80; if the port texts need 120 and the speed texts 60, the
    // columns become 120, 80 and 200.
    const int c = w * 20 / 100;
    // sizeHintForColumn is public in QAbstractItemView but protected in QTreeView, hence the base
    // class pointer.
    const QAbstractItemView* view = m_listPorts;
    const int port = std::max(c, view->sizeHintForColumn(ColPort));
    const int speed = std::max(c, view->sizeHintForColumn(ColSpeed));
    m_listPorts->setColumnWidth(ColPort, port);
    m_listPorts->setColumnWidth(ColSpeed, speed);
    m_listPorts->setColumnWidth(ColState, std::max(c, w - port - speed));
}

QTreeWidgetItem* CDeviceSearchDlg::FindRow(const std::string& port) const
{
    const QString name = QString::fromStdString(port);
    for (int i = 0; i < m_listPorts->topLevelItemCount(); ++i) {
        if (m_listPorts->topLevelItem(i)->text(ColPort) == name)
            return m_listPorts->topLevelItem(i);
    }
    return nullptr;
}

int CDeviceSearchDlg::RowSpeedIndex(const QTreeWidgetItem* row)
{
    return row->data(ColPort, kSpeedRole).toInt();
}

// Merges the current ports into the list instead of rebuilding it, so that rows still present keep
// their tick, selection and results. With COM1 and COM3 listed and COM3 and COM4 found, COM1 is
// deleted, COM3 stays as it is and COM4 is added, ticked.
void CDeviceSearchDlg::RefreshPortList()
{
    std::vector<std::string> ports;
    s_enumPorts(ports);
    QStringList names;
    for (const auto& p : ports)
        names << QString::fromStdString(p);

    // Backwards, because taking a row out shifts the ones after it. Names that already have a row
    // are struck off, which leaves only the new ports for the second loop.
    for (int i = m_listPorts->topLevelItemCount() - 1; i >= 0; --i) {
        const QString text = m_listPorts->topLevelItem(i)->text(ColPort);
        const int at = names.indexOf(text);
        if (at >= 0)
            names.removeAt(at);
        else
            delete m_listPorts->takeTopLevelItem(i);
    }
    for (const QString& name : names) {
        auto* row = new QTreeWidgetItem;
        row->setText(ColPort, name);
        row->setTextAlignment(ColSpeed, Qt::AlignRight | Qt::AlignVCenter);
        row->setData(ColPort, kSpeedRole, -1);
        row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
        row->setCheckState(ColPort, Qt::Checked);
        m_listPorts->addTopLevelItem(row);
    }
    FitColumns();
}

void CDeviceSearchDlg::ClearResults()
{
    for (int i = 0; i < m_listPorts->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_listPorts->topLevelItem(i);
        row->setText(ColSpeed, QString());
        row->setText(ColState, QString());
        row->setData(ColPort, kSpeedRole, -1);
    }
}

// Tries the speeds in table order and stops at the first that answers. A failure thrown as
// object_description becomes the row's state text and the search goes on with the next port;
// anything else passes through to SearchPorts and ends the search.
void CDeviceSearchDlg::ProbeRow(QTreeWidgetItem* row)
{
    // Declared outside the try block so that the handler can close it too.
    CComDevice device;
    try {
        m_listPorts->scrollToItem(row);
        device.Open(row->text(ColPort).toStdString(), kProbeBaud, kProbeTimeoutMs, false);
        row->setText(ColState, LoadStringResource(kSearchingString));
        // Lets the new text be drawn and a click on the stop button be handled before the next
        // exchange with the port.
        PumpPendingMessages();

        CScannerProtocol protocol(&device);
        bool found = false;
        for (int s = 0; s < kSearchSpeedCount && !found; ++s) {
            row->setText(ColSpeed, QString::number(static_cast<unsigned long>(g_baudRates[s])));
            PumpPendingMessages();
            device.SetBaudRate(g_baudRates[s]);
            const BYTE request = 0;
            BYTE reply[kIdentifyReplyLength] = {};
            const int result = protocol.Transact(cmdIdentify, reply, kIdentifyReplyLength, &request, 1);
            // A port that could not be opened answers at no speed, like a silent one.
            if (result == resNoAnswer || result == resNoPort)
                continue;
            ThrowIfDeviceError(result);

            // The model code is the last of the five reply bytes.
            const std::string model = GetDeviceModelName(reply[kModelCodeByte], false);
            QString text;
            // The device number is optional: when it cannot be read, the row shows the model alone
            // and the port still counts as found.
            if (std::uint32_t number = 0; ReadDeviceNumber(&protocol, &number)) {
                text = QString::asprintf(LoadStringUtf8(kModelNumberString).c_str(), model.c_str(),
                                         FormatDeviceNumber(number).c_str());
            } else {
                text = QString::fromStdString(model);
            }
            row->setText(ColState, text);
            row->setData(ColPort, kSpeedRole, s);
            found = true;
        }
        if (!found)
            row->setText(ColState, LoadStringResource(kNotFoundString));
        device.Close(LinkStatus::Closed, true);
    } catch (const object_description& error) {
        device.Close(LinkStatus::Closed, true);
        row->setText(ColState, QString::fromStdString(error.description()));
    }
}

void CDeviceSearchDlg::SearchPorts()
{
    ClearResults();
    PumpPendingMessages();
    // The count and the row positions hold for the whole loop, because OnTimer does not refresh
    // the list during a search.
    const int count = m_listPorts->topLevelItemCount();
    for (int i = 0; i < count; ++i) {
        QTreeWidgetItem* row = m_listPorts->topLevelItem(i);
        // The tick is read when the loop reaches the row, so a change made during the search
        // counts for rows still to come.
        if (!row || row->checkState(ColPort) != Qt::Checked)
            continue;
        try {
            ProbeRow(row);
        } catch (...) {
            // A stop request, or a failure other than the device's own: the search ends here.
            row->setText(ColState, LoadStringResource(kStoppedString));
            ReportCurrentException();
            // Ports after this one are not probed and keep the empty results ClearResults gave
            // them.
            return;
        }
    }
}

void CDeviceSearchDlg::OnStartSearch()
{
    if (m_bSearching)
        return;
    // A disabled button loses the focus. Qt hands it on to another control (the port list,
    // where Enter would confirm and close the dialog); the rule is that it goes to the other
    // button, so that Enter during the search presses "Прервать".
    const bool startHadFocus = m_btnStart->hasFocus();
    // Set before any event is dispatched: a timer tick or a second start during the search relies
    // on it.
    m_bSearching = true;
    UpdateButtons();
    if (startHadFocus || !QApplication::focusWidget())
        m_btnStop->setFocus();
    try {
        SearchPorts();
    } catch (...) {
        // Catches what is thrown outside ProbeRow, so that the flag and the buttons are restored
        // below.
        ReportCurrentException();
    }
    // Asked before UpdateButtons disables the stop button and takes its focus away.
    const bool stopHadFocus = m_btnStop->hasFocus();
    m_bSearching = false;
    UpdateButtons();
    if (stopHadFocus || !QApplication::focusWidget())
        m_btnStart->setFocus();
    // Runs only after m_bSearching is cleared; otherwise the handler would defer itself again.
    if (m_pfnDeferred)
        (this->*m_pfnDeferred)();
}

void CDeviceSearchDlg::OnStopSearch()
{
    PostStopMessage(0);
}

void CDeviceSearchDlg::OnOK()
{
    if (m_bSearching) {
        // A later request replaces an earlier one, so the last of confirm and cancel wins.
        m_pfnDeferred = &CDeviceSearchDlg::OnOK;
        PostStopMessage(0);
        return;
    }
    for (int i = 0; i < m_listPorts->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_listPorts->topLevelItem(i);
        if (row->isSelected()) {
            m_strPort = row->text(ColPort).toStdString();
            // A row that was never found can be confirmed as well; its index is then -1.
            m_nSpeedIndex = RowSpeedIndex(row);
            // Ends through done, since accept is overridden to call this method again.
            done(IDOK);
            return;
        }
    }
    // Confirming without a selected row counts as cancelling.
    done(IDCANCEL);
}

void CDeviceSearchDlg::OnCancel()
{
    if (m_bSearching) {
        m_pfnDeferred = &CDeviceSearchDlg::OnCancel;
        PostStopMessage(0);
        return;
    }
    done(IDCANCEL);
}

void CDeviceSearchDlg::OnTimer()
{
    // A refresh during a search could delete the row ProbeRow is still writing to.
    if (!m_bSearching)
        RefreshPortList();
}

void CDeviceSearchDlg::keyPressEvent(QKeyEvent* event)
{
    // Enter confirms even where no button takes it (the port list, for one).
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        OnOK();
        return;
    }
    // Escape goes this way to QDialog, whose reject is overridden to call OnCancel.
    QDialog::keyPressEvent(event);
}
