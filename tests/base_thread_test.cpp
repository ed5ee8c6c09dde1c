// The worker-thread framework: the state table, the worker's loop, the waits
// and the clean-up, with small subclasses that count what the worker does.
#include "QV_Alloc.h"
#include "QV_SrvThread.h"
#include "call_faults.h"
#include "srvthread_hook.h"
#include "qv_wait.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <typeinfo>

namespace {

const DWORD kdwNoId = 0xFFFFFFFFu;

// What a worker object did; it outlives the object so that a deletion can be
// checked afterwards.
struct WORKLOG {
    std::atomic<int> cOnStart{0};
    // Begun and ended are counted apart so that a test can tell a pass in progress (begun is one
    // ahead) from a finished one.
    std::atomic<int> cPassesBegun{0};
    std::atomic<int> cPassesEnded{0};
    std::atomic<int> cErrors{0};
    std::atomic<DWORD> dwPassThread{0};
    std::atomic<DWORD> dwErrorThread{0};
    std::atomic<bool> fJoined{false};
    std::atomic<bool> fPassAfterJoin{false};
    // -1 here and in cPassesAtJoin means the destructor hasn't got that far yet.
    std::atomic<INT32> nStateAtJoin{-1};
    std::atomic<int> cPassesAtJoin{-1};
};

class CTestWorker : public CQV_SrvClient {
public:
    explicit CTestWorker(WORKLOG* pLog) : CQV_SrvClient(0x1234, 7, NULL, NULL), m_pLog(pLog) {}

    ~CTestWorker() override
    {
        // The pass uses this class's members: stop the worker first.
        WaitUntilStopped();
        // Taken after the worker has ended, so both values are final. fJoined is set last; a pass
        // that finds it set has run after the join and reports itself through fPassAfterJoin.
        m_pLog->nStateAtJoin.store(GetState());
        m_pLog->cPassesAtJoin.store(m_pLog->cPassesEnded.load());
        m_pLog->fJoined.store(true);
    }

    bool OnStart() override
    {
        m_pLog->cOnStart.fetch_add(1);
        // Calling an empty std::function throws, hence the test. The hook runs inside Start,
        // before its answer is known, which lets a test act in the middle of a start.
        if (m_fnOnStart)
            m_fnOnStart();
        return m_fAllowStart.load();
    }

    // The worker's first look takes the lock; a test can hold it back there,
    // hold another chosen thread before the lock, and see whether that
    // thread has to wait behind an owner.
    void Lock() override
    {
        DWORD dwId = GetCurrentThreadId();
        if (dwId == m_dwThreadId.load()) {
            m_fWorkerAtLock.store(true);
            while (m_fHoldWorkerLock.load())
                Sleep(1);
        } else if (dwId == m_dwWatchedThread.load()) {
            m_fWatchedAtLock.store(true);
            while (m_fHoldWatchedLock.load())
                Sleep(1);
            DWORD dwOwner = m_dwLockOwner.load();
            if (dwOwner != 0 && dwOwner != dwId)
                m_fWatchedBlocked.store(true);
        }
        CQV_SrvClient::Lock();
        if (m_cLockDepth++ == 0)
            m_dwLockOwner.store(dwId);
    }

    void Unlock() override
    {
        if (--m_cLockDepth == 0)
            m_dwLockOwner.store(0);
        CQV_SrvClient::Unlock();
    }

    bool RunPass() override
    {
        if (m_pLog->fJoined.load())
            m_pLog->fPassAfterJoin.store(true);
        // fetch_add answers the old value, so adding 1 numbers the passes from 1. With
        // m_nFailOnPass at 3 the third pass fails; the default -1 matches no pass.
        int nPass = m_pLog->cPassesBegun.fetch_add(1) + 1;
        m_pLog->dwPassThread.store(GetCurrentThreadId());
        while (m_fHoldPass.load())
            Sleep(1);
        if (m_dwPassSleepMs.load() != 0)
            Sleep(m_dwPassSleepMs.load());
        // Counted before the result is returned, so a failing pass still counts as ended.
        m_pLog->cPassesEnded.fetch_add(1);
        return nPass != m_nFailOnPass.load();
    }

    bool OnError() override
    {
        m_pLog->cErrors.fetch_add(1);
        m_pLog->dwErrorThread.store(GetCurrentThreadId());
        return false;  // ignored
    }

    // The worker's first look comes through here; a test can hold it back.
    INT32 GetState() override
    {
        // Only the worker is held. Other threads can go on asking for the state, which is how a
        // test sees STARTING while the worker waits.
        if (GetCurrentThreadId() == m_dwThreadId.load()) {
            while (m_fHoldFirstLook.load())
                Sleep(1);
        }
        return CQV_SrvClient::GetState();
    }

    HANDLE ThreadHandle() { return m_hThread.load(); }
    // Bypasses the transitions, so a state can be stored that otherwise needs a live worker.
    void ForceState(INT32 nState) { m_nState.store(nState); }

    std::atomic<bool> m_fAllowStart{true};
    std::atomic<bool> m_fHoldPass{false};
    std::atomic<bool> m_fHoldFirstLook{false};
    std::atomic<DWORD> m_dwPassSleepMs{0};
    std::atomic<int> m_nFailOnPass{-1};
    std::atomic<bool> m_fHoldWorkerLock{false};
    std::atomic<bool> m_fWorkerAtLock{false};
    std::atomic<DWORD> m_dwWatchedThread{0};
    std::atomic<bool> m_fWatchedAtLock{false};
    std::atomic<bool> m_fHoldWatchedLock{false};
    std::atomic<bool> m_fWatchedBlocked{false};
    std::function<void()> m_fnOnStart;

private:
    WORKLOG* m_pLog;
    std::atomic<DWORD> m_dwLockOwner{0};
    int m_cLockDepth = 0;  // changed only by the thread holding the lock
};

// A direct subclass of the abstract base, with nothing but the pause answer.
class CPlainThread : public CQV_SrvThread {
public:
    CPlainThread() : CQV_SrvThread(NULL, NULL) {}
    bool IsPauseSupported() override { return false; }
};

TEST(SrvThread, NewObjectAnswers)
{
    WORKLOG log;
    CTestWorker client(&log);
    CPlainThread plain;
    CQV_SrvThread* rgp[] = {&client, &plain};
    for (CQV_SrvThread* p : rgp) {
        EXPECT_EQ(SRVSTATE_INIT, p->GetState());
        EXPECT_EQ(kdwNoId, p->GetThreadId());
        EXPECT_EQ(nullptr, p->GetItem());
        EXPECT_EQ(nullptr, p->DequeueItem());
        EXPECT_EQ(0, p->GetReservedValue());
        EXPECT_EQ(0u, p->GetClientCount());
        // The base class answers NULL for any position without touching the state, unlike the
        // client-list server, where a bad position is an error.
        EXPECT_EQ(nullptr, p->GetClient(0));
        EXPECT_EQ(nullptr, p->GetClient(0xFFFFFFFFu));
        EXPECT_FALSE(p->IsPauseSupported());
        EXPECT_FALSE(p->IsStopRequested());
        EXPECT_FALSE(p->IsErrorRequested());
        EXPECT_TRUE(p->ReservedOpB(1, NULL, 1));
        EXPECT_EQ(SRVSTATE_INIT, p->GetState());  // queries change nothing
    }
    EXPECT_FALSE(client.ReservedClientOpA(NULL, 0));
    EXPECT_FALSE(client.ReservedClientOpB(NULL, 0));
    EXPECT_EQ(nullptr, client.ThreadHandle());
    EXPECT_EQ(0, log.cOnStart.load());
}

TEST(SrvThread, ThreadProcWithoutObjectReturnsZero)
{
    EXPECT_EQ(0u, CQV_SrvThread::ThreadProc(NULL));
}

TEST(SrvThread, StopOnNewObjectStopsWithoutThreadAndStartStillWorks)
{
    WORKLOG log;
    CTestWorker worker(&log);
    EXPECT_TRUE(worker.Stop());
    EXPECT_EQ(SRVSTATE_STOPPED, worker.GetState());
    EXPECT_EQ(nullptr, worker.ThreadHandle());
    EXPECT_EQ(kdwNoId, worker.GetThreadId());

    EXPECT_TRUE(worker.Start());
    EXPECT_NE(nullptr, worker.ThreadHandle());
    EXPECT_TRUE(QvWaitFor([&] { return log.cPassesEnded.load() >= 2; }));
}

TEST(SrvThread, StartRunsPassesOnTheWorkerUntilStopped)
{
    WORKLOG log;
    CTestWorker worker(&log);
    ASSERT_TRUE(worker.Start());
    INT32 nState = worker.GetState();
    EXPECT_TRUE(nState == SRVSTATE_STARTING || nState == SRVSTATE_RUNNING) << nState;
    DWORD dwId = worker.GetThreadId();
    EXPECT_NE(kdwNoId, dwId);
    EXPECT_NE(GetCurrentThreadId(), dwId);
    EXPECT_EQ(1, log.cOnStart.load());

    ASSERT_TRUE(QvWaitFor([&] { return log.cPassesEnded.load() >= 3; }));
    EXPECT_EQ(SRVSTATE_RUNNING, worker.GetState());
    EXPECT_EQ(dwId, log.dwPassThread.load());

    EXPECT_FALSE(worker.Start());  // already running: nothing changes
    EXPECT_EQ(1, log.cOnStart.load());
    EXPECT_EQ(dwId, worker.GetThreadId());
    EXPECT_EQ(SRVSTATE_RUNNING, worker.GetState());

    EXPECT_TRUE(worker.Stop());
    ASSERT_TRUE(QvWaitFor([&] { return worker.GetState() == SRVSTATE_STOPPED; }));
    worker.WaitUntilStopped();
    int cPasses = log.cPassesBegun.load();
    EXPECT_EQ(cPasses, log.cPassesEnded.load());
    EXPECT_EQ(0, log.cErrors.load());
    EXPECT_EQ(SRVSTATE_STOPPED, worker.GetState());
    EXPECT_EQ(cPasses, log.cPassesBegun.load());
}

// OnStart is asked before a thread is created. Its refusal therefore leaves no handle, no id and
// no pass to undo.
TEST(SrvThread, OnStartVetoLeavesInitWithoutThread)
{
    WORKLOG log;
    CTestWorker worker(&log);
    worker.m_fAllowStart.store(false);
    EXPECT_FALSE(worker.Start());
    EXPECT_EQ(1, log.cOnStart.load());
    EXPECT_EQ(SRVSTATE_INIT, worker.GetState());
    EXPECT_EQ(nullptr, worker.ThreadHandle());
    EXPECT_EQ(kdwNoId, worker.GetThreadId());
    EXPECT_EQ(0, log.cPassesBegun.load());
}

TEST(SrvThread, FailedPassEndsThroughOnErrorOnceAndBlocksRestart)
{
    WORKLOG log;
    CTestWorker worker(&log);
    worker.m_nFailOnPass.store(3);
    ASSERT_TRUE(worker.Start());
    DWORD dwId = worker.GetThreadId();
    ASSERT_TRUE(QvWaitFor([&] { return worker.GetState() == SRVSTATE_ERROR_STOPPED; }));
    EXPECT_EQ(1, log.cErrors.load());
    EXPECT_EQ(dwId, log.dwErrorThread.load());
    EXPECT_EQ(3, log.cPassesBegun.load());

    EXPECT_FALSE(worker.Start());
    EXPECT_EQ(1, log.cOnStart.load());
    EXPECT_TRUE(worker.Stop());
    EXPECT_EQ(SRVSTATE_ERROR_STOPPED, worker.GetState());
    worker.WaitUntilStopped();
    EXPECT_EQ(SRVSTATE_ERROR_STOPPED, worker.GetState());
    EXPECT_EQ(1, log.cErrors.load());
    EXPECT_EQ(3, log.cPassesBegun.load());
}

TEST(SrvThread, RestartAfterNormalStopRunsANewWorker)
{
    WORKLOG log;
    CTestWorker worker(&log);
    ASSERT_TRUE(worker.Start());
    DWORD dwFirst = worker.GetThreadId();
    ASSERT_TRUE(QvWaitFor([&] { return log.cPassesEnded.load() >= 1; }));
    worker.WaitUntilStopped();
    ASSERT_EQ(SRVSTATE_STOPPED, worker.GetState());
    int cFirstRun = log.cPassesEnded.load();

    ASSERT_TRUE(worker.Start());
    DWORD dwSecond = worker.GetThreadId();
    EXPECT_NE(kdwNoId, dwSecond);
    EXPECT_NE(dwFirst, dwSecond);
    ASSERT_TRUE(QvWaitFor([&] { return log.cPassesEnded.load() >= cFirstRun + 2; }));
    EXPECT_EQ(dwSecond, log.dwPassThread.load());
    EXPECT_EQ(2, log.cOnStart.load());
}

// A handle that was closed is no handle any more, unless the new worker's
// handle took over its value (which an open handle can't give away).
bool WasClosed(HANDLE hEarlier, HANDLE hNow)
{
    return hEarlier == hNow || WaitForSingleObject(hEarlier, 0) == WAIT_FAILED;
}

// Starts the worker, lets it end a pass and stops it again.
void RunAPassAndStop(CTestWorker* pWorker, WORKLOG* pLog)
{
    int cBefore = pLog->cPassesEnded.load();
    ASSERT_TRUE(pWorker->Start());
    ASSERT_TRUE(QvWaitFor([&] { return pLog->cPassesEnded.load() > cBefore; }));
    pWorker->WaitUntilStopped();
    ASSERT_EQ(SRVSTATE_STOPPED, pWorker->GetState());
}

TEST(SrvThread, RestartsCloseTheEarlierHandles)
{
    WORKLOG log;
    CTestWorker worker(&log);
    ASSERT_NO_FATAL_FAILURE(RunAPassAndStop(&worker, &log));
    for (int i = 0; i < 4; ++i) {
        HANDLE hEarlier = worker.ThreadHandle();
        ASSERT_NE(nullptr, hEarlier);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hEarlier, INFINITE));
        ASSERT_NO_FATAL_FAILURE(RunAPassAndStop(&worker, &log));
        EXPECT_TRUE(WasClosed(hEarlier, worker.ThreadHandle())) << i;
    }

    // A vetoed restart closes the last worker's handle as well.
    HANDLE hLast = worker.ThreadHandle();
    worker.m_fAllowStart.store(false);
    EXPECT_FALSE(worker.Start());
    EXPECT_EQ(SRVSTATE_INIT, worker.GetState());
    EXPECT_EQ(nullptr, worker.ThreadHandle());
    EXPECT_EQ(kdwNoId, worker.GetThreadId());
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(hLast, 0));
}

TEST(SrvThread, StopWhileStartingWaitsForRunning)
{
    WORKLOG log;
    CTestWorker worker(&log);
    worker.m_fHoldFirstLook.store(true);
    ASSERT_TRUE(worker.Start());
    EXPECT_EQ(SRVSTATE_STARTING, worker.GetState());

    std::atomic<bool> fStopped{false};
    std::thread stopper([&] {
        worker.Stop();
        fStopped.store(true);
    });
    // Stop may not act on STARTING: it waits for the worker's first look.
    Sleep(100);
    EXPECT_FALSE(fStopped.load());
    EXPECT_EQ(SRVSTATE_STARTING, worker.GetState());

    worker.m_fHoldFirstLook.store(false);
    stopper.join();
    ASSERT_TRUE(QvWaitFor([&] { return worker.GetState() == SRVSTATE_STOPPED; }));
    EXPECT_EQ(0, log.cErrors.load());
}

TEST(SrvThread, StopBeforeTheWorkersFirstLookIsNotLost)
{
    // A Stop that passed its wait before Start stored STARTING takes the lock
    // after Start has released it, before the worker's first look.
    // The worker comes to its first look's lock before that Stop takes the
    // lock, and takes it only after the Stop: whatever the worker read
    // before its lock must not overwrite the stop.
    WORKLOG log;
    CTestWorker worker(&log);
    worker.m_fHoldWorkerLock.store(true);
    worker.m_fHoldWatchedLock.store(true);
    std::thread stopper;
    worker.m_fnOnStart = [&] {
        stopper = std::thread([&] {
            worker.m_dwWatchedThread.store(GetCurrentThreadId());
            worker.Stop();
            worker.m_fHoldWorkerLock.store(false);
        });
        EXPECT_TRUE(QvWaitFor([&] { return worker.m_fWatchedAtLock.load(); }));
    };
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(QvWaitFor([&] { return worker.m_fWorkerAtLock.load(); }));
    worker.m_fHoldWatchedLock.store(false);
    stopper.join();
    ASSERT_TRUE(QvWaitFor([&] { return worker.GetState() == SRVSTATE_ERROR_STOPPED; }));
    worker.WaitUntilStopped();
    EXPECT_EQ(0, log.cPassesBegun.load());
    EXPECT_EQ(0, log.cErrors.load());
    EXPECT_FALSE(worker.Start());
}

TEST(SrvThread, FailedPassWhileStopDecidesStillEndsThroughOnError)
{
    // Stop has read RUNNING and holds the lock; the pass fails and the worker
    // stores ERROR_STOPPING without the lock; only then does Stop change the
    // state. The error must survive the stop.
    WORKLOG log;
    CTestWorker worker(&log);
    worker.m_fHoldPass.store(true);
    worker.m_nFailOnPass.store(1);
    std::atomic<bool> fStopRead{false}, fHoldStop{true}, fPassFailed{false}, fHoldWorker{true};
    CHookScope hook([&](CQV_SrvThread* pThread, SRVHOOK_POINT nPoint) {
        if (pThread != &worker)
            return;
        if (nPoint == SRVHOOK_STOP_READ && !fStopRead.exchange(true)) {
            while (fHoldStop.load())
                Sleep(1);
        } else if (nPoint == SRVHOOK_PASS_FAILED) {
            fPassFailed.store(true);
            while (fHoldWorker.load())
                Sleep(1);
        }
    });
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(QvWaitFor([&] { return log.cPassesBegun.load() == 1; }));
    std::thread stopper([&] { worker.Stop(); });
    ASSERT_TRUE(QvWaitFor([&] { return fStopRead.load(); }));
    worker.m_fHoldPass.store(false);
    ASSERT_TRUE(QvWaitFor([&] { return fPassFailed.load(); }));
    fHoldStop.store(false);
    stopper.join();
    EXPECT_EQ(SRVSTATE_ERROR_STOPPING, worker.GetState());

    fHoldWorker.store(false);
    ASSERT_TRUE(QvWaitFor([&] { return worker.GetState() == SRVSTATE_ERROR_STOPPED; }));
    EXPECT_EQ(1, log.cErrors.load());
    EXPECT_EQ(1, log.cPassesBegun.load());
}

TEST(SrvThread, RestartNeverClosesAHandleAnotherThreadLooksAt)
{
    // An ended worker's handle is still held and a stale transitional state
    // makes a waiter test it; meanwhile a restart would close it.
    WORKLOG log;
    CTestWorker worker(&log);
    ASSERT_NO_FATAL_FAILURE(RunAPassAndStop(&worker, &log));
    HANDLE hEarlier = worker.ThreadHandle();
    ASSERT_NE(nullptr, hEarlier);
    worker.ForceState(SRVSTATE_ERROR_STOPPING);

    std::atomic<DWORD> dwLooker{0};
    std::atomic<bool> fLooking{false}, fClosed{false}, fClosedWhileLooking{false};
    CHookScope hook([&](CQV_SrvThread* pThread, SRVHOOK_POINT nPoint) {
        if (pThread != &worker)
            return;
        if (nPoint == SRVHOOK_HANDLE_LOOK && GetCurrentThreadId() == dwLooker.load()) {
            // Hold the look until the restart is shut out or has closed the handle.
            fLooking.store(true);
            EXPECT_TRUE(QvWaitFor([&] { return worker.m_fWatchedBlocked.load() || fClosed.load(); }));
            fLooking.store(false);
        } else if (nPoint == SRVHOOK_HANDLE_CLOSE) {
            if (fLooking.load())
                fClosedWhileLooking.store(true);
            fClosed.store(true);
        }
    });
    std::thread looker([&] {
        dwLooker.store(GetCurrentThreadId());
        worker.WaitForSteadyState();
    });
    ASSERT_TRUE(QvWaitFor([&] { return fLooking.load(); }));
    std::atomic<bool> fStarted{false};
    std::thread restarter([&] {
        worker.m_dwWatchedThread.store(GetCurrentThreadId());
        fStarted.store(worker.Start());
    });
    looker.join();
    restarter.join();
    EXPECT_FALSE(fClosedWhileLooking.load());
    EXPECT_TRUE(fStarted.load());
    EXPECT_TRUE(fClosed.load());
    EXPECT_TRUE(WasClosed(hEarlier, worker.ThreadHandle()));
    ASSERT_TRUE(QvWaitFor([&] { return worker.GetState() == SRVSTATE_RUNNING; }));
}

TEST(SrvThread, StopDuringAPassTakesEffectAfterIt)
{
    WORKLOG log;
    CTestWorker worker(&log);
    worker.m_fHoldPass.store(true);
    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(QvWaitFor([&] { return log.cPassesBegun.load() == 1; }));

    EXPECT_TRUE(worker.Stop());  // the pass holds no lock: at once
    EXPECT_EQ(SRVSTATE_STOPPING, worker.GetState());
    worker.m_fHoldPass.store(false);
    ASSERT_TRUE(QvWaitFor([&] { return worker.GetState() == SRVSTATE_STOPPED; }));
    worker.WaitUntilStopped();
    EXPECT_EQ(1, log.cPassesBegun.load());
    EXPECT_EQ(1, log.cPassesEnded.load());
}

TEST(SrvThread, DeletingARunningObjectFinishesThePassAndJoins)
{
    WORKLOG log;
    CTestWorker* pWorker = QvNew<CTestWorker>(&log);
    ASSERT_NE(nullptr, pWorker);
    pWorker->m_dwPassSleepMs.store(20);
    ASSERT_TRUE(pWorker->Start());
    ASSERT_TRUE(QvWaitFor([&] { return log.cPassesBegun.load() >= 2; }));

    delete static_cast<CQV_Object*>(pWorker);
    EXPECT_TRUE(log.fJoined.load());
    EXPECT_EQ(SRVSTATE_STOPPED, log.nStateAtJoin.load());
    EXPECT_EQ(log.cPassesBegun.load(), log.cPassesAtJoin.load());
    EXPECT_EQ(log.cPassesBegun.load(), log.cPassesEnded.load());
    EXPECT_FALSE(log.fPassAfterJoin.load());
}

TEST(SrvThread, PauseAndResumeAreRefusedOnAClient)
{
    WORKLOG log;
    CTestWorker worker(&log);
    EXPECT_FALSE(worker.Pause());
    EXPECT_FALSE(worker.Resume());
    EXPECT_EQ(SRVSTATE_INIT, worker.GetState());

    ASSERT_TRUE(worker.Start());
    ASSERT_TRUE(QvWaitFor([&] { return log.cPassesEnded.load() >= 1; }));
    EXPECT_FALSE(worker.Pause());
    EXPECT_FALSE(worker.Resume());
    EXPECT_EQ(SRVSTATE_RUNNING, worker.GetState());
}

// A worker that can't be resumed has run none of our code: the start fails
// as if the thread had not been made, no thread is left behind, and neither a
// wait nor the deletion hangs on STARTING.
TEST(SrvThread, FailedResumeIsAFailedStartAndLeavesNoThread)
{
    if (!QvCanFailCalls())
        GTEST_SKIP() << "needs the native layer's failing calls";
    // A sanitizer's runtime starts a thread of its own with the process's
    // first one (ThreadSanitizer does): the count is taken after one.
    std::thread([] {}).join();
    const DWORD cThreadsBefore = QvProcessThreadCount();
    WORKLOG* pLog = new WORKLOG;
    CTestWorker* pWorker = new CTestWorker(pLog);
    {
        CQvCallFault fault("ResumeThread", 1, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_FALSE(pWorker->Start());
        EXPECT_TRUE(fault.Failed());
    }
    EXPECT_EQ(SRVSTATE_INIT, pWorker->GetState());
    EXPECT_EQ(kdwNoId, pWorker->GetThreadId());
    EXPECT_EQ(nullptr, pWorker->ThreadHandle());
    EXPECT_TRUE(QvWaitFor([&] { return QvProcessThreadCount() == cThreadsBefore; }))
        << QvProcessThreadCount() << " threads, " << cThreadsBefore << " before";
    EXPECT_TRUE(QvReturnsWithin([&] { pWorker->Stop(); }));
    EXPECT_EQ(SRVSTATE_STOPPED, pWorker->GetState());

    // The object is whole: it starts and runs afterwards.
    ASSERT_NO_FATAL_FAILURE(RunAPassAndStop(pWorker, pLog));
    EXPECT_EQ(0, pLog->cErrors.load());

    // And a failed resume of a restart: the deletion waits for nothing.
    {
        CQvCallFault fault("ResumeThread", 1, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_FALSE(pWorker->Start());
    }
    int cPasses = pLog->cPassesBegun.load();
    ASSERT_TRUE(QvReturnsWithin([&] { delete pWorker; })) << "the deletion hangs";
    EXPECT_EQ(cPasses, pLog->cPassesBegun.load());
    EXPECT_TRUE(pLog->fJoined.load());
    EXPECT_TRUE(QvWaitFor([&] { return QvProcessThreadCount() == cThreadsBefore; }));
    delete pLog;
}

// Start and Stop from each state, on an object without a worker (states the
// worker would store are forced), and the settling of transitional states.
struct STATEROW {
    INT32 nFrom;
    char chOp;  // 'S' Start, 'R' Start whose resume fails, 'T' Stop, 'W' WaitForSteadyState
    bool fAnswer;
    // A start lands in STARTING, but its worker may already have moved on, so the test accepts
    // RUNNING for that value too.
    INT32 nTo;
    // Expected OnStart calls. 0 on a refused Start shows that it was turned down before the hook
    // was asked.
    int cOnStart;
};

// The test framework finds this through the row's namespace and prints it in failure messages in
// place of raw bytes.
void PrintTo(const STATEROW& row, std::ostream* pos)
{
    *pos << row.chOp << " from " << row.nFrom;
}

std::string RowName(const ::testing::TestParamInfo<STATEROW>& tpi)
{
    static const char* const rgszState[] = {"Init", "Starting", "Running", "Stopping",
                                            "Stopped", "Pausing", "Paused", "Resuming",
                                            "ErrorStopping", "ErrorStopped"};
    const char chOp = tpi.param.chOp;
    const char* pszOp = chOp == 'S' ? "Start" : chOp == 'R' ? "StartUnresumed" : chOp == 'T' ? "Stop" : "Settle";
    return std::string(pszOp) + "From" + rgszState[tpi.param.nFrom];
}

class SrvThreadStates : public ::testing::TestWithParam<STATEROW> {};

TEST_P(SrvThreadStates, Transition)
{
    const STATEROW& row = GetParam();
    if (row.chOp == 'R' && !QvCanFailCalls())
        GTEST_SKIP() << "needs the native layer's failing calls";
    WORKLOG log;
    CTestWorker worker(&log);
    worker.m_fAllowStart.store(true);
    worker.ForceState(row.nFrom);
    bool fAnswer = true;
    if (row.chOp == 'S') {
        fAnswer = worker.Start();
    } else if (row.chOp == 'R') {
        CQvCallFault fault("ResumeThread", 1, ERROR_NOT_ENOUGH_MEMORY);
        fAnswer = worker.Start();
        EXPECT_TRUE(fault.Failed());
        EXPECT_EQ(kdwNoId, worker.GetThreadId());
        EXPECT_EQ(nullptr, worker.ThreadHandle());
    }
    else if (row.chOp == 'T')
        fAnswer = worker.Stop();
    else
        worker.WaitForSteadyState();
    EXPECT_EQ(row.fAnswer, fAnswer);
    INT32 nState = worker.GetState();
    if (row.nTo == SRVSTATE_STARTING)
        EXPECT_TRUE(nState == SRVSTATE_STARTING || nState == SRVSTATE_RUNNING) << nState;
    else
        EXPECT_EQ(row.nTo, nState);
    EXPECT_EQ(row.cOnStart, log.cOnStart.load());
    worker.WaitUntilStopped();  // never hangs, whatever was forced
}

INSTANTIATE_TEST_SUITE_P(
    SrvThread, SrvThreadStates,
    ::testing::Values(
        STATEROW{SRVSTATE_INIT, 'S', true, SRVSTATE_STARTING, 1},
        STATEROW{SRVSTATE_STOPPED, 'S', true, SRVSTATE_STARTING, 1},
        STATEROW{SRVSTATE_RUNNING, 'S', false, SRVSTATE_RUNNING, 0},
        STATEROW{SRVSTATE_PAUSED, 'S', false, SRVSTATE_PAUSED, 0},
        STATEROW{SRVSTATE_ERROR_STOPPED, 'S', false, SRVSTATE_ERROR_STOPPED, 0},
        STATEROW{SRVSTATE_STOPPING, 'S', true, SRVSTATE_STARTING, 1},  // settled to STOPPED first
        STATEROW{SRVSTATE_ERROR_STOPPING, 'S', true, SRVSTATE_STARTING, 1},
        STATEROW{SRVSTATE_INIT, 'R', false, SRVSTATE_INIT, 1},
        STATEROW{SRVSTATE_STOPPED, 'R', false, SRVSTATE_INIT, 1},
        STATEROW{SRVSTATE_INIT, 'T', true, SRVSTATE_STOPPED, 0},
        STATEROW{SRVSTATE_STOPPED, 'T', true, SRVSTATE_STOPPED, 0},
        STATEROW{SRVSTATE_ERROR_STOPPED, 'T', true, SRVSTATE_ERROR_STOPPED, 0},
        STATEROW{SRVSTATE_RUNNING, 'T', true, SRVSTATE_STOPPING, 0},
        STATEROW{SRVSTATE_PAUSED, 'T', true, SRVSTATE_STOPPING, 0},
        STATEROW{SRVSTATE_PAUSING, 'T', true, SRVSTATE_STOPPED, 0},
        STATEROW{SRVSTATE_STARTING, 'W', true, SRVSTATE_STOPPED, 0},  // no worker to take it up
        STATEROW{SRVSTATE_STOPPING, 'W', true, SRVSTATE_STOPPED, 0},
        STATEROW{SRVSTATE_PAUSING, 'W', true, SRVSTATE_STOPPED, 0},
        STATEROW{SRVSTATE_RESUMING, 'W', true, SRVSTATE_STOPPED, 0},
        STATEROW{SRVSTATE_ERROR_STOPPING, 'W', true, SRVSTATE_STOPPED, 0},
        STATEROW{SRVSTATE_RUNNING, 'W', true, SRVSTATE_RUNNING, 0},
        STATEROW{SRVSTATE_PAUSED, 'W', true, SRVSTATE_PAUSED, 0}),
    RowName);

// Deleting a running object while its worker goes on: every class the
// worker calls into stops it before its own part is taken down.
TEST(SrvThreadTeardown, PlainClientIsStoppedWhileStillAClient)
{
    CQV_SrvClient* pClient = QvNew<CQV_SrvClient>(0, 0, nullptr, nullptr);
    ASSERT_NE(nullptr, pClient);
    std::atomic<int> cStops{0};
    std::atomic<bool> fWhole{false};
    CHookScope hook([&](CQV_SrvThread* pThread, SRVHOOK_POINT nPoint) {
        if (pThread == pClient && nPoint == SRVHOOK_STOP_READ && cStops.fetch_add(1) == 0)
            fWhole.store(typeid(*pThread) == typeid(CQV_SrvClient));
    });
    ASSERT_TRUE(pClient->Start());
    ASSERT_TRUE(QvWaitFor([&] { return pClient->GetState() == SRVSTATE_RUNNING; }));
    delete static_cast<CQV_Object*>(pClient);
    EXPECT_EQ(1, cStops.load());
    EXPECT_TRUE(fWhole.load());
}

// A direct subclass that does not stop itself; its pass touches nothing of
// the object, so that a pass under way during the deletion stays sound.
struct BARELOG {
    std::atomic<int> cPasses{0};
    std::atomic<bool> fHold{false};
};
BARELOG g_bare;

class CBareWorker : public CQV_SrvThread {
public:
    CBareWorker() : CQV_SrvThread(NULL, NULL) {}
    bool IsPauseSupported() override { return false; }
    bool RunPass() override
    {
        g_bare.cPasses.fetch_add(1);
        while (g_bare.fHold.load())
            Sleep(1);
        return true;
    }
};

TEST(SrvThreadTeardown, DirectSubclassIsStoppedAndJoinedByTheBase)
{
    // The worker is held in its pass while the object is deleted, so it makes
    // no virtual call while the vtable changes; the base's destructor alone
    // must then stop and join it.
    g_bare.cPasses.store(0);
    g_bare.fHold.store(true);
    CBareWorker* pWorker = QvNew<CBareWorker>();
    ASSERT_NE(nullptr, pWorker);
    ASSERT_TRUE(pWorker->Start());
    ASSERT_TRUE(QvWaitFor([&] { return g_bare.cPasses.load() == 1; }));

    std::atomic<bool> fStopAsked{false}, fByBase{false}, fDeleted{false};
    CHookScope hook([&](CQV_SrvThread* pThread, SRVHOOK_POINT nPoint) {
        if (pThread == pWorker && nPoint == SRVHOOK_STOP_READ && !fStopAsked.load()) {
            fByBase.store(typeid(*pThread) == typeid(CQV_SrvThread));
            fStopAsked.store(true);
        }
    });
    std::thread deleter([&] {
        delete static_cast<CQV_Object*>(pWorker);
        fDeleted.store(true);
    });
    bool fAsked = QvWaitFor([&] { return fStopAsked.load(); });
    g_bare.fHold.store(false);
    if (!fAsked) {
        // The destructor waits for a worker nobody stopped: it can't end.
        deleter.detach();
        FAIL() << "deleting the object never asked its worker to stop";
    }
    deleter.join();
    EXPECT_TRUE(fDeleted.load());
    EXPECT_TRUE(fByBase.load());
    EXPECT_EQ(1, g_bare.cPasses.load());  // later passes were the base's own
}

}  // namespace
