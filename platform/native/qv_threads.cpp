// Threads, waits, time and critical sections over pthreads.
#include "qv_faults.h"
#include "qv_native.h"

#include <errno.h>
#include <limits.h>
#include <new>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// The kernel's thread id: unique among live threads, and right in a forked
// child too, which a cached copy would not be.
DWORD CurrentTid()
{
    return static_cast<DWORD>(syscall(SYS_gettid));
}

void AddMs(struct timespec* pts, DWORD dwMs)
{
    pts->tv_sec += dwMs / 1000;
    pts->tv_nsec += static_cast<long>(dwMs % 1000) * 1000000L;
    if (pts->tv_nsec >= 1000000000L) {
        pts->tv_nsec -= 1000000000L;
        ++pts->tv_sec;
    }
}

// A thread and its handle. References: one for the handle, one for the
// running thread, one for each call under way on the handle. The pthread is
// joined by the first wait that sees it end, or detached when the handle is
// closed without such a wait, so that its resources go in either order.
class CQV_Thread : public CQV_KernelObject {
public:
    CQV_Thread(LPTHREAD_START_ROUTINE pfn, LPVOID pv, DWORD dwSuspend)
        : CQV_KernelObject(QV_OBJECT_THREAD), m_pfn(pfn), m_pv(pv), m_dwSuspend(dwSuspend)
    {
        pthread_mutex_init(&m_mtx, NULL);
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&m_cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    ~CQV_Thread() override
    {
        pthread_cond_destroy(&m_cond);
        pthread_mutex_destroy(&m_mtx);
    }

    static void* Main(void* pvSelf)
    {
        CQV_Thread* pThis = static_cast<CQV_Thread*>(pvSelf);
        SetLastError(ERROR_SUCCESS);
        pthread_mutex_lock(&pThis->m_mtx);
        pThis->m_dwId = CurrentTid();
        pthread_cond_broadcast(&pThis->m_cond);
        while (pThis->m_dwSuspend > 0 || pThis->m_fStarting)
            pthread_cond_wait(&pThis->m_cond, &pThis->m_mtx);
        bool fRun = !pThis->m_fAbandoned;
        pThis->m_fRan = fRun;
        pthread_mutex_unlock(&pThis->m_mtx);

        if (fRun)
            pThis->m_pfn(pThis->m_pv);

        pthread_mutex_lock(&pThis->m_mtx);
        pThis->m_fEnded = true;
        pthread_cond_broadcast(&pThis->m_cond);
        pthread_mutex_unlock(&pThis->m_mtx);
        pThis->Release();
        return NULL;
    }

    // Started and its id known, so that CreateThread can hand the id out.
    DWORD WaitForId()
    {
        pthread_mutex_lock(&m_mtx);
        while (m_dwId == 0)
            pthread_cond_wait(&m_cond, &m_mtx);
        DWORD dwId = m_dwId;
        pthread_mutex_unlock(&m_mtx);
        return dwId;
    }

    // CreateThread's answer: let the thread go on, or let it end without
    // running the routine when no handle could be made for it.
    void FinishStart(bool fAbandon)
    {
        pthread_mutex_lock(&m_mtx);
        m_fStarting = false;
        m_fAbandoned = fAbandon;
        if (fAbandon) {
            m_dwSuspend = 0;
            m_fJoinedOrDetached = true;
        }
        pthread_cond_broadcast(&m_cond);
        pthread_mutex_unlock(&m_mtx);
        if (fAbandon)
            pthread_detach(m_thread);
    }

    DWORD Resume()
    {
        pthread_mutex_lock(&m_mtx);
        DWORD dwPrevious = m_dwSuspend;
        if (m_dwSuspend > 0 && --m_dwSuspend == 0)
            pthread_cond_broadcast(&m_cond);
        pthread_mutex_unlock(&m_mtx);
        return dwPrevious;
    }

    // Only a thread that has not yet begun its routine can be ended: it then
    // never runs it. A running one can't be killed safely over pthreads.
    bool Terminate()
    {
        pthread_mutex_lock(&m_mtx);
        bool fEnd = !m_fRan && !m_fEnded;
        if (fEnd) {
            m_fAbandoned = true;
            m_dwSuspend = 0;
            pthread_cond_broadcast(&m_cond);
        }
        bool fOk = fEnd || m_fEnded;
        pthread_mutex_unlock(&m_mtx);
        return fOk;
    }

    DWORD Wait(DWORD dwMs)
    {
        struct timespec tsDeadline;
        if (dwMs != INFINITE && dwMs != 0) {
            clock_gettime(CLOCK_MONOTONIC, &tsDeadline);
            AddMs(&tsDeadline, dwMs);
        }
        pthread_mutex_lock(&m_mtx);
        while (!m_fEnded && dwMs != 0) {
            if (dwMs == INFINITE) {
                pthread_cond_wait(&m_cond, &m_mtx);
            } else if (pthread_cond_timedwait(&m_cond, &m_mtx, &tsDeadline) == ETIMEDOUT) {
                break;
            }
        }
        bool fEnded = m_fEnded;
        bool fJoin = fEnded && !m_fJoinedOrDetached;
        if (fJoin)
            m_fJoinedOrDetached = true;
        pthread_mutex_unlock(&m_mtx);
        // The routine has returned; what is left of the thread ends at once.
        if (fJoin)
            pthread_join(m_thread, NULL);
        return fEnded ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }

    void OnHandleClosed() override
    {
        pthread_mutex_lock(&m_mtx);
        bool fDetach = !m_fJoinedOrDetached;
        m_fJoinedOrDetached = true;
        pthread_mutex_unlock(&m_mtx);
        if (fDetach)
            pthread_detach(m_thread);
    }

    pthread_t m_thread;

private:
    LPTHREAD_START_ROUTINE m_pfn;
    LPVOID m_pv;
    pthread_mutex_t m_mtx;
    pthread_cond_t m_cond;
    DWORD m_dwSuspend;
    DWORD m_dwId = 0;
    bool m_fStarting = true;
    bool m_fAbandoned = false;
    bool m_fRan = false;
    bool m_fEnded = false;
    bool m_fJoinedOrDetached = false;
};

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES psa, SIZE_T cbStack, LPTHREAD_START_ROUTINE pfn,
                    LPVOID pv, DWORD dwFlags, LPDWORD pdwThreadId)
{
    if (DWORD dwFault = QvCallFault(QVCALL_CreateThread)) {
        SetLastError(dwFault);
        return NULL;
    }
    if (pfn == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    CQV_Thread* pThread =
        new (std::nothrow) CQV_Thread(pfn, pv, (dwFlags & CREATE_SUSPENDED) != 0 ? 1u : 0u);
    if (pThread == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (cbStack != 0) {
        const SIZE_T cbMin = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attr, cbStack < cbMin ? cbMin : cbStack);
    }
    pThread->AddRef();  // the running thread's reference
    int nErr = pthread_create(&pThread->m_thread, &attr, &CQV_Thread::Main, pThread);
    pthread_attr_destroy(&attr);
    if (nErr != 0) {
        pThread->Release();
        pThread->Release();
        SetLastError(nErr == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : QvErrorFromErrno(nErr));
        return NULL;
    }
    DWORD dwId = pThread->WaitForId();
    pThread->AddRef();  // kept until the start is settled
    HANDLE h = QvInsertHandle(pThread);
    // The id is in place before the routine can run, as the callers store it
    // where the thread reads it.
    if (h != NULL && pdwThreadId != NULL)
        *pdwThreadId = dwId;
    pThread->FinishStart(h == NULL);
    pThread->Release();
    return h;
}

DWORD ResumeThread(HANDLE hThread)
{
    if (DWORD dwFault = QvCallFault(QVCALL_ResumeThread)) {
        SetLastError(dwFault);
        return static_cast<DWORD>(-1);
    }
    CQV_KernelObject* pObj = QvReferenceHandle(hThread, QV_OBJECT_THREAD);
    if (pObj == NULL)
        return static_cast<DWORD>(-1);
    DWORD dwPrevious = static_cast<CQV_Thread*>(pObj)->Resume();
    pObj->Release();
    return dwPrevious;
}

BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode)
{
    CQV_KernelObject* pObj = QvReferenceHandle(hThread, QV_OBJECT_THREAD);
    if (pObj == NULL)
        return FALSE;
    BOOL fOk = static_cast<CQV_Thread*>(pObj)->Terminate() ? TRUE : FALSE;
    pObj->Release();
    if (!fOk)
        SetLastError(ERROR_NOT_SUPPORTED);
    return fOk;
}

DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds)
{
    CQV_KernelObject* pObj = QvReferenceHandle(h, QV_OBJECT_THREAD);
    if (pObj == NULL)
        return WAIT_FAILED;
    DWORD dwResult = static_cast<CQV_Thread*>(pObj)->Wait(dwMilliseconds);
    pObj->Release();
    return dwResult;
}

void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;)
            pause();
    }
    struct timespec ts;
    ts.tv_sec = dwMilliseconds / 1000;
    ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

DWORD GetTickCount()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ullMs = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ullMs);  // wraps after 49.7 days, as on Windows
}

void GetSystemTime(LPSYSTEMTIME pst)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmUtc;
    time_t t = ts.tv_sec;
    gmtime_r(&t, &tmUtc);
    pst->wYear = static_cast<WORD>(tmUtc.tm_year + 1900);
    pst->wMonth = static_cast<WORD>(tmUtc.tm_mon + 1);
    pst->wDayOfWeek = static_cast<WORD>(tmUtc.tm_wday);
    pst->wDay = static_cast<WORD>(tmUtc.tm_mday);
    pst->wHour = static_cast<WORD>(tmUtc.tm_hour);
    pst->wMinute = static_cast<WORD>(tmUtc.tm_min);
    // A leap second shows as 59, as Windows never reports 60.
    pst->wSecond = static_cast<WORD>(tmUtc.tm_sec > 59 ? 59 : tmUtc.tm_sec);
    pst->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000L);
}

void InitializeCriticalSection(LPCRITICAL_SECTION pcs)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&pcs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void EnterCriticalSection(LPCRITICAL_SECTION pcs)
{
    pthread_mutex_lock(&pcs->mutex);
}

void LeaveCriticalSection(LPCRITICAL_SECTION pcs)
{
    pthread_mutex_unlock(&pcs->mutex);
}

void DeleteCriticalSection(LPCRITICAL_SECTION pcs)
{
    pthread_mutex_destroy(&pcs->mutex);
}

// ---- Only the tests and tools call what follows. ----

DWORD GetCurrentThreadId()
{
    return CurrentTid();
}
