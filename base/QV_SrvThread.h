// Worker-thread framework: an object that owns one worker thread, a re-entrant
// lock and a ten-state life cycle. The worker calls RunPass over and over while
// the state is SRVSTATE_RUNNING; Stop asks it to end after the pass under way.
#pragma once

#include "QV_Object.h"
#include "QV_Queue.h"

#include <atomic>

class CQV_DayLog;
class CQV_SrvThread;

// Test seam, called on the calling thread at the points below: NULL by
// default, so nothing is called; tests set it to hold a thread there. The
// shipped DLL never changes it.
enum SRVHOOK_POINT {
    SRVHOOK_STOP_READ,     // Stop has read the state it decides on, lock held
    SRVHOOK_PASS_FAILED,   // the worker has stored ERROR_STOPPING after a failed pass
    SRVHOOK_HANDLE_LOOK,   // a wait has loaded the worker's handle to test it, lock held
    SRVHOOK_HANDLE_CLOSE,  // the worker's handle is about to be closed, lock held
    SRVHOOK_SETTLE,        // a wait found no live worker and settles to STOPPED, lock held
};
typedef void (*PFN_QV_SRVTHREAD_HOOK)(CQV_SrvThread* pThread, SRVHOOK_POINT nPoint);
extern std::atomic<PFN_QV_SRVTHREAD_HOOK> g_pfnSrvThreadHook;

const INT32 SRVSTATE_INIT = 0;            // constructed, or the last start failed
const INT32 SRVSTATE_STARTING = 1;        // worker created, loop not yet taken up
const INT32 SRVSTATE_RUNNING = 2;         // worker runs passes
const INT32 SRVSTATE_STOPPING = 3;        // stop requested
const INT32 SRVSTATE_STOPPED = 4;         // ended normally (or never started)
const INT32 SRVSTATE_PAUSING = 5;         // pause requested
const INT32 SRVSTATE_PAUSED = 6;          // stored by nothing
const INT32 SRVSTATE_RESUMING = 7;        // resume requested
const INT32 SRVSTATE_ERROR_STOPPING = 8;  // failure reported; the worker is to end
const INT32 SRVSTATE_ERROR_STOPPED = 9;   // ended after a failure; no restart

// Abstract: a subclass supplies IsPauseSupported. The library supports no
// pausing: the worker has no step that turns a pause or resume request into
// PAUSED or RUNNING, so IsPauseSupported must answer false.
//
// The destructor stops the worker only after every subclass destructor has
// run, and the object's vtable has changed by then under a worker that may be
// dispatching RunPass. So every subclass stops the worker in its own
// destructor (WaitUntilStopped): CQV_SrvClient does so first, CQV_SrvServer
// once it has deleted its clients; a
// direct subclass that does not is sound only while its worker makes no
// virtual call until it sees the stop (its pass held until then). None of the
// waits may run on the object's own worker thread.
class CQV_SrvThread : public CQV_Object {
public:
    // Keeps the two logs without using or freeing them; NULL allowed.
    CQV_SrvThread(CQV_DayLog* pNormalLog, CQV_DayLog* pErrorLog);
    ~CQV_SrvThread() override;

    // Creates the worker (suspended, resumed once STARTING is stored) from
    // INIT or STOPPED after OnStart agrees; a restart closes the earlier
    // worker's handle first. False otherwise, or when the thread can't be
    // made or resumed (then ended unrun, and the state is INIT).
    virtual bool Start();
    // Requests the end; INIT becomes STOPPED, a stopped state stays. Always true.
    virtual bool Stop();
    virtual bool Pause();
    virtual bool Resume();
    virtual DWORD GetThreadId();
    virtual INT32 GetState();
    virtual bool IsPauseSupported() = 0;
    virtual void* GetItem();
    virtual INT32 GetReservedValue();
    virtual UINT32 GetClientCount();
    virtual CQV_SrvThread* GetClient(UINT32 nPosition);
    // The object's lock, re-entrant.
    virtual void Lock();
    virtual void Unlock();
    // Called by Start with the lock held, before the worker exists; false vetoes.
    virtual bool OnStart();
    // One work pass on the worker, without the lock; false ends the worker
    // through OnError in ERROR_STOPPED.
    virtual bool RunPass();
    // Answers true. Nothing in the framework calls it: Stop and the worker's
    // loop end the worker without it.
    virtual bool OnStop();
    virtual bool OnReservedA();
    virtual bool OnReservedB();
    // Called once on the worker after a failed pass, without the lock.
    virtual bool OnError();
    virtual void Maintain();

    // The destructor's clean-up: stop, join, close the handle, delete the lock.
    void Shutdown();
    // Returns once the state is steady; a transitional state (STARTING
    // included) without a live worker settles to STOPPED.
    void WaitForSteadyState();
    // Repeats the stop request until INIT, STOPPED or ERROR_STOPPED; then no
    // pass is under way and none begins until the next Start.
    void WaitUntilStopped();
    void* DequeueItem();
    // Each yields first, then tests the state word.
    bool IsStopRequested();
    bool IsPauseRequested();
    bool IsResumeRequested();
    bool IsErrorRequested();
    void ReservedOpA(ULONG_PTR pParam);
    bool ReservedOpB(INT32 nParam, void* pParam, BYTE bParam);

    static DWORD WINAPI ThreadProc(LPVOID pvParam);

protected:
    CQV_DayLog* m_pErrorLog;
    CQV_DayLog* m_pNormalLog;
    ULONG_PTR m_pParam;
    QUEUE m_itemQueue;
    std::atomic<HANDLE> m_hThread;
    CRITICAL_SECTION m_cs;
    std::atomic<DWORD> m_dwThreadId;  // read by GetThreadId without the lock
    INT32 m_nReserved;
    BYTE m_bReservedA;
    BYTE m_bReservedB;
    std::atomic<INT32> m_nState;

private:
    static bool IsTransitional(INT32 nState);
    // Tests the handle under the lock: Start and Shutdown close it only
    // under the lock, so no wait ever meets a handle being closed.
    bool IsWorkerAlive();
    // Waits for an ended worker's thread and closes its handle; lock held.
    void CloseWorkerHandle();
};

// A worker-thread object with one extra value; it can't be paused.
class CQV_SrvClient : public CQV_SrvThread {
public:
    CQV_SrvClient(ULONG_PTR pParam, INT32 nParam, CQV_DayLog* pNormalLog, CQV_DayLog* pErrorLog);
    // Stops and joins the worker before this part is taken down.
    ~CQV_SrvClient() override;

    bool IsPauseSupported() override;

    bool ReservedClientOpA(void* pParam, INT32 nParam);
    bool ReservedClientOpB(void* pParam, INT32 nParam);

protected:
    INT32 m_nParam;
};
