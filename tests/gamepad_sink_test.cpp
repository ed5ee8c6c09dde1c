// The gamepad stand-in: reports written to its path the way the driver writes
// them (open, one 5-byte write, close, for every report) are all recorded, in
// order, with sound time stamps; a closed sink's path no longer opens.
#include "gamepad_sink.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD c_dwLongMs = 20000;  // generous: the reader only has to get a turn

// One report, opened, written and closed exactly as the driver does it.
bool WriteReport(const char* pszPath, BYTE bLeft, BYTE bRight)
{
    // The two values go into the last two bytes and the first three stay 0, which is the layout
    // ExpectReport checks on the receiving side.
    BYTE Buf[5] = {0, 0, 0, bLeft, bRight};
    // OPEN_EXISTING makes a path that is gone fail here instead of creating a file of that name.
    // The tests of closed sinks depend on this failure.
    HANDLE h = CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD Ret = 0;
    BOOL fOk = WriteFile(h, Buf, sizeof(Buf), &Ret, NULL);
    CloseHandle(h);
    // A short write counts as a failure too: WriteFile must succeed and must have taken all 5
    // bytes.
    return fOk && Ret == sizeof(Buf);
}

// Opens with the same access and share flags as WriteReport, so true means a writer could have
// opened the path at that moment. It closes the handle at once and writes nothing.
bool PathOpens(const char* pszPath)
{
    HANDLE h = CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

// Uses EXPECT throughout, so one bad report lists each wrong byte and the test goes on. A failure
// is reported at these lines, which is why callers in loops add SCOPED_TRACE with the index.
void ExpectReport(const QvReport& rep, BYTE bLeft, BYTE bRight)
{
    EXPECT_EQ(5u, rep.cb);
    EXPECT_EQ(0, rep.ab[0]);
    EXPECT_EQ(0, rep.ab[1]);
    EXPECT_EQ(0, rep.ab[2]);
    EXPECT_EQ(bLeft, rep.ab[3]);
    EXPECT_EQ(bRight, rep.ab[4]);
}

}  // namespace

TEST(GamepadSink, OpenGivesAPathInBothWidths)
{
    CQvGamepadSink sink;
    EXPECT_STREQ("", sink.Path());
    ASSERT_TRUE(sink.Open());
    const char* psz = sink.Path();
    const WCHAR* pwsz = sink.WidePath();
    ASSERT_NE('\0', psz[0]);
    // The index is declared outside the loop because the wide terminator is checked at the same
    // position afterwards. The cast through unsigned char stops a byte above 0x7F from being
    // sign-extended: 0xE9 must compare as 0x00E9, not 0xFFE9.
    size_t i = 0;
    for (; psz[i] != '\0'; ++i)
        EXPECT_EQ(static_cast<WCHAR>(static_cast<unsigned char>(psz[i])), pwsz[i]) << i;
    EXPECT_EQ(0, pwsz[i]);
    EXPECT_TRUE(PathOpens(psz));
    EXPECT_FALSE(sink.Open()) << "an open sink is left as it is";
    EXPECT_STREQ(psz, sink.Path());
}

TEST(GamepadSink, TwoSinksHaveTheirOwnPathsAndReports)
{
    CQvGamepadSink sinkA;
    CQvGamepadSink sinkB;
    ASSERT_TRUE(sinkA.Open());
    ASSERT_TRUE(sinkB.Open());
    EXPECT_STRNE(sinkA.Path(), sinkB.Path());
    ASSERT_TRUE(WriteReport(sinkA.Path(), 1, 2));
    ASSERT_TRUE(WriteReport(sinkB.Path(), 3, 4));
    ASSERT_TRUE(WriteReport(sinkB.Path(), 5, 6));
    // A successful write does not mean the report is already in the list, so each test waits for
    // the count before it looks at the reports.
    ASSERT_TRUE(sinkA.WaitForCount(1, c_dwLongMs));
    ASSERT_TRUE(sinkB.WaitForCount(2, c_dwLongMs));
    // WaitForCount is content with at least the number asked for. The quiet spell gives a report
    // that strayed over from sinkB time to show up before the exact size is checked.
    ASSERT_TRUE(sinkA.WaitQuiet(100, c_dwLongMs));
    std::vector<QvReport> vA = sinkA.Reports();
    std::vector<QvReport> vB = sinkB.Reports();
    ASSERT_EQ(1u, vA.size());
    ASSERT_EQ(2u, vB.size());
    ExpectReport(vA[0], 1, 2);
    ExpectReport(vB[0], 3, 4);
    ExpectReport(vB[1], 5, 6);
}

TEST(GamepadSink, OneWriterIsRecordedInOrder)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    // Read before the first write, so it is a lower bound for every stamp in this test.
    const double dStartMs = sink.NowMs();
    EXPECT_GE(dStartMs, 0.0);
    // The left value climbs from 0 to 49 while the right one falls from 200 to 151. The ranges
    // never meet, so swapped bytes show up as well as lost or reordered reports.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(WriteReport(sink.Path(), static_cast<BYTE>(i), static_cast<BYTE>(200 - i))) << i;
    ASSERT_TRUE(sink.WaitForCount(50, c_dwLongMs));
    ASSERT_TRUE(sink.WaitQuiet(200, c_dwLongMs));
    const double dEndMs = sink.NowMs();
    EXPECT_EQ(50u, sink.Count());
    std::vector<QvReport> v = sink.Reports();
    ASSERT_EQ(50u, v.size());
    // Starting from dStartMs lets the first report go through the same check as the rest. Equal
    // stamps are allowed, as two reports may fall on one clock reading.
    double dPrevMs = dStartMs;
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        ExpectReport(v[i], static_cast<BYTE>(i), static_cast<BYTE>(200 - i));
        EXPECT_GE(v[i].dMs, dPrevMs);
        EXPECT_LE(v[i].dMs, dEndMs);
        dPrevMs = v[i].dMs;
    }
}

TEST(GamepadSink, FourWritersAtOnceLoseNothing)
{
    const int c_cThreads = 4;
    const int c_cEach = 50;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    std::string strPath = sink.Path();
    // One counter for each writer, and each thread touches only its own, so no lock is needed. The
    // main thread reads them after the joins.
    int rgcFailed[c_cThreads] = {};
    std::vector<std::thread> vThreads;
    for (int t = 0; t < c_cThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The path and
        // the counters are captured by reference and outlive the threads, which are joined below.
        vThreads.emplace_back([&strPath, &rgcFailed, t] {
            for (int i = 0; i < c_cEach; ++i) {
                if (!WriteReport(strPath.c_str(), static_cast<BYTE>(t + 1), static_cast<BYTE>(i)))
                    ++rgcFailed[t];
            }
        });
    }
    // The joins come before the next ASSERT, which could leave the function early: destroying a
    // std::thread that is still joinable ends the process.
    for (std::thread& th : vThreads)
        th.join();
    for (int t = 0; t < c_cThreads; ++t)
        EXPECT_EQ(0, rgcFailed[t]) << "writer " << t << " found the path busy or gone";
    ASSERT_TRUE(sink.WaitForCount(c_cThreads * c_cEach, c_dwLongMs));
    ASSERT_TRUE(sink.WaitQuiet(200, c_dwLongMs));
    std::vector<QvReport> v = sink.Reports();
    ASSERT_EQ(static_cast<size_t>(c_cThreads * c_cEach), v.size());
    // Each writer's reports are all there, in its own order; stamps never go back.
    int rgiNext[c_cThreads] = {};
    double dPrevMs = 0.0;
    for (size_t k = 0; k < v.size(); ++k) {
        SCOPED_TRACE(k);
        const QvReport& rep = v[k];
        EXPECT_EQ(5u, rep.cb);
        EXPECT_EQ(0, rep.ab[0] | rep.ab[1] | rep.ab[2]);
        // Writers send t + 1, so a report of all zeros gives -1 here and is stopped by the range
        // checks before it can index rgiNext.
        int t = rep.ab[3] - 1;
        ASSERT_GE(t, 0);
        ASSERT_LT(t, c_cThreads);
        EXPECT_EQ(rgiNext[t], rep.ab[4]) << "writer " << t;
        // Continues from the number seen, not from the one expected, so a single gap gives one
        // failure instead of one for each later report.
        rgiNext[t] = rep.ab[4] + 1;
        EXPECT_GE(rep.dMs, dPrevMs);
        dPrevMs = rep.dMs;
    }
    // Catches reports missing at the end of a writer's run, where no later number would reveal the
    // gap.
    for (int t = 0; t < c_cThreads; ++t)
        EXPECT_EQ(c_cEach, rgiNext[t]) << "writer " << t;
}

TEST(GamepadSink, AClosedSinkNoLongerOpensAndKeepsItsReports)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    // A copy of its own, so the text after Close can be compared with the text from before it.
    std::string strPath = sink.Path();
    ASSERT_TRUE(WriteReport(strPath.c_str(), 7, 8));
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    sink.Close();
    EXPECT_FALSE(PathOpens(strPath.c_str()));
    EXPECT_FALSE(WriteReport(strPath.c_str(), 9, 9));
    EXPECT_STREQ(strPath.c_str(), sink.Path());
    // Only the first report may be here: the refused write of 9, 9 must leave no trace, and
    // closing must not drop what was recorded.
    std::vector<QvReport> v = sink.Reports();
    ASSERT_EQ(1u, v.size());
    ExpectReport(v[0], 7, 8);
    sink.Close();  // a second close does nothing
    EXPECT_FALSE(PathOpens(strPath.c_str()));
}

TEST(GamepadSink, ReopenedSinkStartsAfreshOnANewPath)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    std::string strFirst = sink.Path();
    ASSERT_TRUE(WriteReport(sink.Path(), 1, 1));
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    sink.Close();
    ASSERT_TRUE(sink.Open());
    EXPECT_STRNE(strFirst.c_str(), sink.Path());
    // The old report must be gone. Otherwise the wait for one report below would succeed at once
    // and element 0 would be the old 1, 1.
    EXPECT_EQ(0u, sink.Count());
    EXPECT_FALSE(PathOpens(strFirst.c_str()));
    ASSERT_TRUE(WriteReport(sink.Path(), 2, 2));
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    ExpectReport(sink.Reports()[0], 2, 2);
}

TEST(GamepadSink, DestructorClosesThePath)
{
    // Declared outside the block so that the path outlives the sink. Close is not called here,
    // which leaves the closing to the destructor alone.
    std::string strPath;
    {
        CQvGamepadSink sink;
        ASSERT_TRUE(sink.Open());
        strPath = sink.Path();
        ASSERT_TRUE(PathOpens(strPath.c_str()));
    }
    EXPECT_FALSE(PathOpens(strPath.c_str()));
}

TEST(GamepadSink, StampsLieBetweenTheClockReadingsAroundTheWrite)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const double dBeforeMs = sink.NowMs();
        ASSERT_TRUE(WriteReport(sink.Path(), static_cast<BYTE>(i), 0));
        // Element i exists only once i + 1 reports are in. The wait also has to come before
        // dAfterMs is read, or the stamp could be later than that reading.
        ASSERT_TRUE(sink.WaitForCount(static_cast<size_t>(i) + 1, c_dwLongMs));
        const double dAfterMs = sink.NowMs();
        const QvReport rep = sink.Reports()[i];
        EXPECT_GE(rep.dMs, dBeforeMs);
        EXPECT_LE(rep.dMs, dAfterMs);
    }
}

TEST(GamepadSink, ClearEmptiesTheListAndRecordingGoesOn)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    ASSERT_TRUE(WriteReport(sink.Path(), 1, 2));
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    sink.Clear();
    EXPECT_EQ(0u, sink.Count());
    EXPECT_TRUE(sink.Reports().empty());
    ASSERT_TRUE(WriteReport(sink.Path(), 3, 4));
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    std::vector<QvReport> v = sink.Reports();
    ASSERT_EQ(1u, v.size());
    ExpectReport(v[0], 3, 4);
}

TEST(GamepadSink, WaitsGiveUpAtTheirDeadline)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    ASSERT_TRUE(WriteReport(sink.Path(), 1, 1));
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    // A count that is already reached succeeds even with no time to wait.
    EXPECT_TRUE(sink.WaitForCount(0, 0));
    EXPECT_TRUE(sink.WaitForCount(1, 0));
    const double dBeforeMs = sink.NowMs();
    EXPECT_FALSE(sink.WaitForCount(2, 50));
    // The bound is 1 ms under the 50 asked for, so a wait that ends a fraction early by this clock
    // still passes.
    EXPECT_GE(sink.NowMs() - dBeforeMs, 49.0);
    // Quiet is measured from the last report: a window longer than the
    // deadline cannot be reached when the last report was just now.
    ASSERT_TRUE(WriteReport(sink.Path(), 2, 2));
    ASSERT_TRUE(sink.WaitForCount(2, c_dwLongMs));
    EXPECT_FALSE(sink.WaitQuiet(c_dwLongMs, 50));
    EXPECT_TRUE(sink.WaitQuiet(50, c_dwLongMs));
    const double dQuietAtMs = sink.NowMs();
    EXPECT_GE(dQuietAtMs - sink.Reports()[1].dMs, 50.0);
}

TEST(GamepadSink, WaitQuietWaitsOutAWriterThatKeepsWriting)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    std::string strPath = sink.Path();
    // A writer that writes until it has been seen 20 times, then stops.
    std::thread th([&sink, &strPath] {
        // Each write waits for the one before it to be recorded, so the gaps stay far below the
        // 1000 ms window unless the machine stalls, and quiet should come only after the twentieth
        // report.
        for (int i = 0; i < 20; ++i) {
            if (!WriteReport(strPath.c_str(), static_cast<BYTE>(i), 0))
                return;
            sink.WaitForCount(static_cast<size_t>(i) + 1, c_dwLongMs);
        }
    });
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    EXPECT_TRUE(sink.WaitQuiet(1000, c_dwLongMs));
    th.join();
    EXPECT_EQ(20u, sink.Count()) << "quiet came before the writer was done";
}

TEST(GamepadSink, CloseReleasesEveryHandleAndThread)
{
    {
        // The first use may set up process-wide things once.
        CQvGamepadSink sink;
        ASSERT_TRUE(sink.Open());
        ASSERT_TRUE(WriteReport(sink.Path(), 1, 1));
        ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    }
    // Taken after the first sink is destroyed, so what it set up for good is part of the baseline.
    const DWORD cHandles = QvProcessHandleCount();
    const DWORD cThreads = QvProcessThreadCount();
    for (int i = 0; i < 5; ++i) {
        CQvGamepadSink sink;
        ASSERT_TRUE(sink.Open());
        ASSERT_TRUE(WriteReport(sink.Path(), 1, 1));
        ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
        // Shows that an open sink does raise the thread count; without that, the equal counts at
        // the end would prove little.
        EXPECT_GT(QvProcessThreadCount(), cThreads);
        sink.Close();
    }
    // Exact equality after five rounds: one handle kept by each sink would show as five too many.
    EXPECT_EQ(cHandles, QvProcessHandleCount());
    EXPECT_EQ(cThreads, QvProcessThreadCount());
}
