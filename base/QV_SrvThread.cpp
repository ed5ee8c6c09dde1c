#include "QV_SrvThread.h"

#include "QV_Alloc.h"

std::atomic<PFN_QV_SRVTHREAD_HOOK> g_pfnSrvThreadHook{NULL};

namespace {
const DWORD kdwNoThreadId = 0xFFFFFFFFu;
const DWORD kdwWaitStepMs = 10;

inline void CallHook(CQV_SrvThread* pThread, SRVHOOK_POINT nPoint)
{
    PFN_QV_SRVTHREAD_HOOK pfn = g_pfnSrvThreadHook.load(std::memory_order_acquire);
    if (pfn != NULL)
        pfn(pThread, nPoint);
}
}  // namespace

CQV_SrvThread::CQV_SrvThread(CQV_DayLog* pNormalLog, CQV_DayLog* pErrorLog)
    : m_pErrorLog(pErrorLog),
      m_pNormalLog(pNormalLog),
      m_pParam(0),
      m_hThread(NULL),
      m_dwThreadId(kdwNoThreadId),
      m_nReserved(-1),
      m_bReservedA(0),
      m_bReservedB(0),
      m_nState(SRVSTATE_INIT)
{
    InitializeCriticalSection(&m_cs);
    QueueInit(&m_itemQueue);
}

CQV_SrvThread::~CQV_SrvThread()
{
    Shutdown();
}

bool CQV_SrvThread::IsTransitional(INT32 nState)
{
    return nState == SRVSTATE_STARTING || nState == SRVSTATE_STOPPING ||
           nState == SRVSTATE_PAUSING || nState == SRVSTATE_RESUMING ||
           nState == SRVSTATE_ERROR_STOPPING;
}

bool CQV_SrvThread::IsWorkerAlive()
{
    Lock();
    HANDLE hThread = m_hThread.load();
    bool fAlive = false;
    if (hThread != NULL) {
        CallHook(this, SRVHOOK_HANDLE_LOOK);
        fAlive = WaitForSingleObject(hThread, 0) == WAIT_TIMEOUT;
    }
    Unlock();
    return fAlive;
}

void CQV_SrvThread::CloseWorkerHandle()
{
    HANDLE hThread = m_hThread.exchange(NULL);
    if (hThread != NULL) {
        // The worker stored its final state under the lock we hold, so it
        // needs nothing more of this object and ends at once.
        WaitForSingleObject(hThread, INFINITE);
        CallHook(this, SRVHOOK_HANDLE_CLOSE);
        CloseHandle(hThread);
    }
}

bool CQV_SrvThread::Start()
{
    WaitForSteadyState();
    Lock();
    INT32 nState = m_nState.load();
    if (nState != SRVSTATE_INIT && nState != SRVSTATE_STOPPED) {
        Unlock();
        return false;
    }
    if (OnStart()) {
        // A restart: the earlier worker has ended; don't leak its handle.
        CloseWorkerHandle();
        DWORD dwThreadId = kdwNoThreadId;
        HANDLE hThread = CreateThread(NULL, 0, ThreadProc, this, CREATE_SUSPENDED, &dwThreadId);
        if (hThread != NULL) {
            m_hThread.store(hThread);
            m_dwThreadId.store(dwThreadId);
            m_nState.store(SRVSTATE_STARTING);
            Unlock();
            if (ResumeThread(hThread) != static_cast<DWORD>(-1))
                return true;
            // A worker that can't be resumed would hold every wait on
            // STARTING for ever. It has run none of our code: end it, and
            // the start has failed as if the thread had not been made.
            Lock();
            if (!TerminateThread(hThread, 0)) {
                // Not to be waited for: only its handle can go.
                m_hThread.store(NULL);
                CloseHandle(hThread);
            }
        }
    }
    m_nState.store(SRVSTATE_INIT);
    CloseWorkerHandle();
    m_dwThreadId.store(kdwNoThreadId);
    Unlock();
    return false;
}

bool CQV_SrvThread::Stop()
{
    WaitForSteadyState();
    Lock();
    // A lock-free store of ERROR_STOPPING by the worker may come between the
    // read and the store: change the state only from the value the decision
    // was made on. An error stop under way is already an end and stays.
    INT32 nState = m_nState.load();
    CallHook(this, SRVHOOK_STOP_READ);
    for (;;) {
        INT32 nNew;
        if (nState == SRVSTATE_INIT)
            nNew = SRVSTATE_STOPPED;
        else if (nState == SRVSTATE_STOPPED || nState == SRVSTATE_ERROR_STOPPED ||
                 nState == SRVSTATE_ERROR_STOPPING)
            nNew = nState;
        else
            nNew = SRVSTATE_STOPPING;
        if (nNew == nState || m_nState.compare_exchange_strong(nState, nNew))
            break;
    }
    Unlock();
    return true;
}

bool CQV_SrvThread::Pause()
{
    if (!IsPauseSupported())
        return false;
    WaitForSteadyState();
    Lock();
    INT32 nState = SRVSTATE_RUNNING;
    bool fOk = m_nState.load() == SRVSTATE_PAUSED ||
               m_nState.compare_exchange_strong(nState, SRVSTATE_PAUSING);
    Unlock();
    return fOk;
}

bool CQV_SrvThread::Resume()
{
    if (!IsPauseSupported())
        return false;
    WaitForSteadyState();
    Lock();
    INT32 nState = SRVSTATE_PAUSED;
    bool fOk = m_nState.load() == SRVSTATE_RUNNING ||
               m_nState.compare_exchange_strong(nState, SRVSTATE_RESUMING);
    Unlock();
    return fOk;
}

DWORD CQV_SrvThread::GetThreadId()
{
    return m_dwThreadId.load();
}

INT32 CQV_SrvThread::GetState()
{
    return m_nState.load();
}

void* CQV_SrvThread::GetItem()
{
    return DequeueItem();
}

INT32 CQV_SrvThread::GetReservedValue()
{
    return 0;
}

UINT32 CQV_SrvThread::GetClientCount()
{
    return 0;
}

CQV_SrvThread* CQV_SrvThread::GetClient(UINT32 nPosition)
{
    return NULL;
}

void CQV_SrvThread::Lock()
{
    EnterCriticalSection(&m_cs);
}

void CQV_SrvThread::Unlock()
{
    LeaveCriticalSection(&m_cs);
}

bool CQV_SrvThread::OnStart()
{
    return true;
}

bool CQV_SrvThread::RunPass()
{
    return true;
}

bool CQV_SrvThread::OnStop()
{
    return true;
}

bool CQV_SrvThread::OnReservedA()
{
    return true;
}

bool CQV_SrvThread::OnReservedB()
{
    return true;
}

bool CQV_SrvThread::OnError()
{
    return true;
}

void CQV_SrvThread::Maintain()
{
}

void CQV_SrvThread::Shutdown()
{
    WaitUntilStopped();
    Lock();
    UINT32 cItems = m_itemQueue.cNodes;
    for (UINT32 i = 0; i < cItems; ++i) {
        void* pvItem = DequeueItem();
        if (pvItem != NULL)
            QvDeleteBytes(pvItem);
    }
    // Waiting with the lock held is safe: the worker's last use of the lock
    // came before the final state that WaitUntilStopped has read.
    CloseWorkerHandle();
    Unlock();
    DeleteCriticalSection(&m_cs);
}

void CQV_SrvThread::WaitForSteadyState()
{
    for (;;) {
        if (!IsTransitional(m_nState.load()))
            return;
        // The look for a live worker and the settling store are one step
        // under the lock, on the state read under it: a restart between them
        // could have a new worker whose request the store would erase. With
        // no live worker nothing stores the state without the lock.
        Lock();
        INT32 nState = m_nState.load();
        bool fSteady = !IsTransitional(nState);
        if (!fSteady && !IsWorkerAlive()) {
            CallHook(this, SRVHOOK_SETTLE);
            m_nState.store(SRVSTATE_STOPPED);
            fSteady = true;
        }
        Unlock();
        if (fSteady)
            return;
        Sleep(kdwWaitStepMs);
    }
}

void CQV_SrvThread::WaitUntilStopped()
{
    for (;;) {
        WaitForSteadyState();
        Lock();
        INT32 nState = m_nState.load();
        Unlock();
        if (nState == SRVSTATE_INIT || nState == SRVSTATE_STOPPED ||
            nState == SRVSTATE_ERROR_STOPPED)
            return;
        Stop();
        Sleep(kdwWaitStepMs);
    }
}

void* CQV_SrvThread::DequeueItem()
{
    return NULL;
}

bool CQV_SrvThread::IsStopRequested()
{
    Sleep(0);
    return m_nState.load() == SRVSTATE_STOPPING;
}

bool CQV_SrvThread::IsPauseRequested()
{
    Sleep(0);
    return m_nState.load() == SRVSTATE_PAUSING;
}

bool CQV_SrvThread::IsResumeRequested()
{
    Sleep(0);
    return m_nState.load() == SRVSTATE_RESUMING;
}

bool CQV_SrvThread::IsErrorRequested()
{
    Sleep(0);
    return m_nState.load() == SRVSTATE_ERROR_STOPPING;
}

void CQV_SrvThread::ReservedOpA(ULONG_PTR pParam)
{
}

bool CQV_SrvThread::ReservedOpB(INT32 nParam, void* pParam, BYTE bParam)
{
    return true;
}

DWORD WINAPI CQV_SrvThread::ThreadProc(LPVOID pvParam)
{
    if (pvParam == NULL)
        return 0;
    CQV_SrvThread* pThis = static_cast<CQV_SrvThread*>(pvParam);

    // The first look is taken under the lock, so a Stop that slipped in after
    // Start released it is never overwritten by RUNNING.
    INT32 nFinal = SRVSTATE_STOPPED;
    bool fRun = false;
    pThis->Lock();
    INT32 nState = pThis->GetState();
    if (nState == SRVSTATE_STARTING) {
        pThis->m_nState.store(SRVSTATE_RUNNING);
        fRun = true;
    } else if (nState == SRVSTATE_STOPPING) {
        nFinal = SRVSTATE_ERROR_STOPPED;
    }
    pThis->Unlock();

    while (fRun) {
        if (pThis->IsStopRequested()) {
            nFinal = SRVSTATE_STOPPED;
            break;
        }
        if (pThis->IsErrorRequested()) {
            pThis->OnError();
            nFinal = SRVSTATE_ERROR_STOPPED;
            break;
        }
        if (pThis->m_nState.load() == SRVSTATE_RUNNING && !pThis->RunPass()) {
            pThis->m_nState.store(SRVSTATE_ERROR_STOPPING);
            CallHook(pThis, SRVHOOK_PASS_FAILED);
        }
        Sleep(0);
    }

    // After this store the worker touches the object no more but to leave
    // the lock: the waits read the final state under the lock.
    pThis->Lock();
    pThis->m_nState.store(nFinal);
    pThis->Unlock();
    return 0;
}

CQV_SrvClient::CQV_SrvClient(ULONG_PTR pParam, INT32 nParam, CQV_DayLog* pNormalLog,
                             CQV_DayLog* pErrorLog)
    : CQV_SrvThread(pNormalLog, pErrorLog), m_nParam(nParam)
{
    m_pParam = pParam;
}

CQV_SrvClient::~CQV_SrvClient()
{
    // The worker dispatches RunPass through this object's vtable, which the
    // base's destructor would change under it: stop it while still whole.
    WaitUntilStopped();
}

bool CQV_SrvClient::IsPauseSupported()
{
    return false;
}

bool CQV_SrvClient::ReservedClientOpA(void* pParam, INT32 nParam)
{
    return false;
}

bool CQV_SrvClient::ReservedClientOpB(void* pParam, INT32 nParam)
{
    return false;
}
