#pragma once
// The equipment search: lists the serial ports of the machine and probes each ticked port at
// the link speeds 2400 to 115200 baud, showing for each the speed tried or found and what
// answered (the scanner's model and device number, a device error, or "Не найдено"). The
// user selects a row and confirms; the dialog then ends with IDOK and the row's port and
// speed index.
//
// The search runs inside the start button's handler and dispatches events between its
// steps; it is stopped through the stop request of core/waits.h. Confirming or cancelling
// during a search stops it first and then ends the dialog.
#include <QDialog>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class CDeviceSearchDlg : public QDialog {
    Q_OBJECT
public:
    // Columns of the port list.
    enum Column : int { ColPort = 0, ColSpeed = 1, ColState = 2 };
    static constexpr int kRefreshTimerMs = 1000;
    static constexpr int kSearchSpeedCount = 7; // 2400 ... 115200 baud

    explicit CDeviceSearchDlg(QWidget* parent = nullptr);
    ~CDeviceSearchDlg() override;

    // The confirmed row: its port name and the speed index it answered at, or -1. Set only
    // when the dialog ends with IDOK.
    std::string m_strPort;
    int m_nSpeedIndex = -1;
    bool m_bSearching = false;
    // The confirmation or cancellation asked for during a search, run when it has ended.
    void (CDeviceSearchDlg::*m_pfnDeferred)() = nullptr;

    // Handlers.
    void OnStartSearch();
    void OnStopSearch();
    void OnOK();
    void OnCancel();
    void OnTimer();

    QTreeWidget* PortList() const { return m_listPorts; }
    QPushButton* StartButton() const { return m_btnStart; }
    QPushButton* StopButton() const { return m_btnStop; }
    // The row of a port; null when the list has none.
    QTreeWidgetItem* FindRow(const std::string& port) const;
    static int RowSpeedIndex(const QTreeWidgetItem* row);

    // Where the port names come from; tests replace it.
    static std::function<void(std::vector<std::string>&)> s_enumPorts;

    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void InitPortList();
    void RefreshPortList();
    void FitColumns();
    void ClearResults();
    void SearchPorts();
    void ProbeRow(QTreeWidgetItem* row);
    void UpdateButtons();

    QTreeWidget* m_listPorts = nullptr;
    QPushButton* m_btnStart = nullptr;
    QPushButton* m_btnStop = nullptr;
    QTimer m_timer;
};
