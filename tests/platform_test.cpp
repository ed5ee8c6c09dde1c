// The Win32 semantics the driver relies on. The same tests run against the
// real API under Wine and against the native layer, so they pin the layer to
// Windows' behaviour: share modes, dispositions and their error codes, the
// registry's size protocol, suspended threads and waits, re-entrant locks,
// conversions and the bounded string calls.
#include "qv_platform.h"
#include "qv_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The cast keeps signed error constants from being compared with an unsigned DWORD. Use it
// straight after the call under test, as another API call in between may overwrite the last error.
#define EXPECT_LAST_ERROR(err) EXPECT_EQ(static_cast<DWORD>(err), GetLastError())

// Works only while a test is running, SetUp and TearDown included; outside of one,
// current_test_info() is null.
std::string CurrentTestName()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// A folder c:\qvtest\<test> of the test's own. The paths a test makes are
// named up front: leftovers of an earlier run are removed before the test,
// and everything is removed after it, deepest first.
class PlatformFiles : public ::testing::Test {
protected:
    // The results are not checked because either folder may already exist. The parent is made
    // first, since CreateDirectoryA creates one level only.
    void SetUp() override
    {
        m_strBase = "c:\\qvtest\\Platform" + CurrentTestName();
        CreateDirectoryA("c:\\qvtest", NULL);
        CreateDirectoryA(m_strBase.c_str(), NULL);
    }

    void TearDown() override
    {
        // The contents have to go first: RemoveDirectoryA refuses a folder that is not empty.
        RemoveAll();
        RemoveDirectoryA(m_strBase.c_str());
        RemoveDirectoryA("c:\\qvtest");  // fails while other tests use it
    }

    // Names the test's files and folders (parents before children).
    void Uses(std::vector<std::string> rgRelative)
    {
        m_rgRelative = std::move(rgRelative);
        RemoveAll();
    }

    std::string Path(const std::string& strRelative) const { return m_strBase + "\\" + strRelative; }

    // The path is taken relative to the test's own folder. The caller owns the handle and closes
    // it.
    HANDLE Open(const std::string& strRelative, DWORD dwAccess, DWORD dwShare, DWORD dwDisposition)
    {
        return CreateFileA(Path(strRelative).c_str(), dwAccess, dwShare, NULL, dwDisposition,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    }

    // Replaces whatever is there and closes its exclusive handle before returning, so the test's
    // own opens meet no other holder. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void MakeFile(const std::string& strRelative, const char* pszData)
    {
        HANDLE h = Open(strRelative, GENERIC_WRITE, 0, CREATE_ALWAYS);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        DWORD cb = 0;
        ASSERT_TRUE(WriteFile(h, pszData, static_cast<DWORD>(strlen(pszData)), &cb, NULL));
        EXPECT_EQ(strlen(pszData), cb);
        EXPECT_TRUE(CloseHandle(h));
    }

    // Opens the file by name and so sees what a newcomer would see. A file that is missing or held
    // without sharing gives INVALID_FILE_SIZE.
    DWORD SizeOf(const std::string& strRelative)
    {
        HANDLE h = Open(strRelative, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        if (h == INVALID_HANDLE_VALUE)
            return INVALID_FILE_SIZE;
        DWORD dwSize = GetFileSize(h, NULL);
        CloseHandle(h);
        return dwSize;
    }

private:
    void RemoveAll()
    {
        // Walks the list backwards because parents are named before children: with "sub" and
        // "sub\file.txt", the file goes first and the folder is then empty.
        for (auto it = m_rgRelative.rbegin(); it != m_rgRelative.rend(); ++it) {
            std::string strPath = Path(*it);
            // The attributes answer two questions: whether the entry exists at all, and which call
            // can remove it, as DeleteFileA does not delete folders.
            DWORD dwAttr = GetFileAttributesA(strPath.c_str());
            if (dwAttr == INVALID_FILE_ATTRIBUTES)
                continue;
            if ((dwAttr & FILE_ATTRIBUTE_DIRECTORY) != 0)
                RemoveDirectoryA(strPath.c_str());
            else
                DeleteFileA(strPath.c_str());
        }
    }

    std::string m_strBase;
    std::vector<std::string> m_rgRelative;
};

// One pair of opens on the same file. The second succeeds only if the first one's share mode
// allows its access and its own share mode allows the access the first already holds.
struct SHARE_CASE {
    const char* pszName;
    DWORD dwAccess1, dwShare1;  // the open that holds the file
    DWORD dwAccess2, dwShare2;  // the open that comes second
    bool fSecondOpens;
};

const DWORD R = GENERIC_READ, W = GENERIC_WRITE, RW = GENERIC_READ | GENERIC_WRITE;
const DWORD SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SRW = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The rows cover both directions of the rule. In the sixth, the holder shares everything, so
// reading would be allowed, but the newcomer shares only reading while the holder has write
// access, and it is refused.
const SHARE_CASE g_rgShareCases[] = {
    {"exclusive writer refuses a sharing reader", W, 0, R, SRW, false},
    {"exclusive reader refuses a sharing reader", R, 0, R, SRW, false},
    {"two opens sharing read and write", RW, SRW, RW, SRW, true},
    {"reader sharing read admits a reader", R, SR, R, SR, true},
    {"reader sharing read refuses a writer", R, SR, W, SRW, false},
    {"writer refuses an open that does not share write", W, SRW, R, SR, false},
    {"writer sharing read refuses a second writer", W, SR, W, SRW, false},
    {"writer sharing write admits a writer sharing write", W, SW, W, SW, true},
    {"reader admits a writer when both share", R, SRW, W, SRW, true},
};

TEST_F(PlatformFiles, ShareModesDecideTheSecondOpen)
{
    Uses({"f.bin"});
    MakeFile("f.bin", "data");
    for (const SHARE_CASE& c : g_rgShareCases) {
        SCOPED_TRACE(c.pszName);
        HANDLE h1 = Open("f.bin", c.dwAccess1, c.dwShare1, OPEN_EXISTING);
        ASSERT_NE(INVALID_HANDLE_VALUE, h1);
        // Cleared so that a sharing violation left over from an earlier row cannot pass for this
        // one.
        SetLastError(ERROR_SUCCESS);
        HANDLE h2 = Open("f.bin", c.dwAccess2, c.dwShare2, OPEN_EXISTING);
        if (c.fSecondOpens) {
            EXPECT_NE(INVALID_HANDLE_VALUE, h2);
        } else {
            EXPECT_EQ(INVALID_HANDLE_VALUE, h2);
            EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
        }
        // Closed even when the open was expected to fail: a handle left behind would take part in
        // the share check of the next row.
        if (h2 != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h2));
        }
        EXPECT_TRUE(CloseHandle(h1));
    }
}

TEST_F(PlatformFiles, RefusedOpenChangesNothingAndClosingReleases)
{
    Uses({"held.bin"});
    MakeFile("held.bin", "12345");
    // A share mode of 0 keeps out every other open, whatever access it asks for.
    HANDLE hHeld = Open("held.bin", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    // Neither truncation nor deletion gets through an exclusive open.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("held.bin", GENERIC_WRITE, SRW, CREATE_ALWAYS));
    EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(DeleteFileA(Path("held.bin").c_str()));
    EXPECT_LAST_ERROR(ERROR_SHARING_VIOLATION);
    // CREATE_ALWAYS would have cut the file to 0 bytes, so the 5 bytes show that the share check
    // came before the truncation.
    EXPECT_EQ(5u, GetFileSize(hHeld, NULL));
    EXPECT_TRUE(CloseHandle(hHeld));
    EXPECT_EQ(5u, SizeOf("held.bin"));
    // The same call failed while the handle was open; closing it was all that was needed.
    EXPECT_TRUE(DeleteFileA(Path("held.bin").c_str()));
}

TEST_F(PlatformFiles, DispositionsAndTheirErrors)
{
    Uses({"new.txt", "always.txt", "dir"});
    // CREATE_NEW: only where nothing is.
    HANDLE h = Open("new.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD cb = 0;
    EXPECT_TRUE(WriteFile(h, "hello", 5, &cb, NULL));
    EXPECT_EQ(5u, cb);
    // Positions and sizes on the open file.
    EXPECT_EQ(5u, SetFilePointer(h, 0, NULL, FILE_END));
    // SetFilePointer returns the new position. From offset 1 of "hello", the read below asks for 8
    // bytes and gets the 4 that are left, which is a success.
    EXPECT_EQ(1u, SetFilePointer(h, 1, NULL, FILE_BEGIN));
    // Zero-filled, so the 4 bytes read are followed by a terminator and can be compared as a
    // string.
    char szRead[8] = {};
    EXPECT_TRUE(ReadFile(h, szRead, sizeof(szRead), &cb, NULL));
    EXPECT_EQ(4u, cb);
    EXPECT_STREQ("ello", szRead);
    EXPECT_TRUE(ReadFile(h, szRead, sizeof(szRead), &cb, NULL));
    EXPECT_EQ(0u, cb);  // at the end: success with nothing read
    // The reads left the position at 5, and two back from there is 3.
    EXPECT_EQ(3u, SetFilePointer(h, -2, NULL, FILE_CURRENT));
    EXPECT_EQ(INVALID_SET_FILE_POINTER, SetFilePointer(h, -1, NULL, FILE_BEGIN));
    EXPECT_LAST_ERROR(ERROR_NEGATIVE_SEEK);
    // Starts at 7 so that the 0 checked below must have been written by the call.
    DWORD dwHigh = 7;
    EXPECT_EQ(5u, GetFileSize(h, &dwHigh));
    EXPECT_EQ(0u, dwHigh);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("new.txt", GENERIC_WRITE, 0, CREATE_NEW));
    EXPECT_LAST_ERROR(ERROR_FILE_EXISTS);

    // OPEN_ALWAYS: opens what is there (and says so), creates what is not.
    h = Open("new.txt", GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    EXPECT_EQ(5u, GetFileSize(h, NULL));
    EXPECT_TRUE(CloseHandle(h));
    // A non-zero code set on purpose: when OPEN_ALWAYS creates the file, it has to reset the last
    // error to ERROR_SUCCESS. A caller can then tell a new file from an existing one, since the
    // handle is valid in both cases.
    SetLastError(ERROR_INVALID_PARAMETER);
    h = Open("always.txt", GENERIC_WRITE, 0, OPEN_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_LAST_ERROR(ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(h));

    // CREATE_ALWAYS and TRUNCATE_EXISTING empty an existing file.
    h = Open("new.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    EXPECT_EQ(0u, GetFileSize(h, NULL));
    // Gives TRUNCATE_EXISTING something to cut; on a file that was already empty, the size check
    // would prove nothing.
    EXPECT_TRUE(WriteFile(h, "abc", 3, &cb, NULL));
    EXPECT_TRUE(CloseHandle(h));
    h = Open("new.txt", GENERIC_WRITE, 0, TRUNCATE_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(0u, GetFileSize(h, NULL));
    EXPECT_TRUE(CloseHandle(h));

    // A missing name and a missing folder are told apart; a folder is no file.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("missing.txt", GENERIC_READ, SRW, OPEN_EXISTING));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("missing.txt", GENERIC_WRITE, SRW, TRUNCATE_EXISTING));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("nodir\\x.txt", GENERIC_READ, SRW, OPEN_EXISTING));
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("nodir\\x.txt", GENERIC_WRITE, 0, OPEN_ALWAYS));
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    ASSERT_TRUE(CreateDirectoryA(Path("dir").c_str(), NULL));
    // Without FILE_FLAG_BACKUP_SEMANTICS, CreateFileA does not open a folder, and it reports this
    // as denied access, not as a missing file.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("dir", GENERIC_READ, SRW, OPEN_EXISTING));
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
}

TEST_F(PlatformFiles, FolderCallsAndAttributes)
{
    // The parent is listed before its file, as RemoveAll relies on that order.
    Uses({"sub", "sub\\file.txt"});
    // "sub" does not exist yet, and missing parents are not created along the way.
    EXPECT_FALSE(CreateDirectoryA(Path("sub\\deeper").c_str(), NULL));
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(CreateDirectoryA(Path("sub").c_str(), NULL));
    EXPECT_FALSE(CreateDirectoryA(Path("sub").c_str(), NULL));
    EXPECT_LAST_ERROR(ERROR_ALREADY_EXISTS);
    MakeFile("sub\\file.txt", "x");

    DWORD dwDir = GetFileAttributesA(Path("sub").c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, dwDir);
    EXPECT_NE(0u, dwDir & FILE_ATTRIBUTE_DIRECTORY);
    DWORD dwFile = GetFileAttributesA(Path("sub\\file.txt").c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, dwFile);
    EXPECT_EQ(0u, dwFile & FILE_ATTRIBUTE_DIRECTORY);
    // The last part of the path is missing here, while in the next call the folder is. The two
    // cases have different error codes, as they do for CreateFileA.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(Path("sub\\none.txt").c_str()));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(Path("none\\none.txt").c_str()));
    EXPECT_LAST_ERROR(ERROR_PATH_NOT_FOUND);

    // The refusal must leave the folder and its file in place; the calls below then remove them in
    // the order that works, file first.
    EXPECT_FALSE(RemoveDirectoryA(Path("sub").c_str()));
    EXPECT_LAST_ERROR(ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(DeleteFileA(Path("sub\\none.txt").c_str()));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(DeleteFileA(Path("sub\\file.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryA(Path("sub").c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(Path("sub").c_str()));
}

// Keys under HKCU\Software\rumblefx-test\<test>, named up front like the
// files above and removed deepest first.
class PlatformRegistry : public ::testing::Test {
protected:
    // Only builds the name. The keys come into being when a test creates them.
    void SetUp() override { m_strBase = "Software\\rumblefx-test\\Platform" + CurrentTestName(); }

    void TearDown() override
    {
        RemoveAll();
        // RegDeleteKeyA refuses a key that still has subkeys, so this takes the shared parent away
        // only when the last test's key is gone.
        RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\rumblefx-test");  // fails while others use it
    }

    void Uses(std::vector<std::string> rgRelative)
    {
        m_rgRelative = std::move(rgRelative);
        RemoveAll();
    }

    std::string Key(const std::string& strRelative) const
    {
        // An empty name means the test's base key itself, without a trailing backslash.
        return strRelative.empty() ? m_strBase : m_strBase + "\\" + strRelative;
    }

private:
    void RemoveAll()
    {
        // Deepest first, as with the files. The base key is not in the list, but creating a key
        // below it creates it too, so it is removed last. Results are ignored because a key may
        // not exist.
        for (auto it = m_rgRelative.rbegin(); it != m_rgRelative.rend(); ++it)
            RegDeleteKeyA(HKEY_CURRENT_USER, Key(*it).c_str());
        RegDeleteKeyA(HKEY_CURRENT_USER, m_strBase.c_str());
    }

    std::string m_strBase;
    std::vector<std::string> m_rgRelative;
};

TEST_F(PlatformRegistry, QueryValueFollowsTheSizeProtocol)
{
    Uses({"a", "a\\b"});
    HKEY hKey = NULL;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, Key("a").c_str(), 0, KEY_READ, &hKey));
    DWORD dwDisposition = 0;
    // Creates each missing key on the way, so "a" and the base key appear along with "a\b". The
    // disposition describes the last key: new here, already there when the call is repeated below.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, Key("a\\b").c_str(), 0, NULL, 0,
                                             KEY_ALL_ACCESS, NULL, &hKey, &dwDisposition));
    EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), dwDisposition);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(hKey));
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, Key("a\\b").c_str(), 0, NULL, 0,
                                             KEY_ALL_ACCESS, NULL, &hKey, &dwDisposition));
    EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), dwDisposition);

    const BYTE rgbBlob[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(hKey, "Blob", 0, REG_BINARY, rgbBlob, sizeof(rgbBlob)));
    DWORD dwType = REG_NONE;
    DWORD cb = 0;
    // No buffer: the size alone.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(hKey, "Blob", NULL, &dwType, NULL, &cb));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), dwType);
    EXPECT_EQ(6u, cb);
    // Too small: the size needed.
    BYTE rgb[16] = {};
    // The size goes both ways: the buffer's size in, the value's size out. It has to be set again
    // before each call with a buffer. Here 4 goes in, and 6 comes back with ERROR_MORE_DATA.
    cb = 4;
    EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(hKey, "Blob", NULL, &dwType, rgb, &cb));
    EXPECT_EQ(6u, cb);
    // Big enough; the name is found whatever its case.
    cb = sizeof(rgb);
    dwType = REG_NONE;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(hKey, "BLOB", NULL, &dwType, rgb, &cb));
    EXPECT_EQ(static_cast<DWORD>(REG_BINARY), dwType);
    ASSERT_EQ(6u, cb);
    EXPECT_EQ(0, memcmp(rgb, rgbBlob, 6));

    // A string whose size counts its terminator, as the registration writes it.
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(hKey, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>("Both"), 5));
    // The stored size is the one passed in, 4 letters and the terminator, so the query below must
    // give back 5.
    char sz[16] = {};
    cb = sizeof(sz);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(hKey, "threadingmodel", NULL, &dwType,
                                              reinterpret_cast<BYTE*>(sz), &cb));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), dwType);
    EXPECT_EQ(5u, cb);
    EXPECT_STREQ("Both", sz);

    // A DWORD into a DWORD; the default value under NULL and "" alike.
    DWORD dwVal = 80;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(hKey, "Setting", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dwVal), 4));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(hKey, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>("path"), 5));
    HKEY hSame = NULL;
    // With no subkey name this gives a second handle to the same key. What was written through
    // hKey must be readable through hSame, although hSame was opened for reading only.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(hKey, NULL, 0, KEY_READ, &hSame));
    // Cleared so that the 80 checked below has to come from the registry.
    dwVal = 0;
    cb = 4;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(hSame, "Setting", NULL, &dwType, reinterpret_cast<BYTE*>(&dwVal), &cb));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), dwType);
    EXPECT_EQ(80u, dwVal);
    cb = sizeof(sz);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(hSame, "", NULL, &dwType, reinterpret_cast<BYTE*>(sz), &cb));
    EXPECT_STREQ("path", sz);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(hSame));

    // Missing values, before and after a delete.
    cb = sizeof(rgb);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(hKey, "Nothing", NULL, &dwType, rgb, &cb));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(hKey, "Blob"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(hKey, "Blob", NULL, &dwType, NULL, &cb));
    // Deleting a value twice is an error the second time, not a silent success.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(hKey, "Blob"));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(hKey));
}

TEST_F(PlatformRegistry, DeleteKeyRemovesOnlyLeaves)
{
    Uses({"a", "a\\b"});
    HKEY hKey = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, Key("a\\b").c_str(), &hKey));
    // "a" still has the subkey "b". Once that is gone, the same call succeeds.
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_CURRENT_USER, Key("a").c_str()));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, Key("a\\b").c_str()));
    // The handle outlives its key: it answers, without a crash, that the key is gone.
    DWORD cb = 0;
    EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(hKey, "x", NULL, NULL, NULL, &cb));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(hKey));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_CURRENT_USER, Key("a").c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(HKEY_CURRENT_USER, Key("a").c_str()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_CURRENT_USER, Key("a").c_str(), 0, KEY_READ, &hKey));
}

// Wine checks a handle's rights on its values but not when a subkey is
// made through it; Windows checks both.
bool WineMakesSubkeysThroughAnyHandle()
{
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    return hNtdll != NULL && GetProcAddress(hNtdll, "wine_get_version") != NULL;
}

// A handle answers only what it was opened for: values are read with
// KEY_QUERY_VALUE, written and deleted with KEY_SET_VALUE, a new subkey is
// made with KEY_CREATE_SUB_KEY. A refused call changes nothing.
TEST_F(PlatformRegistry, HandlesKeepTheirAccessRights)
{
    Uses({"k", "k\\sub"});
    struct Row {
        const char* pszName;
        REGSAM sam;
        bool fRead;
        bool fWrite;
        bool fCreate;
    };
    const Row rgRows[] = {
        {"KEY_READ", KEY_READ, true, false, false},
        {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, true, false, false},
        {"KEY_SET_VALUE", KEY_SET_VALUE, false, true, false},
        {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY, false, false, true},
        {"KEY_WRITE", KEY_WRITE, false, true, true},
        {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, true, true, true},
        {"no rights", 0, false, false, false},
    };
    const DWORD dwStored = 80;
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.pszName);
        HKEY hAll = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyA(HKEY_CURRENT_USER, Key("k").c_str(), &hAll));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(hAll, "Setting", 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&dwStored), 4));
        HKEY hKey = NULL;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, Key("k").c_str(), 0, row.sam, &hKey));

        DWORD dwVal = 0;
        DWORD cb = 4;
        EXPECT_EQ(row.fRead ? ERROR_SUCCESS : ERROR_ACCESS_DENIED,
                  RegQueryValueExA(hKey, "Setting", NULL, NULL, reinterpret_cast<BYTE*>(&dwVal), &cb));
        const DWORD dwNew = 5;
        EXPECT_EQ(row.fWrite ? ERROR_SUCCESS : ERROR_ACCESS_DENIED,
                  RegSetValueExA(hKey, "Setting", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwNew), 4));
        EXPECT_EQ(row.fWrite ? ERROR_SUCCESS : ERROR_ACCESS_DENIED, RegDeleteValueA(hKey, "Setting"));
        // What the handle could not change stands.
        dwVal = 0;
        cb = 4;
        EXPECT_EQ(row.fWrite ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS,
                  RegQueryValueExA(hAll, "Setting", NULL, NULL, reinterpret_cast<BYTE*>(&dwVal), &cb));
        if (!row.fWrite) {
            EXPECT_EQ(dwStored, dwVal);
        }

        if (row.fCreate || !WineMakesSubkeysThroughAnyHandle()) {
            HKEY hSub = NULL;
            EXPECT_EQ(row.fCreate ? ERROR_SUCCESS : ERROR_ACCESS_DENIED,
                      RegCreateKeyExA(hKey, "sub", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &hSub, NULL));
            if (hSub != NULL)
                RegCloseKey(hSub);
            hSub = NULL;
            EXPECT_EQ(row.fCreate ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND,
                      RegOpenKeyExA(HKEY_CURRENT_USER, Key("k\\sub").c_str(), 0, KEY_READ, &hSub));
            if (hSub != NULL)
                RegCloseKey(hSub);
            RegDeleteKeyA(HKEY_CURRENT_USER, Key("k\\sub").c_str());
        }
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(hKey));
        EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(hAll));
    }
}

// Leaves its own thread id where the test can see it. Thread ids are not 0, so a 0 means the
// thread has not got this far.
DWORD WINAPI RecordStart(LPVOID pv)
{
    static_cast<std::atomic<DWORD>*>(pv)->store(GetCurrentThreadId());
    return 0;
}

TEST(PlatformThreads, SuspendedThreadRunsOnlyAfterResume)
{
    // Lives on the test's stack, so the thread has to end before the test returns.
    std::atomic<DWORD> dwSeenId{0};
    DWORD dwId = 0;
    HANDLE h = CreateThread(NULL, 0, RecordStart, &dwSeenId, CREATE_SUSPENDED, &dwId);
    ASSERT_NE(static_cast<HANDLE>(NULL), h);
    EXPECT_NE(0u, dwId);
    EXPECT_NE(GetCurrentThreadId(), dwId);
    Sleep(200);  // ample time for a thread that was not held back
    EXPECT_EQ(0u, dwSeenId.load());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));
    // ResumeThread returns the suspend count from before the call: 1 means the thread was held
    // once and now runs.
    EXPECT_EQ(1u, ResumeThread(h));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 10000));
    EXPECT_EQ(dwId, dwSeenId.load());
    EXPECT_TRUE(CloseHandle(h));
    // A closed handle, and NULL, are refused.
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(NULL));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
}

// A handshake between a test and its thread: the test sets fRelease, the thread answers with
// fDone. Both are atomic because the two sides use them without a lock.
struct GATE {
    std::atomic<bool> fRelease{false};
    std::atomic<bool> fDone{false};
};

// Cannot end before the test sets fRelease, so a test can count on the thread being alive until
// then. Setting fDone is its last use of the gate.
DWORD WINAPI WaitAtGate(LPVOID pv)
{
    GATE* pGate = static_cast<GATE*>(pv);
    while (!pGate->fRelease.load())
        Sleep(1);
    pGate->fDone.store(true);
    return 0;
}

TEST(PlatformThreads, WaitTellsWhetherTheThreadHasEnded)
{
    GATE gate;
    HANDLE h = CreateThread(NULL, 0, WaitAtGate, &gate, 0, NULL);
    ASSERT_NE(static_cast<HANDLE>(NULL), h);
    // The gate is still shut, so both timeouts are certain and do not depend on how fast the
    // thread starts.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 50));
    gate.fRelease.store(true);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 10000));
    // The thread sets fDone before it returns, so once the wait has succeeded the flag must be
    // set.
    EXPECT_TRUE(gate.fDone.load());
    // An ended thread stays signalled. Waiting again succeeds at once, even with INFINITE.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, INFINITE));
    EXPECT_TRUE(CloseHandle(h));
}

TEST(PlatformThreads, ClosingTheHandleLeavesTheThreadRunning)
{
    GATE gate;
    HANDLE h = CreateThread(NULL, 0, WaitAtGate, &gate, 0, NULL);
    ASSERT_NE(static_cast<HANDLE>(NULL), h);
    EXPECT_TRUE(CloseHandle(h));
    gate.fRelease.store(true);
    EXPECT_TRUE(QvWaitFor([&] { return gate.fDone.load(); }));
}

// A lock and a flag that shows whether the other thread got inside. The struct does not initialize
// cs; the test does so before use and deletes it afterwards.
struct LOCK_PROBE {
    CRITICAL_SECTION cs;
    std::atomic<bool> fEntered{false};
};

DWORD WINAPI EnterAndLeave(LPVOID pv)
{
    LOCK_PROBE* pProbe = static_cast<LOCK_PROBE*>(pv);
    EnterCriticalSection(&pProbe->cs);
    pProbe->fEntered.store(true);
    LeaveCriticalSection(&pProbe->cs);
    return 0;
}

TEST(PlatformSync, CriticalSectionIsReentrantAndExcludesOthers)
{
    LOCK_PROBE probe;
    InitializeCriticalSection(&probe.cs);
    EnterCriticalSection(&probe.cs);
    EnterCriticalSection(&probe.cs);  // the owner takes it again
    // Two enters and one leave: the lock is still held once, and it takes a second leave to let
    // the other thread in.
    LeaveCriticalSection(&probe.cs);
    HANDLE h = CreateThread(NULL, 0, EnterAndLeave, &probe, 0, NULL);
    ASSERT_NE(static_cast<HANDLE>(NULL), h);
    // Still held once: the other thread waits.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 200));
    EXPECT_FALSE(probe.fEntered.load());
    LeaveCriticalSection(&probe.cs);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 10000));
    EXPECT_TRUE(probe.fEntered.load());
    EXPECT_TRUE(CloseHandle(h));
    // Only after the other thread has ended, as a critical section must not be deleted while a
    // thread may still use it.
    DeleteCriticalSection(&probe.cs);
}

TEST(PlatformStrings, WideAndMultiByteRoundTrip)
{
    // A, e acute, euro sign, and U+1D11E (a surrogate pair).
    const WCHAR wsz[] = QV_W("A\u00e9\u20ac\U0001D11E");
    // The four characters take 1, 2, 3 and 4 bytes, 10 in all and 11 with the terminator. In
    // UTF-16 they take 1, 1, 1 and 2 units, 6 with the terminator.
    const char szUtf8[] = "A\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E";
    ASSERT_EQ(6u, sizeof(wsz) / sizeof(wsz[0]));
    // A length of -1 converts up to and including the terminator. With an explicit length of 5
    // units, the next call counts no terminator and gives 10.
    EXPECT_EQ(11, WideCharToMultiByte(CP_UTF8, 0, wsz, -1, NULL, 0, NULL, NULL));
    EXPECT_EQ(10, WideCharToMultiByte(CP_UTF8, 0, wsz, 5, NULL, 0, NULL, NULL));
    char sz[16];
    memset(sz, 'x', sizeof(sz));
    EXPECT_EQ(11, WideCharToMultiByte(CP_UTF8, 0, wsz, -1, sz, sizeof(sz), NULL, NULL));
    EXPECT_EQ(0, memcmp(sz, szUtf8, 11));
    // Ten bytes hold the text but not its terminator. The call then fails with 0; it does not
    // return a shortened string.
    EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, wsz, -1, sz, 10, NULL, NULL));
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);

    WCHAR wszBack[8];
    EXPECT_EQ(6, MultiByteToWideChar(CP_UTF8, 0, szUtf8, -1, NULL, 0));
    EXPECT_EQ(6, MultiByteToWideChar(CP_UTF8, 0, szUtf8, -1, wszBack, 8));
    EXPECT_EQ(0, memcmp(wszBack, wsz, sizeof(wsz)));
    // The same rule the other way: 5 units hold the text, but the terminator needs a sixth.
    EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, szUtf8, -1, wszBack, 5));
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);

    // A device path in the ANSI code page, as the driver converts it.
    const WCHAR wszPath[] = QV_W("\\\\?\\hid#vid_045e&pid_028e#0001");
    char szPath[64];
    // The path has 30 characters, and the terminator counted because of -1 makes 31.
    EXPECT_EQ(31, WideCharToMultiByte(CP_ACP, 0, wszPath, -1, szPath, sizeof(szPath), NULL, NULL));
    EXPECT_STREQ("\\\\?\\hid#vid_045e&pid_028e#0001", szPath);
    EXPECT_EQ(30, lstrlenA(szPath));
    EXPECT_EQ(0, lstrlenA(NULL));
}

TEST(PlatformStrings, BoundedCallsCutAndTerminate)
{
    char sz[8];
    memset(sz, 'x', sizeof(sz));
    // The size includes the terminator: of "abc-1234", 5 characters fit into 6. The cut is
    // reported as an error, yet the buffer holds a terminated string.
    EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchPrintfA(sz, 6, "%s-%d", "abc", 1234));
    EXPECT_STREQ("abc-1", sz);
    EXPECT_EQ('x', sz[6]);  // nothing past cch
    EXPECT_EQ(S_OK, StringCchPrintfA(sz, 8, "%04d", 42));
    EXPECT_STREQ("0042", sz);
    memset(sz, 'x', sizeof(sz));
    // With a size of 0 there is no room even for a terminator, so nothing may be written.
    EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCchPrintfA(sz, 0, "%d", 1));
    EXPECT_EQ('x', sz[0]);

    EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchCopyA(sz, 4, "abcdef"));
    EXPECT_STREQ("abc", sz);
    // The size is that of the whole buffer, not of the space left: 3 characters, 2 more and a
    // terminator fill 6 exactly. The next append finds no room and leaves the text as it was.
    EXPECT_EQ(S_OK, StringCchCatA(sz, 6, "de"));
    EXPECT_STREQ("abcde", sz);
    EXPECT_EQ(STRSAFE_E_INSUFFICIENT_BUFFER, StringCchCatA(sz, 6, "f"));
    EXPECT_STREQ("abcde", sz);
    size_t cch = 99;
    EXPECT_EQ(S_OK, StringCchLengthA(sz, sizeof(sz), &cch));
    EXPECT_EQ(5u, cch);
    // The terminator is at index 5, outside the first 5 characters, so the string counts as
    // unterminated.
    EXPECT_EQ(STRSAFE_E_INVALID_PARAMETER, StringCchLengthA(sz, 5, &cch));
}

TEST(PlatformModules, ModuleFileNameIsCutLikeWindows)
{
    char szFull[MAX_PATH];
    DWORD cchFull = GetModuleFileNameA(NULL, szFull, MAX_PATH);
    ASSERT_GT(cchFull, 5u);
    // A cut name would return the buffer size itself, so only a smaller result shows that szFull
    // is complete and fit to compare with below.
    ASSERT_LT(cchFull, static_cast<DWORD>(MAX_PATH));
    EXPECT_EQ(strlen(szFull), cchFull);
    // Ties the test to the name of the program it is built into; renaming that program makes it
    // fail.
    EXPECT_NE(static_cast<const char*>(NULL), strstr(szFull, "rumblefx_tests"));
    char szSame[MAX_PATH];
    EXPECT_EQ(cchFull, GetModuleFileNameA(GetModuleHandleA(NULL), szSame, MAX_PATH));
    EXPECT_STREQ(szFull, szSame);

    // Too small: the answer is cch and nothing lands past it. Windows since
    // Vista (and the native layer) put a terminator in the last place; XP and
    // Wine leave the cch-th character there, so a caller terminates itself.
    char sz[8];
    memset(sz, 'x', sizeof(sz));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(5u, GetModuleFileNameA(NULL, sz, 5));
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(0, memcmp(sz, szFull, 4));
    EXPECT_TRUE(sz[4] == '\0' || sz[4] == szFull[4]);
    EXPECT_EQ('x', sz[5]);
    // Room for the name but not its terminator is too small as well.
    std::vector<char> rgch(cchFull + 1, 'x');
    // A size of cchFull and one of cchFull + 1 return the same number, though only the second
    // holds the whole name. The last error is what tells them apart.
    EXPECT_EQ(cchFull, GetModuleFileNameA(NULL, rgch.data(), cchFull));
    EXPECT_LAST_ERROR(ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cchFull, GetModuleFileNameA(NULL, rgch.data(), cchFull + 1));
    EXPECT_STREQ(szFull, rgch.data());
}

// Keeps only the low part of each unit, which is enough for the plain ASCII of a GUID's text but
// not for text in general.
std::string Narrow(const WCHAR* pwsz)
{
    std::string str;
    for (; *pwsz != 0; ++pwsz)
        str += static_cast<char>(*pwsz);
    return str;
}

TEST(PlatformCom, GuidTextAndApartments)
{
    WCHAR wsz[40];
    // The text is 38 characters with its braces and hyphens, and the result counts the terminator.
    // A buffer of 39 is therefore just enough, and one of 38 gives 0.
    EXPECT_EQ(39, StringFromGUID2(IID_IDirectInputEffectDriver, wsz, 40));
    EXPECT_EQ("{02538130-898F-11D0-9AD0-00A0C9A06E35}", Narrow(wsz));
    EXPECT_EQ(39, StringFromGUID2(IID_IClassFactory, wsz, 39));
    EXPECT_EQ("{00000001-0000-0000-C000-000000000046}", Narrow(wsz));
    EXPECT_EQ(0, StringFromGUID2(IID_IUnknown, wsz, 38));

    EXPECT_EQ(S_OK, CoInitializeEx(NULL, COINIT_MULTITHREADED));
    // S_FALSE means COM was already initialized on this thread, and it still has to be balanced.
    // RPC_E_CHANGED_MODE does not, so these three calls need two CoUninitialize calls.
    EXPECT_EQ(S_FALSE, CoInitializeEx(NULL, COINIT_MULTITHREADED));
    EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(NULL, COINIT_APARTMENTTHREADED));
    // A class nobody registered.
    const CLSID clsidNone = {0x5A3C0E11, 0x7B2D, 0x4E90, {0x8C, 0x41, 0x2F, 0x6D, 0x9E, 0x03, 0xB7, 0x58}};
    // Points at something valid beforehand, so the null checked below shows that the failing call
    // cleared it.
    void* pv = &wsz;
    EXPECT_EQ(REGDB_E_CLASSNOTREG, CoGetClassObject(clsidNone, CLSCTX_INPROC_SERVER, NULL, IID_IClassFactory, &pv));
    EXPECT_EQ(static_cast<void*>(NULL), pv);
    CoUninitialize();
    CoUninitialize();
}

}  // namespace
