#pragma once
// The life cycle shared by the two long tasks of the program (the registration run and the
// archive search): a four-state machine, a status for display and the owner it reports to.

enum ManagerState : int {
    Stopping = 0, // stop requested
    Stopped = 1,  // idle
    Starting = 2, // start requested
    Running = 3,  // the task's loop runs
};

class CCommonManager {
public:
    CCommonManager() = default;
    virtual ~CCommonManager() = default;
    CCommonManager(const CCommonManager&) = delete;
    CCommonManager& operator=(const CCommonManager&) = delete;

    virtual bool Run();
    virtual bool CanStart() { return true; }
    virtual bool CanRun() { return true; }
    virtual bool CanFinish() { return true; }
    virtual void OnStateChanged() {}
    virtual void OnStatusChanged() {}
    virtual void Finish();

    void SetState(ManagerState state);
    void SetStatus(int status, bool notifyAlways);
    void Attach(void* owner);
    void Start();
    bool RequestStop();

    ManagerState GetState() const { return static_cast<ManagerState>(m_nState); }
    int GetStatus() const { return m_nStatus; }
    bool IsEnabled() const { return m_bEnabled != 0; }
    void* GetOwner() const { return m_pOwner; }

protected:
    int m_bEnabled = 0;
    void* m_pOwner = nullptr;
    int m_nState = Stopped;
    int m_nStatus = 0;
};
