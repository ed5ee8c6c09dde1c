// The daily log: folder creation, the entry layout byte for byte, attachments,
// the day change and the failure paths. The clock comes through the seam.
#include "QV_Alloc.h"
#include "QV_DayLog.h"
#include "seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives CQV_DayLog on real files and compares the results byte for byte. The fixture points
// g_pfnDayLogClock at a fake that returns g_stNow, so a test knows beforehand which day file, day
// folder and attachment name an entry gets. Tests build a log on a folder of their own, call Write
// and then look at what is on disk. Failure tests hold a file open without sharing or choose
// folder lengths around MAX_PATH, and expect the entry to be dropped whole. The threaded tests set
// one shared log against two logs on the same folder.
SYSTEMTIME g_stNow;
std::atomic<int> g_cClockReads{0};

void WINAPI FakeClock(LPSYSTEMTIME pst)
{
    *pst = g_stNow;
    // Atomic because writer threads of two logs can be here at once. g_stNow is a plain struct, so
    // set the clock only while no writer runs.
    g_cClockReads.fetch_add(1);
}

void SetClock(WORD wYear, WORD wMonth, WORD wDay, WORD wHour, WORD wMinute, WORD wSecond, WORD wMs)
{
    // Clears the whole struct first; wDayOfWeek stays 0 whatever the date.
    g_stNow = SYSTEMTIME();
    g_stNow.wYear = wYear;
    g_stNow.wMonth = wMonth;
    g_stNow.wDay = wDay;
    g_stNow.wHour = wHour;
    g_stNow.wMinute = wMinute;
    g_stNow.wSecond = wSecond;
    g_stNow.wMilliseconds = wMs;
}

bool Exists(const std::string& szPath)
{
    return GetFileAttributesA(szPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsFolder(const std::string& szPath)
{
    DWORD dwAttr = GetFileAttributesA(szPath.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so a missing path must
    // be ruled out first.
    return dwAttr != INVALID_FILE_ATTRIBUTES && (dwAttr & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The whole file, read back with the same calls on every platform; false when
// it can't be opened.
bool ReadAll(const std::string& szPath, std::string* pszData)
{
    // Shares reading only, so this open fails while another handle has the file open for writing.
    // Tests that read while the log object is alive therefore also show that Write closed its
    // file.
    HANDLE hFile = CreateFileA(szPath.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    DWORD cb = GetFileSize(hFile, NULL);
    pszData->assign(cb, '\0');
    DWORD cbRead = 0;
    // An empty file skips the read: cbRead stays 0, equals cb, and the result is an empty string
    // with success.
    BOOL fOk = cb == 0 || ReadFile(hFile, &(*pszData)[0], cb, &cbRead, NULL);
    CloseHandle(hFile);
    return fOk && cbRead == cb;
}

std::string FileText(const std::string& szPath)
{
    std::string szData;
    // A file that can't be opened fails the test here, so comparing the result with "" still
    // demands that the file exists.
    EXPECT_TRUE(ReadAll(szPath, &szData)) << szPath;
    return szData;
}

// Each test has its own tree c:\qvtest\DayLog<Test>; the names a test uses are
// fixed by the clock, so leftovers of an earlier run are removed by name.
class DayLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_cClockReads.store(0);
        SetClock(2012, 3, 5, 3, 7, 9, 45);
        m_szBase = std::string("c:\\qvtest\\DayLog") +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name();
        m_szFolder = m_szBase + "\\Log";
        CreateDirectoryA("c:\\qvtest", NULL);
        Scrub(m_szFolder);
    }

    // Removes what the log may have left in szFolder on the test's days.
    static void Scrub(const std::string& szFolder)
    {
        static const char* const rgszDays[] = {"20120305", "20111231", "20120101"};
        // These names follow from the clock settings in the tests, as hhmmss plus three digits of
        // milliseconds. A test that sets another time and writes an attachment needs its name
        // added, and a new date belongs in the list above.
        static const char* const rgszAtt[] = {"030709045", "235959999", "000000000", "030709007"};
        for (const char* pszDay : rgszDays) {
            std::string szDay = szFolder + "\\" + pszDay;
            for (const char* pszAtt : rgszAtt)
                DeleteFileA((szDay + "\\" + pszAtt + ".dat").c_str());
            // Works only on an empty folder, so the attachments are deleted first.
            RemoveDirectoryA(szDay.c_str());
            DeleteFileA((szDay + ".log").c_str());
        }
    }

    std::string DayFile(const char* pszDay = "20120305") const
    {
        return m_szFolder + "\\" + pszDay + ".log";
    }

    CQvSeam<PFN_QV_DAYLOG_CLOCK> m_clock{g_pfnDayLogClock, FakeClock};
    std::string m_szBase;
    std::string m_szFolder;
};

// The header for the time set in SetUp: 28 characters, with the milliseconds right-aligned in
// three places after the separating blank, so 45 shows as two blanks and "45".
const char kszHeader[] = "\n[2012/03/05 03:07:09  45]\n\t";

TEST_F(DayLogTest, EntriesWithoutAttachmentAreHeaderAndText)
{
    CQV_DayLog log(m_szFolder.c_str());
    ASSERT_TRUE(IsFolder(m_szFolder));
    log.Write("abc", NULL, 0);
    // A NULL attachment counts as none even with a size of 5: no reference is added and no day
    // folder appears.
    log.Write("second line", NULL, 5);
    EXPECT_EQ(std::string(kszHeader) + "abc" + kszHeader + "second line", FileText(DayFile()));
    EXPECT_EQ(28u, sizeof(kszHeader) - 1);
    EXPECT_FALSE(Exists(m_szFolder + "\\20120305"));
    // One clock reading for each entry, so all parts of an entry carry the same time.
    EXPECT_EQ(2, g_cClockReads.load());
}

TEST_F(DayLogTest, AttachmentIsStoredBesideAndReferenced)
{
    CQV_DayLog log(m_szFolder.c_str());
    // A zero byte, a line feed and a backslash show that the bytes are stored unchanged, without
    // stopping at the zero or translating line ends.
    const BYTE rgb[4] = {0x00, 0x0A, 0xFF, 0x5C};
    log.Write("abc", rgb, sizeof(rgb));
    const std::string szAtt = m_szFolder + "\\20120305\\030709045.dat";
    EXPECT_EQ(std::string(kszHeader) + "abc<" + szAtt + ">", FileText(DayFile()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rgb), sizeof(rgb)), FileText(szAtt));
}

// Empty text is a valid entry, unlike NULL text, which writes nothing.
TEST_F(DayLogTest, EmptyTextWritesTheHeaderAlone)
{
    CQV_DayLog log(m_szFolder.c_str());
    log.Write("", NULL, 0);
    EXPECT_EQ(std::string(kszHeader), FileText(DayFile()));
}

TEST_F(DayLogTest, MillisecondsAreBlankFilledInTheHeaderAndZeroFilledInTheName)
{
    CQV_DayLog log(m_szFolder.c_str());
    SetClock(2012, 3, 5, 3, 7, 9, 7);
    log.Write("x", "12", 2);
    const std::string szAtt = m_szFolder + "\\20120305\\030709007.dat";
    EXPECT_EQ("\n[2012/03/05 03:07:09   7]\n\tx<" + szAtt + ">", FileText(DayFile()));
    EXPECT_EQ("12", FileText(szAtt));
}

TEST_F(DayLogTest, MidnightSplitsTwoDayFiles)
{
    // The log is built while the clock says 5 March 2012, yet both entries land on their own
    // dates: the day is taken at each Write, not in the constructor.
    CQV_DayLog log(m_szFolder.c_str());
    SetClock(2011, 12, 31, 23, 59, 59, 999);
    log.Write("last", "L", 1);
    SetClock(2012, 1, 1, 0, 0, 0, 0);
    log.Write("first", "F", 1);

    const std::string szAttOld = m_szFolder + "\\20111231\\235959999.dat";
    const std::string szAttNew = m_szFolder + "\\20120101\\000000000.dat";
    EXPECT_EQ("\n[2011/12/31 23:59:59 999]\n\tlast<" + szAttOld + ">", FileText(DayFile("20111231")));
    EXPECT_EQ("\n[2012/01/01 00:00:00   0]\n\tfirst<" + szAttNew + ">", FileText(DayFile("20120101")));
    EXPECT_EQ("L", FileText(szAttOld));
    EXPECT_EQ("F", FileText(szAttNew));
}

TEST_F(DayLogTest, ConstructorMakesEveryMissingLevel)
{
    const std::string szFF = m_szBase + "\\FF";
    const std::string szErr = szFF + "\\Log\\Err";
    // Removed from the deepest level up, since a folder that still holds another can't be removed.
    // The assertion below stops the test if a level survived, because the constructor would then
    // have nothing to prove.
    RemoveDirectoryA(szErr.c_str());
    RemoveDirectoryA((szFF + "\\Log").c_str());
    RemoveDirectoryA(szFF.c_str());
    RemoveDirectoryA(m_szBase.c_str());
    ASSERT_FALSE(Exists(m_szBase));

    // CreateDirectoryA makes one level only, so every level existing shows
    // the parents were made first.
    { CQV_DayLog log(szErr.c_str()); }
    EXPECT_TRUE(IsFolder(m_szBase));
    EXPECT_TRUE(IsFolder(szFF));
    EXPECT_TRUE(IsFolder(szFF + "\\Log"));
    EXPECT_TRUE(IsFolder(szErr));

    // Again over existing folders: nothing changes, nothing is reported.
    CQV_DayLog again(szErr.c_str());
    EXPECT_TRUE(IsFolder(szErr));
}

// The name ends in a separator with no level after it. The other tests pass the folder without one
// and get the last level made too.
TEST_F(DayLogTest, TrailingBackslashMakesTheLevelsBeforeIt)
{
    const std::string szTrail = m_szBase + "\\Trail";
    RemoveDirectoryA(szTrail.c_str());
    CQV_DayLog log((szTrail + "\\").c_str());
    EXPECT_TRUE(IsFolder(szTrail));
}

TEST_F(DayLogTest, FolderWithoutBackslashCreatesNothing)
{
    const char kszName[] = "QvDayLogNoSeparator";
    RemoveDirectoryA(kszName);
    CQV_DayLog log(kszName);
    EXPECT_FALSE(Exists(kszName));
}

// In code page 932, 0x95 0x5C is one character whose trail byte has the
// backslash's code; it must never be taken for a separator. The native
// layer's code page is UTF-8, whose trail bytes are never 0x5C; under Wine
// code page 932 comes from a Japanese locale (a CTest entry of its own).
bool AnsiCodePageIs932()
{
#ifdef _WIN32
    return GetACP() == 932;
#else
    return false;
#endif
}

#define QV_REQUIRE_CODE_PAGE_932()                                                     \
    if (!AnsiCodePageIs932())                                                          \
        GTEST_SKIP() << "the ANSI code page is not 932 (natively it is UTF-8; under "  \
                        "Wine run with LC_ALL=ja_JP.UTF-8)"

struct SCANROW {
    const char* pszText;
    int iBackslash;  // -1: none
};

TEST(DoubleByteCodePage, BackslashScanStepsOverWholeCharacters)
{
    QV_REQUIRE_CODE_PAGE_932();
    const SCANROW rgRow[] = {
        {"a\\b", 1},
        {"\\", 0},
        {"", -1},
        {"\x95\x5c", -1},               // the trail byte alone is no separator
        {"\x95\x5c\\x", 2},
        {"a\x95\x5c" "b\\", 4},
        {"\x95\x5c\x95\x5c\\", 4},
        {"\x81\x81\\", 2},
        {"ab\x95", -1},                 // a lead byte before the terminator
    };
    for (const SCANROW& row : rgRow) {
        const char* psz = QvFindBackslash(row.pszText);
        EXPECT_EQ(row.iBackslash, psz == NULL ? -1 : static_cast<int>(psz - row.pszText))
            << ::testing::PrintToString(row.pszText);
    }
}

TEST_F(DayLogTest, DoubleByteFolderNameIsOneLevel)
{
    QV_REQUIRE_CODE_PAGE_932();
    // A cut at the trail byte would make the level "a" (Wine drops the lone
    // lead byte) before "a<0x95 0x5C>b".
    const std::string szLevel = m_szBase + "\\a\x95\x5c" "b";
    const std::string szCut = m_szBase + "\\a";
    RemoveDirectoryA((szLevel + "\\Log").c_str());
    RemoveDirectoryA(szLevel.c_str());
    RemoveDirectoryA(szCut.c_str());
    ASSERT_FALSE(Exists(szCut));

    CQV_DayLog log((szLevel + "\\Log").c_str());
    EXPECT_TRUE(IsFolder(szLevel));
    EXPECT_TRUE(IsFolder(szLevel + "\\Log"));
    EXPECT_FALSE(Exists(szCut));
    log.Write("abc", NULL, 0);
    EXPECT_EQ(std::string(kszHeader) + "abc", FileText(szLevel + "\\Log\\20120305.log"));
    DeleteFileA((szLevel + "\\Log\\20120305.log").c_str());
}

// NULL text is turned away before the clock is read, so even a usable attachment leaves no file or
// folder.
TEST_F(DayLogTest, NullTextDoesNothingAtAll)
{
    CQV_DayLog log(m_szFolder.c_str());
    log.Write(NULL, "att", 3);
    EXPECT_EQ(0, g_cClockReads.load());
    EXPECT_FALSE(Exists(DayFile()));
    EXPECT_FALSE(Exists(m_szFolder + "\\20120305"));
}

TEST_F(DayLogTest, ZeroSizeAttachmentMakesTheFolderButNoFileAndNoReference)
{
    CQV_DayLog log(m_szFolder.c_str());
    // The pointer decides whether the day folder is made, the size whether a file and a reference
    // follow. Compare a NULL pointer with size 5, which makes no folder.
    log.Write("abc", "unused", 0);
    EXPECT_TRUE(IsFolder(m_szFolder + "\\20120305"));
    EXPECT_FALSE(Exists(m_szFolder + "\\20120305\\030709045.dat"));
    EXPECT_EQ(std::string(kszHeader) + "abc", FileText(DayFile()));
}

TEST_F(DayLogTest, SameMillisecondAttachmentKeepsTheFirstAndDropsTheLater)
{
    // Two entries read one millisecond: the later one's attachment file
    // exists already, so the earlier entry keeps its bytes and the later one
    // leaves nothing in the day's file. One without attachment still goes in.
    CQV_DayLog log(m_szFolder.c_str());
    log.Write("one", "BBB", 3);
    log.Write("two", "AAAAAAAA", 8);
    log.Write("three", NULL, 0);
    const std::string szAtt = m_szFolder + "\\20120305\\030709045.dat";
    EXPECT_EQ("BBB", FileText(szAtt));
    EXPECT_EQ(std::string(kszHeader) + "one<" + szAtt + ">" + kszHeader + "three", FileText(DayFile()));
    EXPECT_EQ(3, g_cClockReads.load());
}

TEST_F(DayLogTest, DayFileHeldOpenDropsTheEntry)
{
    CQV_DayLog log(m_szFolder.c_str());
    // Share mode 0 makes the log's own open fail. OPEN_ALWAYS creates the file, which is why it
    // exists and is empty afterwards.
    HANDLE hHeld = CreateFileA(DayFile().c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    log.Write("dropped", "att", 3);
    CloseHandle(hHeld);
    EXPECT_EQ("", FileText(DayFile()));
    // No attachment either: the day file has to be open before the attachment is written, so a
    // dropped entry leaves no orphan.
    EXPECT_FALSE(Exists(m_szFolder + "\\20120305\\030709045.dat"));

    // The dropped entry isn't kept for later, and the same log object works again once the file is
    // free.
    log.Write("kept", NULL, 0);
    EXPECT_EQ(std::string(kszHeader) + "kept", FileText(DayFile()));
}

TEST_F(DayLogTest, AttachmentThatCantBeMadeDropsTheWholeEntry)
{
    CQV_DayLog log(m_szFolder.c_str());
    const std::string szAtt = m_szFolder + "\\20120305\\030709045.dat";
    // CreateFileA doesn't make folders, so the day folder must exist before the attachment can be
    // held.
    CreateDirectoryA((m_szFolder + "\\20120305").c_str(), NULL);
    HANDLE hHeld = CreateFileA(szAtt.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    DWORD cb = 0;
    WriteFile(hHeld, "old", 3, &cb, NULL);
    // The day file opens but the attachment doesn't. The header must wait for the attachment, or
    // the file would hold an entry without its text.
    log.Write("dropped", "new bytes", 9);
    CloseHandle(hHeld);
    EXPECT_EQ("", FileText(DayFile()));  // opened and closed again, empty
    EXPECT_EQ("old", FileText(szAtt));
}

TEST_F(DayLogTest, TwoLogsOnOneFolderNeverMixTheirEntries)
{
    CQV_DayLog logA(m_szFolder.c_str());
    CQV_DayLog logB(m_szFolder.c_str());
    const int kcEntries = 200;
    // Each text is 6 characters, such as "A0007;", so that every entry has the same length and the
    // file can be cut into entries by position.
    auto writer = [](CQV_DayLog* pLog, char chName) {
        for (int i = 0; i < kcEntries; ++i) {
            char szText[16];
            StringCchPrintfA(szText, sizeof(szText), "%c%04d;", chName, i);
            pLog->Write(szText, NULL, 0);
        }
    };
    std::thread thA(writer, &logA, 'A');
    std::thread thB(writer, &logB, 'B');
    thA.join();
    thB.join();

    // Whole entries only; those that met the other log's open were dropped.
    const std::string szData = FileText(DayFile());
    const size_t cbEntry = 28 + 6;
    // A length that isn't a multiple of 34 would mean a partly written entry.
    ASSERT_EQ(0u, szData.size() % cbEntry);
    size_t cEntries = szData.size() / cbEntry;
    // How many entries are dropped depends on timing, so only the bounds are checked: at least
    // one, at most 400.
    EXPECT_GT(cEntries, 0u);
    EXPECT_LE(cEntries, 2u * kcEntries);
    for (size_t i = 0; i < cEntries; ++i) {
        std::string szEntry = szData.substr(i * cbEntry, cbEntry);
        ASSERT_EQ(kszHeader, szEntry.substr(0, 28)) << i;
        ASSERT_TRUE(szEntry[28] == 'A' || szEntry[28] == 'B') << i;
        // Offset 33 is the last of the 34 bytes; the semicolon there shows the text is complete.
        ASSERT_EQ(';', szEntry[33]) << i;
    }
}

TEST_F(DayLogTest, OneLogSerialisesItsEntries)
{
    CQV_DayLog log(m_szFolder.c_str());
    const int kcEntries = 200;
    auto writer = [&log](char chName) {
        for (int i = 0; i < kcEntries; ++i) {
            char szText[16];
            StringCchPrintfA(szText, sizeof(szText), "%c%04d;", chName, i);
            log.Write(szText, NULL, 0);
        }
    };
    std::thread thA(writer, 'A');
    std::thread thB(writer, 'B');
    thA.join();
    thB.join();

    const std::string szData = FileText(DayFile());
    const size_t cbEntry = 28 + 6;
    // With one shared log the writers wait for each other instead of losing entries, so all 400
    // must be there: 400 * 34 = 13600 bytes.
    ASSERT_EQ(2u * kcEntries * cbEntry, szData.size());
    // Next number expected from each writer. The two may interleave freely, but each one's own
    // entries must appear in the order written.
    int rgnNext[2] = {0, 0};
    for (size_t i = 0; i < 2u * kcEntries; ++i) {
        std::string szEntry = szData.substr(i * cbEntry, cbEntry);
        ASSERT_EQ(kszHeader, szEntry.substr(0, 28)) << i;
        int iWriter = szEntry[28] == 'A' ? 0 : 1;
        char szExpected[16];
        StringCchPrintfA(szExpected, sizeof(szExpected), "%c%04d;", szEntry[28], rgnNext[iWriter]++);
        ASSERT_EQ(std::string(szExpected), szEntry.substr(28)) << i;
    }
}

// A folder of exactly cch characters below szBase, in levels short enough for
// every file system.
std::string LongFolder(const std::string& szBase, size_t cch)
{
    std::string sz = szBase;
    while (sz.size() < cch) {
        // One character goes to the backslash. From a base of 53 to 236, three levels of 60 fit
        // exactly: 53, 114, 175, 236.
        size_t cchLevel = cch - sz.size() - 1;
        if (cchLevel > 60)
            cchLevel = 60;
        // One character is missing, and a backslash alone would add no level.
        if (cchLevel == 0) {  // no room for a level of its own: lengthen the last
            sz += 'z';
            continue;
        }
        sz += "\\" + std::string(cchLevel, static_cast<char>('a' + sz.size() % 26));
    }
    // A base already longer than cch comes back unchanged, so callers assert the length they need.
    return sz;
}

TEST_F(DayLogTest, ReferenceThatWouldNotFitDropsTheEntry)
{
    // 236 characters: the day's file (249) and the attachment name (259) fit,
    // the reference "<...>" (261) does not.
    const std::string szFolder = LongFolder(m_szBase, 236);
    ASSERT_EQ(236u, szFolder.size());
    CQV_DayLog log(szFolder.c_str());
    ASSERT_TRUE(IsFolder(szFolder));
    const std::string szDayFile = szFolder + "\\20120305.log";
    // Scrub only knows m_szFolder, so leftovers in this long folder are removed by hand.
    DeleteFileA(szDayFile.c_str());
    RemoveDirectoryA((szFolder + "\\20120305").c_str());

    // The lengths are checked before anything is opened or made, so neither the day file nor the
    // day folder appears. A blocked attachment, by contrast, leaves an empty day file.
    log.Write("dropped", "att", 3);
    EXPECT_FALSE(Exists(szDayFile));
    EXPECT_FALSE(Exists(szFolder + "\\20120305"));

    // Without an attachment there is no reference to fit, and the same folder takes the entry.
    log.Write("kept", NULL, 0);
    EXPECT_EQ(std::string(kszHeader) + "kept", FileText(szDayFile));
    DeleteFileA(szDayFile.c_str());
}

TEST_F(DayLogTest, DayFileNameThatWouldNotFitDropsTheEntry)
{
    // 247 characters: the day's file name would need 260.
    const std::string szFolder = LongFolder(m_szBase, 247);
    ASSERT_EQ(247u, szFolder.size());
    CQV_DayLog log(szFolder.c_str());
    log.Write("dropped", NULL, 0);
    // The name a cut to MAX_PATH - 1 characters would give, ending in ".lo"; no file may turn up
    // under it.
    const std::string szCut = (szFolder + "\\20120305.log").substr(0, 259);
    EXPECT_FALSE(Exists(szCut));
}

TEST_F(DayLogTest, FolderThatDoesNotFitIsNeverCut)
{
    const std::string szFolder = LongFolder(m_szBase + "\\Over", 300);
    // Starts searching past "\Over\", so the backslash found is the one that ends the first level
    // below Over.
    const std::string szFirstLevel = szFolder.substr(0, szFolder.find('\\', m_szBase.size() + 6));
    RemoveDirectoryA(szFirstLevel.c_str());
    RemoveDirectoryA((m_szBase + "\\Over").c_str());
    CQV_DayLog log(szFolder.c_str());
    // Over is the topmost level the constructor would have to add, so its absence shows that not
    // even the leading levels of a too long path were made.
    EXPECT_FALSE(Exists(m_szBase + "\\Over"));
    log.Write("dropped", "att", 3);
    EXPECT_FALSE(Exists(m_szBase + "\\Over"));
}

TEST_F(DayLogTest, DeletedThroughTheObjectRoot)
{
    // Deleting through the base pointer needs a virtual destructor in CQV_Object, and the object
    // has to come from QvNew in a form that plain delete can release.
    CQV_Object* pObj = QvNew<CQV_DayLog>(m_szFolder.c_str());
    ASSERT_NE(nullptr, pObj);
    static_cast<CQV_DayLog*>(pObj)->Write("abc", NULL, 0);
    delete pObj;
    EXPECT_EQ(std::string(kszHeader) + "abc", FileText(DayFile()));
}

}  // namespace
