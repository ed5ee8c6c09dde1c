// Reference counting of CQV_Object and the ring invariants of QUEUE.
#include "QV_DayLog.h"
#include "QV_Object.h"
#include "QV_Queue.h"
#include "QV_SrvServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// A copy would share what the original owns and free it twice: no object of
// the family can be copied, assigned or moved.
template <class T>
constexpr bool kfUncopyable = !std::is_copy_constructible<T>::value &&
                              !std::is_copy_assignable<T>::value &&
                              !std::is_move_constructible<T>::value &&
                              !std::is_move_assignable<T>::value;
static_assert(kfUncopyable<CQV_Object>, "CQV_Object can be copied");
static_assert(kfUncopyable<CQV_DayLog>, "CQV_DayLog can be copied");
static_assert(kfUncopyable<CQV_SrvThread>, "CQV_SrvThread can be copied");
static_assert(kfUncopyable<CQV_SrvClient>, "CQV_SrvClient can be copied");
static_assert(kfUncopyable<CQV_SrvServer>, "CQV_SrvServer can be copied");

// Atomic because the last Release in the concurrency test runs on one of several threads; SetUp
// sets it back to 0 so that no test inherits an earlier count.
std::atomic<int> g_cDestroyed{0};

// The destructor's increment is the evidence of deletion, since a test may not touch the object
// once it is gone. Count() reads m_cRef directly, so a test can look at the counter without
// changing it.
class CCounted : public CQV_Object {
public:
    ~CCounted() override { g_cDestroyed.fetch_add(1); }
    LONG Count() const { return m_cRef; }
};

class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override { g_cDestroyed.store(0); }
};

TEST_F(ObjectTest, ReleaseToZeroDeletesThroughVirtualDestructor)
{
    CQV_Object* pObj = new CCounted;
    // The count starts at 0, not 1, so the first AddRef gives 1 and one Release brings it back to
    // 0. The pointer has the base type, so the counter moves only if the delete reaches ~CCounted
    // virtually.
    EXPECT_EQ(1, pObj->AddRef());
    EXPECT_EQ(0, pObj->Release());
    EXPECT_EQ(1, g_cDestroyed.load());
}

TEST_F(ObjectTest, ReleaseAboveZeroKeepsTheObject)
{
    CCounted* pObj = new CCounted;
    EXPECT_EQ(0, pObj->Count());
    pObj->AddRef();
    EXPECT_EQ(2, pObj->AddRef());
    EXPECT_EQ(1, pObj->Release());
    EXPECT_EQ(0, g_cDestroyed.load());
    EXPECT_EQ(0, pObj->Release());
    EXPECT_EQ(1, g_cDestroyed.load());
}

// Deletion hangs on the count reaching exactly 0. A Release without an AddRef goes from 0 to -1
// and passes that point, so the object stays alive and the test must delete it itself.
TEST_F(ObjectTest, ReleaseOnNewObjectGivesMinusOneAndDeletesNothing)
{
    CCounted* pObj = new CCounted;
    EXPECT_EQ(-1, pObj->Release());
    EXPECT_EQ(0, g_cDestroyed.load());
    EXPECT_EQ(-1, pObj->Count());
    delete static_cast<CQV_Object*>(pObj);
    EXPECT_EQ(1, g_cDestroyed.load());
}

// 8 threads times 2000 releases use up exactly the 16000 references taken beforehand. Whatever the
// interleaving, one Release must see 0 and the other 15999 must not.
TEST_F(ObjectTest, ConcurrentReleasesDeleteExactlyOnce)
{
    const int kcThreads = 8;
    const int kcPerThread = 2000;
    CCounted* pObj = new CCounted;
    for (int i = 0; i < kcThreads * kcPerThread; ++i)
        pObj->AddRef();

    std::atomic<bool> fGo{false};
    std::atomic<int> cZeros{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kcThreads; ++t) {
        threads.emplace_back([&] {
            // Threads wait here until all have been created, so that their releases overlap
            // instead of running one thread after another.
            while (!fGo.load())
                std::this_thread::yield();
            for (int i = 0; i < kcPerThread; ++i) {
                if (pObj->Release() == 0)
                    cZeros.fetch_add(1);
            }
        });
    }
    fGo.store(true);
    // Joining comes before the checks: it makes the counters final and ends the use of the locals
    // that the lambdas capture by reference.
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(1, cZeros.load());
    EXPECT_EQ(1, g_cDestroyed.load());
}

// ---- queue ----

struct TNODE {
    // Has to stay the first member: RingFault and the walk steps cast a QUEUE_NODE* straight to
    // TNODE*, which works only while both share one address.
    QUEUE_NODE links;
    char ch;
};

// Checks every ring invariant and that the queue holds exactly szOrder, head
// first; answers a description of the first fault, empty when sound.
std::string RingFault(const QUEUE& q, const std::string& szOrder)
{
    // The checks build on each other: the count first, then the null ends, then the closing link.
    // Each pointer is known to be non-null before a later check follows it.
    if (q.cNodes != szOrder.size())
        return "count " + std::to_string(q.cNodes) + ", expected " + std::to_string(szOrder.size());
    if (q.cNodes == 0)
        return (q.pHead == NULL && q.pTail == NULL) ? "" : "empty queue with head or tail";
    if (q.pHead == NULL || q.pTail == NULL)
        return "non-empty queue without head or tail";
    if (q.pTail->pNext != q.pHead || q.pHead->pPrev != q.pTail)
        return "ring not closed between tail and head";
    std::string szSeen;
    const QUEUE_NODE* pNode = q.pHead;
    // Bounded by the count, not by meeting the head again, so a ring that loops back to some other
    // node still ends the walk.
    for (UINT32 i = 0; i < q.cNodes; ++i) {
        if (pNode->pNext->pPrev != pNode)
            return std::string("back link broken after ") + reinterpret_cast<const TNODE*>(pNode)->ch;
        szSeen += reinterpret_cast<const TNODE*>(pNode)->ch;
        // The tail may turn up only in the last position. With "ABC" it is allowed at i = 2;
        // meeting it at i = 0 or 1 means pTail is stale.
        if (i + 1 < q.cNodes && pNode == q.pTail)
            return "tail reached early";
        pNode = pNode->pNext;
    }
    if (pNode != q.pHead)
        return "walk of count nodes does not come back to the head";
    if (szSeen != szOrder)
        return "order " + szSeen + ", expected " + szOrder;
    return "";
}

// One step of a case: op and its node letters.
//   "P" x      push x              "O" x    pop, expecting x ('-' for NULL)
//   "R" x      remove x            "I" xy   insert y after x
//   "W" ""     walk keeping all    "F" x    walk freeing x
//   "S" n      walk stopped after n nodes put back
struct QSTEP {
    char op;
    const char* args;
};

// pszFinal is written by hand and compared with the model at the end, so a mistake in the model's
// own bookkeeping shows up too.
struct QCASE {
    const char* pszName;
    std::vector<QSTEP> steps;
    const char* pszFinal;
};

class QueueCases : public ::testing::TestWithParam<QCASE> {};

// Each step is applied twice, to the real queue and to szModel, a string of node letters with the
// head first. RingFault compares the two after every step, so a failure points at the step that
// caused it.
TEST_P(QueueCases, RingStaysSound)
{
    const QCASE& qc = GetParam();
    TNODE rgNodes[8];
    for (int i = 0; i < 8; ++i) {
        rgNodes[i].ch = static_cast<char>('A' + i);
        rgNodes[i].links.pPrev = rgNodes[i].links.pNext = NULL;
    }
    // Maps 'A' to 'H' onto the eight nodes; a letter outside that range would index past the
    // array.
    auto node = [&](char ch) { return &rgNodes[ch - 'A'].links; };
    QUEUE q;
    q.pHead = q.pTail = reinterpret_cast<QUEUE_NODE*>(&rgNodes[7]);  // garbage before init
    q.cNodes = 77;
    ASSERT_EQ(&q, QueueInit(&q));
    std::string szModel;
    ASSERT_EQ("", RingFault(q, szModel));

    for (size_t iStep = 0; iStep < qc.steps.size(); ++iStep) {
        const QSTEP& st = qc.steps[iStep];
        SCOPED_TRACE(std::string("step ") + std::to_string(iStep) + " " + st.op + st.args);
        switch (st.op) {
        case 'P':
            EXPECT_EQ(node(st.args[0]), QueuePush(&q, node(st.args[0])));
            szModel += st.args[0];
            break;
        case 'O': {
            // Front is read before the pop because both must name the same node, or both be NULL
            // on an empty queue.
            QUEUE_NODE* pFront = QueueFront(&q);
            QUEUE_NODE* pNode = QueuePop(&q);
            EXPECT_EQ(pFront, pNode);
            if (st.args[0] == '-') {
                EXPECT_EQ(nullptr, pNode);
            } else {
                EXPECT_EQ(node(st.args[0]), pNode);
                szModel.erase(0, 1);
            }
            break;
        }
        case 'R':
            EXPECT_EQ(node(st.args[0]), QueueRemove(&q, node(st.args[0])));
            // The letter must be queued at this point: find would otherwise give npos, and erase
            // throws on that.
            szModel.erase(szModel.find(st.args[0]), 1);
            break;
        case 'I':
            EXPECT_EQ(node(st.args[1]), QueueInsert(&q, node(st.args[1]), node(st.args[0])));
            szModel.insert(szModel.find(st.args[0]) + 1, 1, st.args[1]);
            break;
        case 'W':
        case 'F': {
            // The count is taken once, before the loop, because pops and pushes change cNodes.
            // Freeing B from ABC: A goes to the back (BCA), B stays out (CA), C goes to the back
            // (AC), so the survivors keep their order.
            UINT32 n = q.cNodes;
            std::string szVisited;
            for (UINT32 i = 0; i < n; ++i) {
                QUEUE_NODE* pNode = QueuePop(&q);
                ASSERT_NE(nullptr, pNode);
                char ch = reinterpret_cast<TNODE*>(pNode)->ch;
                szVisited += ch;
                if (st.op == 'F' && ch == st.args[0])
                    continue;  // "freed": stays out
                QueuePush(&q, pNode);
            }
            EXPECT_EQ(szModel, szVisited);
            if (st.op == 'F')
                szModel.erase(szModel.find(st.args[0]), 1);
            break;
        }
        case 'S': {
            int cStop = st.args[0] - '0';
            // Each round moves the head to the back, so stopping early leaves the queue rotated:
            // ABC with one round becomes BCA. The digit may not exceed the queue's length, or
            // substr throws.
            for (int i = 0; i < cStop; ++i)
                QueuePush(&q, QueuePop(&q));
            szModel = szModel.substr(cStop) + szModel.substr(0, cStop);
            break;
        }
        default:
            FAIL() << "bad step";
        }
        ASSERT_EQ("", RingFault(q, szModel));
    }
    EXPECT_EQ(std::string(qc.pszFinal), szModel);
}

// Each case's name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Queue, QueueCases,
    ::testing::Values(
        QCASE{"EmptyPopAndFront", {{'O', "-"}, {'O', "-"}}, ""},
        QCASE{"OneNode", {{'P', "A"}}, "A"},
        QCASE{"OneNodePopped", {{'P', "A"}, {'O', "A"}, {'O', "-"}}, ""},
        QCASE{"TwoNodes", {{'P', "A"}, {'P', "B"}}, "AB"},
        QCASE{"FifoOrder", {{'P', "A"}, {'P', "B"}, {'P', "C"}, {'O', "A"}, {'P', "A"}, {'O', "B"}}, "CA"},
        QCASE{"RemoveHead", {{'P', "A"}, {'P', "B"}, {'P', "C"}, {'R', "A"}}, "BC"},
        QCASE{"RemoveTail", {{'P', "A"}, {'P', "B"}, {'P', "C"}, {'R', "C"}}, "AB"},
        QCASE{"RemoveMiddle", {{'P', "A"}, {'P', "B"}, {'P', "C"}, {'R', "B"}}, "AC"},
        QCASE{"RemoveTailOfTwo", {{'P', "A"}, {'P', "B"}, {'R', "B"}, {'P', "C"}}, "AC"},
        QCASE{"RemoveDownToEmptyAndRefill", {{'P', "A"}, {'P', "B"}, {'R', "B"}, {'R', "A"}, {'P', "B"}}, "B"},
        QCASE{"WalkKeepingAll", {{'P', "A"}, {'P', "B"}, {'P', "C"}, {'W', ""}}, "ABC"},
        QCASE{"WalkFreeingOne", {{'P', "A"}, {'P', "B"}, {'P', "C"}, {'F', "B"}}, "AC"},
        QCASE{"WalkFreeingHead", {{'P', "A"}, {'P', "B"}, {'P', "C"}, {'F', "A"}}, "BC"},
        QCASE{"WalkFreeingTheOnlyNode", {{'P', "A"}, {'F', "A"}}, ""},
        QCASE{"WalkStoppedEarly", {{'P', "A"}, {'P', "B"}, {'P', "C"}, {'S', "1"}}, "BCA"},
        QCASE{"InsertAfterHead", {{'P', "A"}, {'P', "B"}, {'I', "AC"}}, "ACB"},
        QCASE{"InsertAfterTailMovesTail", {{'P', "A"}, {'P', "B"}, {'I', "BC"}, {'P', "D"}}, "ABCD"},
        QCASE{"InsertAfterOnlyNode", {{'P', "A"}, {'I', "AB"}}, "AB"},
        QCASE{"InsertAfterMiddleThenWalk", {{'P', "A"}, {'P', "B"}, {'P', "C"}, {'I', "BD"}, {'W', ""}, {'O', "A"}}, "BDC"}),
    [](const ::testing::TestParamInfo<QCASE>& tpi) { return std::string(tpi.param.pszName); });

TEST(Queue, RemoveOnEmptyQueueLeavesTheNodeAlone)
{
    QUEUE q;
    QueueInit(&q);
    TNODE a;
    a.ch = 'A';
    QUEUE_NODE sentinel;
    // Both links point to a node outside the queue, so any write by QueueRemove would show.
    a.links.pPrev = &sentinel;
    a.links.pNext = &sentinel;
    EXPECT_EQ(nullptr, QueueRemove(&q, &a.links));
    EXPECT_EQ(&sentinel, a.links.pPrev);
    EXPECT_EQ(&sentinel, a.links.pNext);
    EXPECT_EQ("", RingFault(q, ""));
}

TEST(Queue, TakenOutNodesKeepTheirLinks)
{
    QUEUE q;
    QueueInit(&q);
    TNODE a, b, c;
    a.ch = 'A';
    b.ch = 'B';
    c.ch = 'C';
    QueuePush(&q, &a.links);
    EXPECT_EQ(&a.links, a.links.pNext);
    EXPECT_EQ(&a.links, a.links.pPrev);
    QueuePush(&q, &b.links);
    EXPECT_EQ(&b.links, a.links.pNext);
    EXPECT_EQ(&b.links, a.links.pPrev);
    EXPECT_EQ(&a.links, b.links.pNext);
    EXPECT_EQ(&a.links, b.links.pPrev);
    QueuePush(&q, &c.links);

    EXPECT_EQ(&b.links, QueueRemove(&q, &b.links));
    // Removal leaves the node's own links as they were: b still points to a and c, although the
    // ring no longer contains it.
    EXPECT_EQ(&a.links, b.links.pPrev);
    EXPECT_EQ(&c.links, b.links.pNext);
    QueuePop(&q);
    EXPECT_EQ(&c.links, QueuePop(&q));
    EXPECT_EQ(&c.links, c.links.pNext);  // the only node's links point to itself
    EXPECT_EQ(&c.links, c.links.pPrev);
    EXPECT_EQ("", RingFault(q, ""));
}

// QueueLinkAfter changes links only and answers the anchor node, while QueueInsert answers the
// inserted one. The anchor here is the head of two nodes, so pTail stays right and only the count
// needs the caller's update.
TEST(Queue, LinkAfterSplicesWithoutTheHeader)
{
    QUEUE q;
    QueueInit(&q);
    TNODE a, b, c;
    a.ch = 'A';
    b.ch = 'B';
    c.ch = 'C';
    QueuePush(&q, &a.links);
    QueuePush(&q, &b.links);
    EXPECT_EQ(&a.links, QueueLinkAfter(&a.links, &c.links));
    EXPECT_EQ(2u, q.cNodes);  // the header is the caller's business
    ++q.cNodes;
    EXPECT_EQ("", RingFault(q, "ACB"));
}

}  // namespace
