// The client-list server: positions, the reaping pass, deletion of the
// clients and the failures that move the server to SRVSTATE_ERROR_STOPPING.
#include "QV_Alloc.h"
#include "QV_SrvServer.h"
#include "qv_wait.h"
#include "lock_owner.h"
#include "srvthread_hook.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Which clients were deleted, in order, and the server's state at each.
struct DELETELOG {
    std::mutex mtx;
    std::string szDeleted;
    std::vector<INT32> rgnServerState;
    // While this is NULL, only the names are logged; a test sets it to have the server's state
    // recorded at each deletion as well.
    CQV_SrvThread* pServer = NULL;
};

class CTrackedClient : public CQV_SrvClient {
public:
    CTrackedClient(char chName, DELETELOG* pLog, bool fFailPass = false)
        : CQV_SrvClient(0, 0, NULL, NULL), m_chName(chName), m_pLog(pLog), m_fFailPass(fFailPass)
    {
    }

    ~CTrackedClient() override
    {
        // The worker calls this class's RunPass, which reads m_fFailPass, so it has to end before
        // the derived part of the object goes away.
        WaitUntilStopped();
        std::lock_guard<std::mutex> guard(m_pLog->mtx);
        m_pLog->szDeleted += m_chName;
        if (m_pLog->pServer != NULL)
            m_pLog->rgnServerState.push_back(m_pLog->pServer->GetState());
    }

    bool RunPass() override
    {
        Sleep(1);
        // A false answer ends the worker in SRVSTATE_ERROR_STOPPED, which gives the tests a client
        // that failed by itself.
        return !m_fFailPass;
    }

private:
    char m_chName;
    DELETELOG* m_pLog;
    bool m_fFailPass;
};

std::string DeletedOf(DELETELOG* pLog)
{
    std::lock_guard<std::mutex> guard(pLog->mtx);
    return pLog->szDeleted;
}

// An empty list is treated differently by the two calls: PopClient answers NULL and leaves the
// state alone, while GetClient(0) counts as a bad position and stores the error state.
TEST(SrvServer, NewServerHasNoClientsAndPositionZeroIsAnError)
{
    CQV_SrvServer server(NULL, NULL);
    EXPECT_EQ(0u, server.GetClientCount());
    EXPECT_FALSE(server.IsPauseSupported());
    EXPECT_FALSE(server.Pause());
    EXPECT_EQ(nullptr, server.PopClient());
    EXPECT_EQ(SRVSTATE_INIT, server.GetState());
    EXPECT_EQ(nullptr, server.GetClient(0));
    EXPECT_EQ(SRVSTATE_ERROR_STOPPING, server.GetState());
    // No worker alive: the next wait settles the error to STOPPED.
    EXPECT_TRUE(server.Stop());
    EXPECT_EQ(SRVSTATE_STOPPED, server.GetState());
}

TEST(SrvServer, ClientsByPosition)
{
    DELETELOG log;
    CQV_SrvServer* pServer = QvNew<CQV_SrvServer>(nullptr, nullptr);
    ASSERT_NE(nullptr, pServer);
    CTrackedClient* pA = QvNew<CTrackedClient>('A', &log);
    CTrackedClient* pB = QvNew<CTrackedClient>('B', &log);
    CTrackedClient* pC = QvNew<CTrackedClient>('C', &log);
    pServer->AddClient(pA);
    pServer->AddClient(pB);
    pServer->AddClient(NULL);  // nothing
    pServer->AddClient(pC);
    EXPECT_EQ(3u, pServer->GetClientCount());
    EXPECT_EQ(pA, pServer->GetClient(0));
    EXPECT_EQ(pB, pServer->GetClient(1));
    EXPECT_EQ(pC, pServer->GetClient(2));
    EXPECT_EQ(SRVSTATE_INIT, pServer->GetState());

    // Three clients occupy positions 0 to 2, so 3 is the first bad one. The error changes the
    // state but not the list, which can still be read and popped afterwards.
    EXPECT_EQ(nullptr, pServer->GetClient(3));
    EXPECT_EQ(SRVSTATE_ERROR_STOPPING, pServer->GetState());
    EXPECT_EQ(nullptr, pServer->GetClient(0xFFFFFFFFu));
    EXPECT_EQ(3u, pServer->GetClientCount());

    // Popping passes ownership to the caller. That is why deleting the server logs only "BC", and
    // A has to be deleted separately.
    EXPECT_EQ(pA, pServer->PopClient());  // handed over, not deleted
    EXPECT_EQ("", DeletedOf(&log));
    EXPECT_EQ(2u, pServer->GetClientCount());
    EXPECT_EQ(pB, pServer->GetClient(0));
    EXPECT_EQ(pC, pServer->GetClient(1));

    delete pServer;
    EXPECT_EQ("BC", DeletedOf(&log));
    delete pA;
    EXPECT_EQ("BCA", DeletedOf(&log));
}

TEST(SrvServer, ReapingDeletesStoppedClientsAndKeepsTheOthersInOrder)
{
    DELETELOG log;
    CQV_SrvServer server(NULL, NULL);
    CTrackedClient* pA = QvNew<CTrackedClient>('A', &log);
    CTrackedClient* pB = QvNew<CTrackedClient>('B', &log);
    CTrackedClient* pC = QvNew<CTrackedClient>('C', &log);
    CTrackedClient* pD = QvNew<CTrackedClient>('D', &log, true);
    ASSERT_TRUE(pA->Start());
    ASSERT_TRUE(QvWaitFor([&] { return pA->GetState() == SRVSTATE_RUNNING; }));
    pB->Stop();
    ASSERT_EQ(SRVSTATE_STOPPED, pB->GetState());
    ASSERT_TRUE(pD->Start());
    ASSERT_TRUE(QvWaitFor([&] { return pD->GetState() == SRVSTATE_ERROR_STOPPED; }));
    ASSERT_EQ(SRVSTATE_INIT, pC->GetState());
    for (CTrackedClient* p : {pA, pB, pC, pD})
        server.AddClient(p);

    server.Maintain();
    EXPECT_EQ("BD", DeletedOf(&log));
    ASSERT_EQ(2u, server.GetClientCount());
    EXPECT_EQ(pA, server.GetClient(0));
    EXPECT_EQ(pC, server.GetClient(1));
    EXPECT_EQ(SRVSTATE_INIT, server.GetState());

    // Nothing more to reap; a kept client goes back without an allocation,
    // so one that would fail loses no client and reports no error.
    QvFailAllocation(1);
    server.ReapClients();
    QvFailAllocation(0);
    EXPECT_EQ("BD", DeletedOf(&log));
    ASSERT_EQ(2u, server.GetClientCount());
    EXPECT_EQ(pA, server.GetClient(0));
    EXPECT_EQ(pC, server.GetClient(1));
    EXPECT_EQ(SRVSTATE_INIT, server.GetState());
}

TEST(SrvServer, ReapingAnEmptyListDoesNothing)
{
    CQV_SrvServer server(NULL, NULL);
    // Compared after the pass to show that reaping an empty list leaves the allocation count where
    // it was.
    LONG cAllocs = QvAllocationCount();
    server.Maintain();
    EXPECT_EQ(0u, server.GetClientCount());
    EXPECT_EQ(SRVSTATE_INIT, server.GetState());
    EXPECT_EQ(cAllocs, QvAllocationCount());
}

TEST(SrvServer, DeletingTheServerDeletesEveryClientBeforeItsWorkerStops)
{
    DELETELOG log;
    CQV_SrvServer* pServer = QvNew<CQV_SrvServer>(nullptr, nullptr);
    ASSERT_NE(nullptr, pServer);
    log.pServer = pServer;
    ASSERT_TRUE(pServer->Start());
    ASSERT_TRUE(QvWaitFor([&] { return pServer->GetState() == SRVSTATE_RUNNING; }));

    CTrackedClient* pA = QvNew<CTrackedClient>('A', &log);
    CTrackedClient* pB = QvNew<CTrackedClient>('B', &log);
    CTrackedClient* pC = QvNew<CTrackedClient>('C', &log, true);
    ASSERT_TRUE(pA->Start());
    pB->Stop();
    ASSERT_TRUE(pC->Start());
    ASSERT_TRUE(QvWaitFor([&] { return pC->GetState() == SRVSTATE_ERROR_STOPPED; }));
    pServer->AddClient(pA);
    pServer->AddClient(pB);
    pServer->AddClient(pC);

    delete static_cast<CQV_Object*>(pServer);
    EXPECT_EQ("ABC", DeletedOf(&log));
    ASSERT_EQ(3u, log.rgnServerState.size());
    for (INT32 nState : log.rgnServerState)
        EXPECT_EQ(SRVSTATE_RUNNING, nState);
}

TEST(SrvServer, AllocationFailureInAddClientIsAnErrorAndLeavesTheClient)
{
    DELETELOG log;
    CQV_SrvServer server(NULL, NULL);
    CTrackedClient* pA = QvNew<CTrackedClient>('A', &log);
    ASSERT_NE(nullptr, pA);
    // Armed only after the client exists, so the failure hits AddClient's own allocation, and
    // switched off again before anything else runs.
    QvFailAllocation(1);
    server.AddClient(pA);
    QvFailAllocation(0);
    EXPECT_EQ(SRVSTATE_ERROR_STOPPING, server.GetState());
    EXPECT_EQ(0u, server.GetClientCount());
    EXPECT_EQ("", DeletedOf(&log));
    // A failed AddClient doesn't take ownership, so the client is still the test's to delete.
    delete pA;
    EXPECT_EQ("A", DeletedOf(&log));
}

TEST(SrvServer, ErrorStoredAfterItsWorkerEndedSettles)
{
    CQV_SrvServer server(NULL, NULL);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(QvWaitFor([&] { return server.GetState() == SRVSTATE_RUNNING; }));
    server.WaitUntilStopped();
    ASSERT_EQ(SRVSTATE_STOPPED, server.GetState());

    EXPECT_EQ(nullptr, server.GetClient(9));
    EXPECT_EQ(SRVSTATE_ERROR_STOPPING, server.GetState());
    EXPECT_TRUE(server.Start());  // settled to STOPPED, so a restart is allowed
    ASSERT_TRUE(QvWaitFor([&] { return server.GetState() == SRVSTATE_RUNNING; }));
}

TEST(SrvServer, ErrorWhileItsWorkerRunsEndsTheWorker)
{
    CQV_SrvServer server(NULL, NULL);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(QvWaitFor([&] { return server.GetState() == SRVSTATE_RUNNING; }));
    EXPECT_EQ(nullptr, server.GetClient(0));
    ASSERT_TRUE(QvWaitFor([&] { return server.GetState() == SRVSTATE_ERROR_STOPPED; }));
    EXPECT_FALSE(server.Start());
}

// Counts its passes and errors, and tells whether a chosen thread had to wait
// for its lock behind another chosen thread.
class CWatchedServer : public CQvLockOwner<CQV_SrvServer> {
public:
    CWatchedServer() : CQvLockOwner<CQV_SrvServer>(NULL, NULL) {}
    // The pass and OnError use this class's members: stop the worker first.
    ~CWatchedServer() override { WaitUntilStopped(); }

    void Lock() override
    {
        DWORD dwId = GetCurrentThreadId();
        if (dwId == m_dwWatched.load() && LockOwner() == m_dwBlocker.load())
            m_fWatchedBlocked.store(true);
        CQvLockOwner<CQV_SrvServer>::Lock();
    }

    bool RunPass() override
    {
        m_cPasses.fetch_add(1);
        while (m_fHoldPass.load())
            Sleep(1);
        Sleep(1);
        return true;
    }

    bool OnError() override
    {
        m_cErrors.fetch_add(1);
        return true;
    }

    std::atomic<int> m_cPasses{0};
    std::atomic<int> m_cErrors{0};
    std::atomic<bool> m_fHoldPass{false};
    std::atomic<DWORD> m_dwWatched{0};
    std::atomic<DWORD> m_dwBlocker{0xFFFFFFFFu};
    std::atomic<bool> m_fWatchedBlocked{false};
};

// A waiter finds no live worker under an error request and settles it; held
// there, another thread restarts the server and its new worker gets the same
// request. The settling must not erase that request: the new worker ends
// through OnError and the deletion returns.
TEST(SrvServer, SettlingNeverErasesTheRequestOfANewWorker)
{
    // A sanitizer's runtime starts a thread of its own with the first one made.
    std::thread([] {}).join();
    const DWORD cThreadsBefore = QvProcessThreadCount();
    CWatchedServer* pServer = new CWatchedServer;
    ASSERT_TRUE(pServer->Start());
    ASSERT_TRUE(QvWaitFor([&] { return pServer->m_cPasses.load() > 0; }));
    pServer->WaitUntilStopped();
    ASSERT_EQ(SRVSTATE_STOPPED, pServer->GetState());
    EXPECT_EQ(nullptr, pServer->GetClient(3));
    ASSERT_EQ(SRVSTATE_ERROR_STOPPING, pServer->GetState());

    std::atomic<DWORD> dwSettler{0};
    std::atomic<bool> fSequenceDone{false}, fHeld{false};
    std::thread restarter;
    CHookScope hook([&](CQV_SrvThread* pThread, SRVHOOK_POINT nPoint) {
        if (pThread != pServer || nPoint != SRVHOOK_SETTLE || GetCurrentThreadId() != dwSettler.load() ||
            fHeld.exchange(true))
            return;
        // Held before the settling store: the restart, its worker and the
        // second error all run, unless they must wait for the lock held here.
        // The new worker is held in its pass, so the error waits for it.
        restarter = std::thread([&] {
            pServer->m_dwWatched.store(GetCurrentThreadId());
            int cPasses = pServer->m_cPasses.load();
            EXPECT_TRUE(pServer->Start());
            EXPECT_TRUE(QvWaitFor([&] { return pServer->m_cPasses.load() > cPasses; }));
            EXPECT_EQ(nullptr, pServer->GetClient(3));
            fSequenceDone.store(true);
        });
        EXPECT_TRUE(QvWaitFor([&] { return fSequenceDone.load() || pServer->m_fWatchedBlocked.load(); }));
    });
    pServer->m_fHoldPass.store(true);
    std::thread settler([&] {
        dwSettler.store(GetCurrentThreadId());
        pServer->m_dwBlocker.store(GetCurrentThreadId());
        pServer->WaitForSteadyState();
    });
    settler.join();
    ASSERT_TRUE(fHeld.load());
    EXPECT_TRUE(QvWaitFor([&] { return fSequenceDone.load(); }));
    pServer->m_fHoldPass.store(false);
    restarter.join();
    EXPECT_TRUE(QvWaitFor([&] { return pServer->m_cErrors.load() == 1; })) << "state " << pServer->GetState();
    EXPECT_EQ(SRVSTATE_ERROR_STOPPED, pServer->GetState());
    ASSERT_TRUE(QvReturnsWithin([&] { delete pServer; })) << "the deletion hangs";
    EXPECT_TRUE(QvWaitFor([&] { return QvProcessThreadCount() == cThreadsBefore; }))
        << QvProcessThreadCount() << " threads, " << cThreadsBefore << " before";
}

}  // namespace
