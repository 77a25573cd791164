#pragma once
// The registration manager: the long task that finds the scanner, switches it into
// registration mode and writes every banknote it reports into the record file of the day.
#include <string>

#include "core/common_manager.h"

// What the registration run shows in the title, the tray tip and the icons.
enum class RegistrationStatus : int {
    Stopped = 0,
    Stopping = 1,
    Working = 2,
    NotConnected = 3,
};

// The window that owns a registration manager hears of its state and status through this.
class CWTManagerOwner {
public:
    virtual ~CWTManagerOwner() = default;
    virtual void OnManagerStateChanged(int state) = 0;
    virtual void OnManagerStatusChanged(int status) = 0;
};

// The rest of this class (the run itself, the record file member and the display steps) is
// filled in with the registration run.
class CWTManager : public CCommonManager {
public:
    CWTManager() = default;

    // Binds the manager to its owner (CCommonManager::Attach with the owner).
    void Attach(CWTManagerOwner* owner) { CCommonManager::Attach(owner); }

    // The owner hears of every state and status change; a stopping or lost scanner's texts
    // are emptied first, so that no title or tip shows a scanner that is gone.
    void OnStateChanged() override
    {
        if (Owner())
            Owner()->OnManagerStateChanged(m_nState);
    }
    void OnStatusChanged() override
    {
        if (m_nStatus == static_cast<int>(RegistrationStatus::Stopping)
            || m_nStatus == static_cast<int>(RegistrationStatus::NotConnected)) {
            m_strPort.clear();
            m_strModel.clear();
            m_strDeviceNumber.clear();
        }
        if (Owner())
            Owner()->OnManagerStatusChanged(m_nStatus);
    }

    std::string m_strModel;        // model name of the connected scanner
    std::string m_strDeviceNumber; // the scanner's device number in decimal
    std::string m_strPort;         // the scanner's port as discovery gave it

protected:
    CWTManagerOwner* Owner() const { return static_cast<CWTManagerOwner*>(m_pOwner); }
};
