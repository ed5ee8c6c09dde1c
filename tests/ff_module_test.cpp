// The module's shell: DllMain and its two logs, the registry text of a GUID,
// SetClassKeyValue, and the self-registration pair read back from the
// registry, for the test program's own objects and for the deliverables as
// loaded modules.
#include "QV_FF.h"
#include "QV_Alloc.h"
#include "QV_DayLog.h"
#include "qv_module.h"
#include "debug_capture.h"
#include "deliverable.h"
#include "test_platform.h"
#include "seam.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char c_szClass64[] = "{6B1D3E72-4A95-4C08-9E2F-D37A51C80B46}";
const char c_szClass32[] = "{6B1D3E72-4A95-4C08-9E2F-E8C4F2961D35}";
const GUID c_guid64 = {0x6B1D3E72, 0x4A95, 0x4C08, {0x9E, 0x2F, 0xD3, 0x7A, 0x51, 0xC8, 0x0B, 0x46}};
const GUID c_guid32 = {0x6B1D3E72, 0x4A95, 0x4C08, {0x9E, 0x2F, 0xE8, 0xC4, 0xF2, 0x96, 0x1D, 0x35}};
const char c_szInProc[] = "InProcServer32";

// Natively both deliverables are built and the registry is the process's
// own; on Windows only the one of the build's width, in a shared registry.
const bool c_fNative = std::strcmp(QV_MODULE_SUFFIX, ".so") == 0;

// The test program carries the class of the 64-bit deliverable on 64-bit
// builds (natively too) and that of the 32-bit one on win32.
const char* OwnClassText()
{
    return sizeof(void*) == 8 ? c_szClass64 : c_szClass32;
}

std::string ClassKey(const char* pszClass)
{
    return std::string("CLSID\\") + pszClass;
}

bool KeyExists(const std::string& strKey)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, strKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

bool IsFolder(const char* pszPath)
{
    DWORD dw = GetFileAttributesA(pszPath);
    return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

struct QvValue {
    LSTATUS ls = ERROR_FILE_NOT_FOUND;
    DWORD dwType = REG_NONE;
    DWORD cb = 0;
    std::string str;  // the data up to its first NUL
};

// A value under HKEY_CLASSES_ROOT\strKey (pszName NULL: the default value).
QvValue ReadValue(const std::string& strKey, const char* pszName)
{
    QvValue value;
    HKEY hKey = NULL;
    value.ls = RegOpenKeyExA(HKEY_CLASSES_ROOT, strKey.c_str(), 0, KEY_READ, &hKey);
    if (value.ls != ERROR_SUCCESS)
        return value;
    char ab[1024];
    std::memset(ab, 0, sizeof(ab));
    DWORD cb = sizeof(ab) - 1;
    value.ls = RegQueryValueExA(hKey, pszName, NULL, &value.dwType, reinterpret_cast<LPBYTE>(ab), &cb);
    RegCloseKey(hKey);
    if (value.ls == ERROR_SUCCESS) {
        value.cb = cb;
        value.str = ab;
    }
    return value;
}

// Removes a class key with its InProcServer32 and any extra subkeys given,
// when the object is made (a run that failed before may have left them)
// and again when it goes.
class CQvClassKeyCleanup {
public:
    explicit CQvClassKeyCleanup(const std::string& strKey, std::vector<std::string> vExtra = {})
        : m_strKey(strKey), m_vExtra(vExtra)
    {
        Remove();
    }
    ~CQvClassKeyCleanup() { Remove(); }

private:
    void Remove()
    {
        for (const std::string& str : m_vExtra)
            RegDeleteKeyA(HKEY_CLASSES_ROOT, (m_strKey + "\\" + str).c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, (m_strKey + "\\" + c_szInProc).c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, m_strKey.c_str());
    }

    std::string m_strKey;
    std::vector<std::string> m_vExtra;
};

std::string ModulePath(HMODULE hModule)
{
    char sz[MAX_PATH];
    DWORD cch = GetModuleFileNameA(hModule, sz, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH)
        return std::string();
    return std::string(sz, cch);
}

typedef HRESULT(WINAPI* PFN_SELFREG)();

PFN_SELFREG ModuleExport(HMODULE hModule, const char* pszName)
{
    return reinterpret_cast<PFN_SELFREG>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, pszName)));
}

void ExpectRegisteredAs(const char* pszClass, const std::string& strPath)
{
    const std::string strClass = ClassKey(pszClass);
    const std::string strInProc = strClass + "\\" + c_szInProc;
    EXPECT_TRUE(KeyExists(strClass));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadValue(strClass, NULL).ls) << "the class key has no value";
    QvValue path = ReadValue(strInProc, NULL);
    ASSERT_EQ(ERROR_SUCCESS, path.ls);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), path.dwType);
    EXPECT_EQ(strPath, path.str);
    EXPECT_EQ(strPath.size() + 1, path.cb);
    QvValue model = ReadValue(strInProc, "ThreadingModel");
    ASSERT_EQ(ERROR_SUCCESS, model.ls);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), model.dwType);
    EXPECT_EQ("Both", model.str);
    EXPECT_EQ(5u, model.cb);
}

// A day log that notes when it is deleted.
std::vector<std::string> g_vDeletedLogs;

class CQvRecordingLog : public CQV_DayLog {
public:
    CQvRecordingLog(const char* pszFolder, const char* pszName) : CQV_DayLog(pszFolder), m_strName(pszName) {}
    ~CQvRecordingLog() override { g_vDeletedLogs.push_back(m_strName); }

private:
    std::string m_strName;
};

}  // namespace

// ---- DllMain ----

TEST(FFModule, ThreadNotificationsChangeNothing)
{
    ASSERT_EQ(nullptr, g_log);
    ASSERT_EQ(nullptr, g_errlog);
    HMODULE hBefore = g_hModule;
    HINSTANCE hOther = reinterpret_cast<HINSTANCE>(static_cast<ULONG_PTR>(0x5000));
    LPVOID pvJunk = reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(1));  // the reserved pointer is not read
    EXPECT_TRUE(DllMain(hOther, DLL_THREAD_ATTACH, pvJunk));
    EXPECT_TRUE(DllMain(hOther, DLL_THREAD_DETACH, pvJunk));
    EXPECT_EQ(hBefore, g_hModule);
    EXPECT_EQ(nullptr, g_log);
    EXPECT_EQ(nullptr, g_errlog);

    HINSTANCE hSelf = GetModuleHandleA(NULL);
    EXPECT_TRUE(DllMain(hSelf, DLL_PROCESS_ATTACH, pvJunk));
    CQV_DayLog* pLog = g_log;
    CQV_DayLog* pErrLog = g_errlog;
    EXPECT_EQ(hSelf, g_hModule);
    EXPECT_NE(nullptr, pLog);
    EXPECT_NE(nullptr, pErrLog);
    EXPECT_TRUE(DllMain(hOther, DLL_THREAD_ATTACH, pvJunk));
    EXPECT_TRUE(DllMain(hOther, DLL_THREAD_DETACH, pvJunk));
    EXPECT_EQ(hSelf, g_hModule);
    EXPECT_EQ(pLog, g_log);
    EXPECT_EQ(pErrLog, g_errlog);

    EXPECT_TRUE(DllMain(hSelf, DLL_PROCESS_DETACH, pvJunk));
    EXPECT_EQ(nullptr, g_log);
    EXPECT_EQ(nullptr, g_errlog);
    g_hModule = hBefore;
}

TEST(FFModule, ProcessAttachCreatesTheThreeLogFolders)
{
    // Where the tests run one at a time, start without the folders (they
    // only go when empty). Natively other tests make them at the same time.
    if (!c_fNative) {
        RemoveDirectoryA("c:\\FF\\Log\\Err");
        RemoveDirectoryA("c:\\FF\\Log");
        RemoveDirectoryA("c:\\FF");
    }
    EXPECT_TRUE(DllMain(NULL, DLL_PROCESS_ATTACH, NULL));
    EXPECT_NE(nullptr, g_log);
    EXPECT_NE(nullptr, g_errlog);
    EXPECT_TRUE(IsFolder("c:\\FF"));
    EXPECT_TRUE(IsFolder("c:\\FF\\Log"));
    EXPECT_TRUE(IsFolder("c:\\FF\\Log\\Err"));
    EXPECT_TRUE(DllMain(NULL, DLL_PROCESS_DETACH, NULL));
    EXPECT_EQ(nullptr, g_log);
    EXPECT_EQ(nullptr, g_errlog);
    // The folders outlive the logs.
    EXPECT_TRUE(IsFolder("c:\\FF\\Log\\Err"));
}

TEST(FFModule, ProcessDetachDeletesTheErrorLogBeforeTheLog)
{
    ASSERT_EQ(nullptr, g_log);
    ASSERT_EQ(nullptr, g_errlog);
    const char c_szDir[] = "c:\\qvtest\\ProcessDetachDeletesTheErrorLogBeforeTheLog";
    const std::string strLog = std::string(c_szDir) + "\\Log";
    const std::string strErr = strLog + "\\Err";
    g_vDeletedLogs.clear();
    g_log = QvNew<CQvRecordingLog>(strLog.c_str(), "log");
    g_errlog = QvNew<CQvRecordingLog>(strErr.c_str(), "errlog");
    ASSERT_NE(nullptr, g_log);
    ASSERT_NE(nullptr, g_errlog);

    EXPECT_TRUE(DllMain(NULL, DLL_PROCESS_DETACH, NULL));
    EXPECT_EQ((std::vector<std::string>{"errlog", "log"}), g_vDeletedLogs);
    EXPECT_EQ(nullptr, g_log);
    EXPECT_EQ(nullptr, g_errlog);

    // A detach with no logs skips them.
    g_vDeletedLogs.clear();
    EXPECT_TRUE(DllMain(NULL, DLL_PROCESS_DETACH, NULL));
    EXPECT_TRUE(g_vDeletedLogs.empty());

    RemoveDirectoryA(strErr.c_str());
    RemoveDirectoryA(strLog.c_str());
    RemoveDirectoryA(c_szDir);
}

TEST(FFModule, LogWithoutMemoryStaysNullAndTheModuleLoadsAllTheSame)
{
    struct Row {
        LONG nFail;  // which allocation of the attach fails
        bool fLog;
        bool fErrLog;
    };
    const Row rgRows[] = {{1, false, true}, {2, true, false}};
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.nFail);
        QvFailAllocation(row.nFail);
        EXPECT_TRUE(DllMain(NULL, DLL_PROCESS_ATTACH, NULL));
        QvFailAllocation(0);
        EXPECT_EQ(row.fLog, g_log != NULL);
        EXPECT_EQ(row.fErrLog, g_errlog != NULL);
        EXPECT_TRUE(DllMain(NULL, DLL_PROCESS_DETACH, NULL));
        EXPECT_EQ(nullptr, g_log);
        EXPECT_EQ(nullptr, g_errlog);
    }
}

// ---- the registry text and SetClassKeyValue ----

TEST(FFModule, FormatGuidWritesTheThirtyEightCharacterUpperCaseForm)
{
    struct Row {
        GUID guid;
        const char* pszText;
    };
    const Row rgRows[] = {
        {c_guid64, c_szClass64},
        {c_guid32, c_szClass32},
        {{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, "{00000000-0000-0000-0000-000000000000}"},
        {{0x1, 0x2, 0x3, {0x0, 0x1, 0x2, 0x3, 0x4, 0x5, 0x6, 0x7}}, "{00000001-0002-0003-0001-020304050607}"},
        {{0xABCDEF01, 0xBCDE, 0xF0AB, {0xAB, 0xCD, 0xEF, 0xA0, 0x0B, 0xC0, 0xD1, 0xEF}},
         "{ABCDEF01-BCDE-F0AB-ABCD-EFA00BC0D1EF}"},
        {{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
         "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    };
    for (const Row& row : rgRows) {
        char sz[64];
        std::memset(sz, 'x', sizeof(sz));
        EXPECT_EQ(38, FormatGuid(sz, sizeof(sz), row.guid));
        EXPECT_STREQ(row.pszText, sz);
        // Exactly the 38 characters and the terminator fit; one less does not.
        EXPECT_EQ(38, FormatGuid(sz, 39, row.guid));
        EXPECT_EQ(0, FormatGuid(sz, 38, row.guid));
    }

    // The same text as the COM runtime's, for the class of this build.
    char sz[64];
    ASSERT_EQ(38, FormatGuid(sz, sizeof(sz), CLSID_RumbleFx));
    EXPECT_STREQ(OwnClassText(), sz);
    WCHAR wsz[129];
    ASSERT_EQ(39, StringFromGUID2(CLSID_RumbleFx, wsz, 128));
    for (int i = 0; i < 39; ++i)
        EXPECT_EQ(static_cast<WCHAR>(static_cast<unsigned char>(sz[i])), wsz[i]) << "character " << i;
}

TEST(FFModule, SetClassKeyValueCreatesTheKeyAndSetsTheString)
{
    const std::string strRoot = "QvTest.SetClassKeyValue";
    const std::string strSub = strRoot + "\\Sub";
    const std::string strDeeper = strSub + "\\Deeper";
    auto fnCleanup = [&] {
        RegDeleteKeyA(HKEY_CLASSES_ROOT, strDeeper.c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, strSub.c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, strRoot.c_str());
    };
    fnCleanup();

    // No value text: the key only.
    EXPECT_TRUE(SetClassKeyValue(strRoot.c_str(), NULL, NULL, NULL));
    EXPECT_TRUE(KeyExists(strRoot));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadValue(strRoot, NULL).ls);
    EXPECT_TRUE(SetClassKeyValue(strRoot.c_str(), NULL, "Named", NULL));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadValue(strRoot, "Named").ls);

    // Every missing key along the path is made; the size counts the NUL.
    EXPECT_TRUE(SetClassKeyValue(strRoot.c_str(), "Sub\\Deeper", NULL, "c:\\some\\module.dll"));
    QvValue value = ReadValue(strDeeper, NULL);
    EXPECT_EQ(ERROR_SUCCESS, value.ls);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), value.dwType);
    EXPECT_EQ("c:\\some\\module.dll", value.str);
    EXPECT_EQ(19u, value.cb);

    EXPECT_TRUE(SetClassKeyValue(strRoot.c_str(), "Sub", "Name", ""));
    value = ReadValue(strSub, "Name");
    EXPECT_EQ(ERROR_SUCCESS, value.ls);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), value.dwType);
    EXPECT_EQ(1u, value.cb);
    EXPECT_TRUE(SetClassKeyValue(strRoot.c_str(), "Sub", "Name", "longer"));
    value = ReadValue(strSub, "Name");
    EXPECT_EQ("longer", value.str);
    EXPECT_EQ(7u, value.cb);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, ReadValue(strSub, NULL).ls);

    EXPECT_FALSE(SetClassKeyValue(NULL, NULL, NULL, NULL));
    fnCleanup();
    EXPECT_FALSE(KeyExists(strRoot));
}

// The whole key path must fit its 256-character buffer: 255 characters do,
// 256 are refused before anything is made.
TEST(FFModule, SetClassKeyValueRefusesAKeyPathThatDoesNotFit)
{
    const std::string strRoot = "QvTest.KeyPathLimit";
    const std::string strMiddle = std::string(100, 'm');
    for (size_t cchTotal : {size_t(255), size_t(256)}) {
        SCOPED_TRACE(cchTotal);
        const size_t cchLeaf = cchTotal - strRoot.size() - 1 - strMiddle.size() - 1;
        const std::string strSubkey = strMiddle + "\\" + std::string(cchLeaf, 'l');
        const std::string strFull = strRoot + "\\" + strSubkey;
        ASSERT_EQ(cchTotal, strFull.size());

        const BOOL fFits = cchTotal <= 255;
        EXPECT_EQ(fFits, SetClassKeyValue(strRoot.c_str(), strSubkey.c_str(), NULL, "v"));
        EXPECT_EQ(fFits != FALSE, KeyExists(strFull));
        EXPECT_EQ(fFits != FALSE, KeyExists(strRoot));
        if (fFits) {
            EXPECT_EQ("v", ReadValue(strFull, NULL).str);
        }
        RegDeleteKeyA(HKEY_CLASSES_ROOT, strFull.c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, (strRoot + "\\" + strMiddle).c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, strRoot.c_str());
    }
}

// ---- registration ----

TEST(FFModule, RegisterWritesTheThreeEntriesAndRegisteringAgainKeepsThem)
{
    const std::string strClass = ClassKey(OwnClassText());
    CQvClassKeyCleanup cleanup(strClass);
    const std::string strPath = ModulePath(g_hModule);
    ASSERT_FALSE(strPath.empty());

    EXPECT_EQ(S_OK, DllRegisterServer());
    ExpectRegisteredAs(OwnClassText(), strPath);
    EXPECT_EQ(S_OK, DllRegisterServer());
    ExpectRegisteredAs(OwnClassText(), strPath);
    // The other deliverable's class is not ours to write.
    const char* pszOther = sizeof(void*) == 8 ? c_szClass32 : c_szClass64;
    EXPECT_FALSE(KeyExists(ClassKey(pszOther)));

    EXPECT_EQ(S_OK, DllUnregisterServer());
    EXPECT_FALSE(KeyExists(strClass + "\\" + c_szInProc));
    EXPECT_FALSE(KeyExists(strClass));
}

TEST(FFModule, UnregisterWritesTheTraceLineWithOrWithoutARegistration)
{
    const std::string strClass = ClassKey(OwnClassText());
    CQvClassKeyCleanup cleanup(strClass);
    const std::string strLine = std::string("regtrace: ") + strClass + "\n";

    struct Row {
        const char* pszName;
        bool fRegisterFirst;
    };
    const Row rgRows[] = {{"nothing registered", false}, {"after registering", true}};
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.pszName);
        if (row.fRegisterFirst) {
            ASSERT_EQ(S_OK, DllRegisterServer());
        }
        std::string strText;
        {
            CQvDebugCapture capture;
            ASSERT_TRUE(capture.IsCapturing());
            EXPECT_EQ(S_OK, DllUnregisterServer());
            strText = capture.Text();
        }
        EXPECT_FALSE(KeyExists(strClass + "\\" + c_szInProc));
        EXPECT_FALSE(KeyExists(strClass));
        EXPECT_NE(std::string::npos, strText.find(strLine)) << strText;
        size_t iKey = strText.find("regtrace: CLSID\\");
        if (iKey != std::string::npos) {
            // The key as written: braces, upper-case hexadecimal, 38 characters.
            std::string strKey = strText.substr(iKey + 16, strText.find('\n', iKey) - iKey - 16);
            EXPECT_EQ(38u, strKey.size());
            for (size_t i = 0; i < strKey.size(); ++i) {
                const char ch = strKey[i];
                const bool fBrace = i == 0 || i == 37;
                const bool fDash = i == 9 || i == 14 || i == 19 || i == 24;
                if (fBrace || fDash) {
                    EXPECT_EQ(i == 0 ? '{' : i == 37 ? '}' : '-', ch) << i;
                } else {
                    EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F')) << i << " " << ch;
                }
            }
        }
    }
}

// The answer says whether our entries are gone. Another program's subkey
// under the class key keeps that key, but with InProcServer32 gone COM can't
// load the class: success. One under InProcServer32 keeps our entries.
TEST(FFModule, UnregisterAnswersFailureOnlyWhileOurEntriesStand)
{
    const std::string strClass = ClassKey(OwnClassText());
    const std::string strInProc = strClass + "\\" + c_szInProc;
    struct Row {
        const char* pszUnder;  // the foreign subkey's parent, below the class key
        HRESULT hr;
        bool fInProcStays;
    };
    const Row rgRows[] = {{"", S_OK, false}, {c_szInProc, SELFREG_E_CLASS, true}};
    for (const Row& row : rgRows) {
        const std::string strParent = *row.pszUnder != '\0' ? std::string(row.pszUnder) + "\\" : std::string();
        const std::string strForeign = strParent + "Foreign";
        SCOPED_TRACE(strForeign);
        CQvClassKeyCleanup cleanup(strClass, {strForeign});
        ASSERT_EQ(S_OK, DllRegisterServer());
        ASSERT_TRUE(SetClassKeyValue(strClass.c_str(), strForeign.c_str(), NULL, "kept"));

        EXPECT_EQ(row.hr, DllUnregisterServer());
        EXPECT_EQ(row.fInProcStays, KeyExists(strInProc));
        EXPECT_TRUE(KeyExists(strClass + "\\" + strForeign));
        if (row.fInProcStays) {
            EXPECT_EQ(ModulePath(g_hModule), ReadValue(strInProc, NULL).str);
        }
    }
}

namespace {

// The module-path seam answers as GetModuleFileNameA does: a path that fits
// with its terminator comes whole; a longer one is cut to the buffer,
// terminated when fTerminate (Windows since Vista) or not (earlier
// versions), and the answer is the buffer's size.
std::string g_strSeamPath;
bool g_fSeamTerminate = true;

DWORD WINAPI SeamModuleFileName(HMODULE, LPSTR psz, DWORD cch)
{
    const DWORD cchPath = static_cast<DWORD>(g_strSeamPath.size());
    if (cchPath < cch) {
        std::memcpy(psz, g_strSeamPath.c_str(), cchPath + 1);
        SetLastError(ERROR_SUCCESS);
        return cchPath;
    }
    std::memcpy(psz, g_strSeamPath.c_str(), cch);
    if (g_fSeamTerminate)
        psz[cch - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return cch;
}

class CQvModuleFileNameSeam {
public:
    // Only DllRegisterServer on the test's own thread reads the seam.
    CQvModuleFileNameSeam(const std::string& strPath, bool fTerminate)
        : m_seam(g_pfnFFModuleFileName, SeamModuleFileName)
    {
        g_strSeamPath = strPath;
        g_fSeamTerminate = fTerminate;
    }

private:
    CQvSeam<PFN_FF_MODULEFILENAME> m_seam;
};

std::string PathOfLength(size_t cch)
{
    std::string str = "c:\\qvtest\\";
    return str + std::string(cch - str.size() - 4, 'p') + ".dll";
}

}  // namespace

// A module path that can't be had (the call fails, or had to cut it) would
// leave half a registration over whatever stands there: nothing is written
// and nothing changes, and the answer tells the installer. A path of 259
// characters fits the buffer with its terminator and is registered. Each
// row runs with nothing registered and over an earlier registration whose
// threading model was changed, so that any rewrite shows.
TEST(FFModule, RegisterWithAModulePathThatCannotBeHadChangesNothing)
{
    const std::string strClass = ClassKey(OwnClassText());
    const std::string strInProc = strClass + "\\" + c_szInProc;
    const std::string strEarlier = ModulePath(g_hModule);
    ASSERT_FALSE(strEarlier.empty());
    enum { FAILS, SEAM };
    struct Row {
        const char* pszName;
        int nCall;
        size_t cchPath;
        bool fTerminate;
        HRESULT hr;
    };
    const Row rgRows[] = {
        {"the call fails for a handle that is no module", FAILS, 0, true, SELFREG_E_CLASS},
        {"cut to 259 characters and terminated", SEAM, 300, true, SELFREG_E_CLASS},
        {"cut to 260 characters without terminator", SEAM, 300, false, SELFREG_E_CLASS},
        {"259 characters fit", SEAM, 259, true, S_OK},
    };
    for (const Row& row : rgRows) {
        for (bool fEarlier : {false, true}) {
            SCOPED_TRACE(std::string(row.pszName) + (fEarlier ? ", over an earlier registration" : ""));
            CQvClassKeyCleanup cleanup(strClass);
            if (fEarlier) {
                ASSERT_EQ(S_OK, DllRegisterServer());
                ASSERT_TRUE(SetClassKeyValue(strClass.c_str(), c_szInProc, "ThreadingModel", "Apartment"));
            }
            const std::string strPath = row.nCall == SEAM ? PathOfLength(row.cchPath) : std::string();
            HRESULT hr = E_UNEXPECTED;
            if (row.nCall == SEAM) {
                CQvModuleFileNameSeam seam(strPath, row.fTerminate);
                hr = DllRegisterServer();
            } else {
                HMODULE hBefore = g_hModule;
                int nNotAModule = 0;
                g_hModule = reinterpret_cast<HMODULE>(&nNotAModule);
                DWORD cch = GetModuleFileNameA(g_hModule, std::vector<char>(MAX_PATH).data(), MAX_PATH);
                hr = DllRegisterServer();
                g_hModule = hBefore;
                ASSERT_EQ(0u, cch);
            }
            EXPECT_EQ(row.hr, hr);
            if (row.hr == S_OK) {
                ExpectRegisteredAs(OwnClassText(), strPath);
            } else if (fEarlier) {
                EXPECT_EQ(strEarlier, ReadValue(strInProc, NULL).str);
                EXPECT_EQ("Apartment", ReadValue(strInProc, "ThreadingModel").str);
            } else {
                EXPECT_FALSE(KeyExists(strClass));
            }
        }
    }
}

// Each deliverable, loaded as a module: its DllMain ran at load (the log
// folders exist, and the module handle it stored names the module's own
// file), and it registers and unregisters its own class.
TEST(FFModule, EachDeliverableRegistersItsOwnClassUnderItsOwnPath)
{
    struct Row {
        int nBits;
        const char* pszClass;
        const char* pszOther;
    };
    const Row rgRows[] = {{32, c_szClass32, c_szClass64}, {64, c_szClass64, c_szClass32}};
    int cLoaded = 0;
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.nBits);
        // Windows builds only the deliverable of the build's width.
        if (!c_fNative && row.nBits != static_cast<int>(sizeof(void*) * 8))
            continue;
        const std::string strModule = QvDeliverablePath(row.nBits);
        ASSERT_FALSE(strModule.empty());
        CQvClassKeyCleanup cleanup(ClassKey(row.pszClass));
        CQvClassKeyCleanup cleanupOther(ClassKey(row.pszOther));

        HMODULE hModule = LoadLibraryA(strModule.c_str());
        ASSERT_NE(nullptr, hModule) << strModule;
        ++cLoaded;
        EXPECT_TRUE(IsFolder("c:\\FF\\Log"));
        EXPECT_TRUE(IsFolder("c:\\FF\\Log\\Err"));
        PFN_SELFREG pfnRegister = ModuleExport(hModule, "DllRegisterServer");
        PFN_SELFREG pfnUnregister = ModuleExport(hModule, "DllUnregisterServer");
        ASSERT_NE(nullptr, pfnRegister);
        ASSERT_NE(nullptr, pfnUnregister);

        const std::string strPath = ModulePath(hModule);
        EXPECT_NE(ModulePath(NULL), strPath);
        EXPECT_EQ(S_OK, pfnRegister());
        ExpectRegisteredAs(row.pszClass, strPath);
        EXPECT_FALSE(KeyExists(ClassKey(row.pszOther)));
        EXPECT_EQ(S_OK, pfnUnregister());
        EXPECT_FALSE(KeyExists(ClassKey(row.pszClass)));
        FreeLibrary(hModule);
    }
    EXPECT_EQ(c_fNative ? 2 : 1, cLoaded);
}

// A module path that GetModuleFileNameA had to cut names another file: it is
// never registered. Natively a copy of the deliverable loads from a folder
// deep enough; the Windows loader takes no such path through the 8-bit calls.
TEST(FFModule, CutModulePathIsNeverRegistered)
{
    if (!c_fNative)
        GTEST_SKIP() << "a module path beyond MAX_PATH cannot be loaded through LoadLibraryA here";
    const std::string strSource = QvDeliverablePath(64);
    const std::string strDir = "c:\\qvtest\\CutModulePathIsNeverRegistered";
    const std::string strDeep1 = strDir + "\\" + std::string(150, 'd');
    const std::string strDeep2 = strDeep1 + "\\" + std::string(150, 'e');
    const std::string strCopy = strDeep2 + "\\rumblefx64" + QV_MODULE_SUFFIX;
    CreateDirectoryA("c:\\qvtest", NULL);
    CreateDirectoryA(strDir.c_str(), NULL);
    CreateDirectoryA(strDeep1.c_str(), NULL);
    CreateDirectoryA(strDeep2.c_str(), NULL);
    {
        // Natively the c: drive is a folder of the host's own file system.
        std::string strNative = std::string(QvDriveRoot()) + strCopy.substr(2);
        for (char& ch : strNative)
            ch = ch == '\\' ? '/' : ch;
        std::ifstream in(strSource, std::ios::binary);
        std::ofstream out(strNative, std::ios::binary);
        ASSERT_TRUE(in.good()) << strSource;
        ASSERT_TRUE(out.good()) << strNative;
        out << in.rdbuf();
    }

    CQvClassKeyCleanup cleanup(ClassKey(c_szClass64));
    HMODULE hModule = LoadLibraryA(strCopy.c_str());
    ASSERT_NE(nullptr, hModule);
    char sz[MAX_PATH];
    EXPECT_EQ(static_cast<DWORD>(MAX_PATH), GetModuleFileNameA(hModule, sz, MAX_PATH));
    PFN_SELFREG pfnRegister = ModuleExport(hModule, "DllRegisterServer");
    PFN_SELFREG pfnUnregister = ModuleExport(hModule, "DllUnregisterServer");
    ASSERT_NE(nullptr, pfnRegister);
    ASSERT_NE(nullptr, pfnUnregister);
    EXPECT_EQ(SELFREG_E_CLASS, pfnRegister());
    EXPECT_FALSE(KeyExists(ClassKey(c_szClass64)));
    EXPECT_EQ(S_OK, pfnUnregister());
    EXPECT_FALSE(KeyExists(ClassKey(c_szClass64)));
    FreeLibrary(hModule);

    DeleteFileA(strCopy.c_str());
    RemoveDirectoryA(strDeep2.c_str());
    RemoveDirectoryA(strDeep1.c_str());
    RemoveDirectoryA(strDir.c_str());
}
