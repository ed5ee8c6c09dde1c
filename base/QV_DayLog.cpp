#include "QV_DayLog.h"

#include <cstring>

std::atomic<PFN_QV_DAYLOG_CLOCK> g_pfnDayLogClock{GetSystemTime};

namespace {

const size_t kcchName = 260;

// WriteFile takes a DWORD count; a longer block goes in pieces.
void WriteAll(HANDLE hFile, const void* pv, size_t cb)
{
    const BYTE* pb = static_cast<const BYTE*>(pv);
    DWORD dw_size = 0;
    while (cb > 0) {
        DWORD cbPiece = cb > 0x40000000u ? 0x40000000u : static_cast<DWORD>(cb);
        WriteFile(hFile, pb, cbPiece, &dw_size, NULL);
        pb += cbPiece;
        cb -= cbPiece;
    }
}

}  // namespace

CQV_DayLog::CQV_DayLog(const char* pszFolder)
{
    InitializeCriticalSection(&m_cs);
    m_szFolder[0] = '\0';
    if (pszFolder == NULL || FAILED(StringCchCopyA(m_szFolder, kcchName, pszFolder))) {
        m_szFolder[0] = '\0';
        return;
    }

    // The text before the first backslash is the root and is never created.
    const char* pszSep = QvFindBackslash(m_szFolder);
    if (pszSep == NULL)
        return;
    size_t iScan = static_cast<size_t>(pszSep - m_szFolder) + 1;
    while (m_szFolder[iScan] != '\0') {
        pszSep = QvFindBackslash(m_szFolder + iScan);
        if (pszSep == NULL) {
            CreateDirectoryA(m_szFolder, NULL);
            break;
        }
        size_t iSep = static_cast<size_t>(pszSep - m_szFolder);
        m_szFolder[iSep] = '\0';
        CreateDirectoryA(m_szFolder, NULL);
        m_szFolder[iSep] = '\\';
        iScan = iSep + 1;
    }
}

CQV_DayLog::~CQV_DayLog()
{
    DeleteCriticalSection(&m_cs);
}

void CQV_DayLog::Write(const char* pszText, const void* pvAttachment, DWORD cbAttachment)
{
    if (pszText == NULL || m_szFolder[0] == '\0')
        return;

    SYSTEMTIME sys_time;
    g_pfnDayLogClock.load()(&sys_time);
    char sz_path[kcchName];
    char sz_att_path[kcchName];
    const bool fAttachFile = pvAttachment != NULL && cbAttachment != 0;

    // Every name is built, and the reference checked, before anything is
    // created: a name that would not fit drops the entry rather than being cut.
    if (FAILED(StringCchPrintfA(sz_path, kcchName, "%s\\%04d%02d%02d.log", m_szFolder,
                                sys_time.wYear, sys_time.wMonth, sys_time.wDay)))
        return;
    if (pvAttachment != NULL) {
        if (FAILED(StringCchPrintfA(sz_att_path, kcchName, "%s\\%04d%02d%02d\\%02d%02d%02d%03d.dat",
                                    m_szFolder, sys_time.wYear, sys_time.wMonth, sys_time.wDay,
                                    sys_time.wHour, sys_time.wMinute, sys_time.wSecond,
                                    sys_time.wMilliseconds)))
            return;
        size_t cchAtt = 0;
        StringCchLengthA(sz_att_path, kcchName, &cchAtt);
        if (fAttachFile && cchAtt + 2 >= kcchName)  // "<" path ">" and the terminator
            return;
        // The day's attachment folder is the file name up to its last
        // backslash (what follows the folder is all digits).
        char* pszLast = std::strrchr(sz_att_path, '\\');
        *pszLast = '\0';
        CreateDirectoryA(sz_att_path, NULL);
        *pszLast = '\\';
    }

    EnterCriticalSection(&m_cs);
    HANDLE hAtt = INVALID_HANDLE_VALUE;
    HANDLE hLog = CreateFileA(sz_path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (hLog == INVALID_HANDLE_VALUE) {
        // Read and dropped on purpose: Write reports nothing, and its callers
        // rely on an entry that can't be stored being dropped in silence.
        GetLastError();
    } else {
        if (fAttachFile) {
            // CREATE_NEW: an attachment stored earlier in the same millisecond
            // keeps its bytes, so its entry's reference stays true; this entry
            // is then dropped like one whose attachment can't be opened.
            hAtt = CreateFileA(sz_att_path, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, NULL);
        }
        // A day's file whose end can't be had would take the entry over its
        // earlier entries from the start: then the entry is dropped instead.
        if ((!fAttachFile || hAtt != INVALID_HANDLE_VALUE) &&
            SetFilePointer(hLog, 0, NULL, FILE_END) != INVALID_SET_FILE_POINTER) {
            if (hAtt != INVALID_HANDLE_VALUE)
                SetFilePointer(hAtt, 0, NULL, FILE_BEGIN);

            size_t cch = 0;
            StringCchPrintfA(sz_path, kcchName, "\n[%04d/%02d/%02d %02d:%02d:%02d %3d]\n\t",
                             sys_time.wYear, sys_time.wMonth, sys_time.wDay, sys_time.wHour,
                             sys_time.wMinute, sys_time.wSecond, sys_time.wMilliseconds);
            StringCchLengthA(sz_path, kcchName, &cch);
            WriteAll(hLog, sz_path, cch);
            WriteAll(hLog, pszText, std::strlen(pszText));
            if (hAtt != INVALID_HANDLE_VALUE) {
                StringCchPrintfA(sz_path, kcchName, "<%s>", sz_att_path);
                StringCchLengthA(sz_path, kcchName, &cch);
                WriteAll(hLog, sz_path, cch);
                WriteAll(hAtt, pvAttachment, cbAttachment);
            }
        }
        CloseHandle(hLog);
        if (hAtt != INVALID_HANDLE_VALUE)
            CloseHandle(hAtt);
    }
    LeaveCriticalSection(&m_cs);
}
