/*
 * Drives a task through Stopped, Starting, Running, Stopping and back to Stopped, calling the
 * virtual hooks on changes once Attach has enabled it. Start and RequestStop make requests; Run
 * and Finish complete them.
 */
#include "core/common_manager.h"

bool CCommonManager::Run()
{
    if (m_bEnabled && m_nState == Starting && CanRun())
        SetState(Running);
    return m_nState == Running;
}

void CCommonManager::Finish()
{
    if (m_bEnabled && m_nState == Stopping && CanFinish())
        SetState(Stopped);
}

void CCommonManager::SetState(ManagerState state)
{
    if (m_nState == state)
        return;
    m_nState = state;
    if (m_bEnabled)
        OnStateChanged();
}

void CCommonManager::SetStatus(int status, bool notifyAlways)
{
    if (m_nStatus == status && !notifyAlways)
        return;
    m_nStatus = status;
    if (m_bEnabled)
        OnStatusChanged();
}

void CCommonManager::Attach(void* owner)
{
    m_pOwner = owner;
    m_bEnabled = 1;
    // Set directly because SetState would skip the hook when the state is already Stopped.
    m_nState = Stopped;
    OnStateChanged();
    m_nStatus = 0;
    OnStatusChanged();
}

void CCommonManager::Start()
{
    if (m_bEnabled && m_nState == Stopped && CanStart()) {
        SetState(Starting);
        // If CanRun refuses, the state stays Starting until a later Run succeeds.
        Run();
    }
}

bool CCommonManager::RequestStop()
{
    if (!m_bEnabled || m_nState != Running)
        return false;
    m_nState = Stopping;
    OnStateChanged();
    return true;
}
