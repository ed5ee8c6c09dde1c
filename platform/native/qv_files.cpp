// Files and folders: Windows paths under the drive root, Windows dispositions,
// and share modes enforced within the process.
#include "qv_faults.h"
#include "qv_native.h"

#include <errno.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Carries out the Windows file calls on POSIX descriptors. QvMapPath turns a name into a native
// path below the drive root worked out here; CreateFileA opens it, checks it against the table of
// open files, and wraps the descriptor in a CQV_File behind a handle. Calls on a handle hold a
// reference until they finish, so a CloseHandle on another thread cannot close the descriptor
// under them. g_mtxFiles guards the table and must not be held when a last reference is released,
// because the destructor takes it. Failures are reported through SetLastError.
std::string NativeDriveRoot()
{
    std::string strRoot;
    const char* pszEnv = getenv("QV_DRIVE_ROOT");
    if (pszEnv != NULL && pszEnv[0] != '\0') {
        strRoot = pszEnv;
    } else {
        const char* pszData = getenv("XDG_DATA_HOME");
        // A relative XDG_DATA_HOME is passed over, since the root would then move with the current
        // folder. With only HOME=/home/u set, the result is /home/u/.local/share/rumblefx/drive_c.
        if (pszData != NULL && pszData[0] == '/') {
            strRoot = pszData;
        } else {
            const char* pszHome = getenv("HOME");
            strRoot = (pszHome != NULL && pszHome[0] != '\0') ? pszHome : "/tmp";
            strRoot += "/.local/share";
        }
        strRoot += "/rumblefx/drive_c";
    }
    // Mapped paths bring their own separator, so trailing slashes go; a root of "/" alone is kept.
    while (strRoot.size() > 1 && strRoot.back() == '/')
        strRoot.pop_back();
    // Create the root with its parents; a failure shows in the first file call.
    for (size_t i = 1; i <= strRoot.size(); ++i) {
        // For "/a/b" this makes "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 skips the empty
        // name before the leading slash.
        if (i == strRoot.size() || strRoot[i] == '/')
            mkdir(strRoot.substr(0, i).c_str(), 0777);
    }
    return strRoot;
}

// One open of a file, for the share-mode checks of later opens.
class CQV_File;
// Device and inode name the file itself, so opens through hard links, symbolic links or different
// spellings meet in one table entry.
typedef std::pair<dev_t, ino_t> FileId;
// QvInsertHandle may release a file while holding the handle lock, so the lock order is handle
// lock first, then this one. Calling a handle function with this lock held could deadlock.
std::mutex g_mtxFiles;
// Never freed: files may be closed from static destructors.
std::map<FileId, std::vector<CQV_File*>>* g_pOpenFiles = NULL;

// Owns the descriptor from construction on. The table keeps plain pointers without a reference,
// which is sound because the destructor takes the object out under the lock. The fields are const,
// so I/O calls read them without locking.
class CQV_File : public CQV_KernelObject {
public:
    CQV_File(int fd, const struct stat& st, DWORD dwAccess, DWORD dwShare)
        : CQV_KernelObject(QV_OBJECT_FILE), m_fd(fd), m_id(st.st_dev, st.st_ino),
          m_dwAccess(dwAccess), m_dwShare(dwShare), m_fRegular(S_ISREG(st.st_mode)),
          m_fPipe(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
    {
    }
    ~CQV_File() override
    {
        {
            // The table exists by now, since CreateFileA makes it before the first CQV_File. The
            // entry goes before the descriptor is closed: an open descriptor keeps the inode
            // number from being reused, so a new file can never match a stale entry.
            std::lock_guard<std::mutex> lock(g_mtxFiles);
            auto it = g_pOpenFiles->find(m_id);
            if (it != g_pOpenFiles->end()) {
                std::vector<CQV_File*>& rgOpen = it->second;
                for (size_t i = 0; i < rgOpen.size(); ++i) {
                    if (rgOpen[i] == this) {
                        rgOpen.erase(rgOpen.begin() + static_cast<std::ptrdiff_t>(i));
                        break;
                    }
                }
                if (rgOpen.empty())
                    g_pOpenFiles->erase(it);
            }
        }
        close(m_fd);
    }

    const int m_fd;
    const FileId m_id;
    const DWORD m_dwAccess;
    const DWORD m_dwShare;
    // Both flags are false for a character device: ReadFile then returns after one successful
    // read, and WriteFile leaves the signal mask alone.
    const bool m_fRegular;
    const bool m_fPipe;
};

// Windows' rule: each side's data access must be allowed by the other's share mode.
bool SharingConflicts(DWORD dwAccessA, DWORD dwShareA, DWORD dwAccessB, DWORD dwShareB)
{
    // The test runs in both directions, so the order of the two opens does not matter. If A reads
    // and shares only reading, a B that asks for read and write passes here but conflicts at the
    // next test. An open with neither access bit conflicts with nothing.
    if ((dwAccessB & GENERIC_READ) != 0 && (dwShareA & FILE_SHARE_READ) == 0)
        return true;
    if ((dwAccessB & GENERIC_WRITE) != 0 && (dwShareA & FILE_SHARE_WRITE) == 0)
        return true;
    if ((dwAccessA & GENERIC_READ) != 0 && (dwShareB & FILE_SHARE_READ) == 0)
        return true;
    if ((dwAccessA & GENERIC_WRITE) != 0 && (dwShareB & FILE_SHARE_WRITE) == 0)
        return true;
    return false;
}

// Opens the path by the disposition; *pfExisted tells an opened file from a
// created one. An existing file is never opened with O_CREAT (a FIFO stays one).
int OpenByDisposition(const std::string& strPath, int nFlags, DWORD dwDisposition, bool* pfExisted)
{
    for (;;) {
        // O_EXCL makes the existence check and the creation one step, so of two racing creators
        // just one succeeds.
        if (dwDisposition == CREATE_NEW) {
            *pfExisted = false;
            return open(strPath.c_str(), nFlags | O_CREAT | O_EXCL, 0666);
        }
        int fd = open(strPath.c_str(), nFlags);
        // *pfExisted has a meaning only when the descriptor is valid; a failed open also sets it
        // here. Truncation is left to the caller, which must check sharing first.
        if (fd >= 0 || errno != ENOENT || dwDisposition == OPEN_EXISTING ||
            dwDisposition == TRUNCATE_EXISTING) {
            *pfExisted = true;
            return fd;
        }
        fd = open(strPath.c_str(), nFlags | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST) {
            *pfExisted = false;
            return fd;
        }
        // Created by someone else in between: open it as existing.
    }
}

// The caller must Release the result. NULL means a closed, unknown or non-file handle, with
// ERROR_INVALID_HANDLE already set; that type check is what makes the cast valid.
CQV_File* ReferenceFile(HANDLE h)
{
    return static_cast<CQV_File*>(QvReferenceHandle(h, QV_OBJECT_FILE));
}

// Blocks SIGPIPE around a write to a pipe whose reader may be gone, so that
// the write fails with ERROR_BROKEN_PIPE instead of ending the process.
class CQV_PipeSignalGuard {
public:
    explicit CQV_PipeSignalGuard(bool fActive) : m_fActive(fActive)
    {
        if (!m_fActive)
            return;
        sigemptyset(&m_setPipe);
        sigaddset(&m_setPipe, SIGPIPE);
        // Only the calling thread's mask changes. Pending signals are looked at after blocking, so
        // a SIGPIPE that was already waiting can be told from one raised by our own write.
        pthread_sigmask(SIG_BLOCK, &m_setPipe, &m_setOld);
        sigset_t setPending;
        sigpending(&setPending);
        m_fWasPending = sigismember(&setPending, SIGPIPE) == 1;
    }
    void OnError(int nErr)
    {
        // Takes the signal raised by the failed write off the pending set; otherwise restoring the
        // mask would deliver it. One that was pending before is left for its owner. The zero
        // timeout keeps this from waiting.
        if (m_fActive && nErr == EPIPE && !m_fWasPending) {
            struct timespec tsZero = {0, 0};
            sigtimedwait(&m_setPipe, NULL, &tsZero);
        }
    }
    ~CQV_PipeSignalGuard()
    {
        if (m_fActive)
            pthread_sigmask(SIG_SETMASK, &m_setOld, NULL);
    }

private:
    bool m_fActive;
    bool m_fWasPending = false;
    sigset_t m_setPipe;
    sigset_t m_setOld;
};

}  // namespace

const char* QvDriveRoot()
{
    // The environment is read and the folders are made on the first call only; later changes to
    // the variables have no effect.
    static const std::string s_strRoot = NativeDriveRoot();
    return s_strRoot.c_str();
}

// With root R, "C:\fx\a.dat" becomes R/fx/a.dat, "\fx" becomes R/fx, and "fx\a.dat" becomes
// fx/a.dat, relative to the process's current folder. On failure the last error is set and
// *pstrNative is untouched.
bool QvMapPath(LPCSTR pszPath, std::string* pstrNative)
{
    if (pszPath == NULL || pszPath[0] == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::string strOut;
    const char* pszRest = pszPath;
    // A leading slash marks a path that is already native; it passes unchanged, even with
    // backslashes in it.
    if (pszPath[0] == '/') {
        *pstrNative = pszPath;
        return true;
    }
    if (((pszPath[0] >= 'a' && pszPath[0] <= 'z') || (pszPath[0] >= 'A' && pszPath[0] <= 'Z')) &&
        pszPath[1] == ':') {
        if (pszPath[0] != 'c' && pszPath[0] != 'C') {
            SetLastError(ERROR_PATH_NOT_FOUND);  // the only drive is c:
            return false;
        }
        strOut = QvDriveRoot();
        pszRest = pszPath + 2;
        // There is no current folder per drive, so "c:a.dat" is taken from the root and needs the
        // separator added.
        if (*pszRest != '\\' && *pszRest != '/' && *pszRest != '\0')
            strOut += '/';
    } else if (pszPath[0] == '\\') {
        strOut = QvDriveRoot();
    }
    for (const char* p = pszRest; *p != '\0'; ++p)
        strOut += (*p == '\\') ? '/' : *p;
    if (strOut.empty())
        strOut = "/";
    *pstrNative = strOut;
    return true;
}

// ENOENT does not tell a missing file from a missing folder, so the parent is examined:
// "/r/fx/a.dat" checks /r/fx, "a.dat" checks ".", and "/a" checks "/". The stat call can change
// errno, so callers that still need it must save it first.
DWORD QvMissingPathError(const std::string& strNative)
{
    std::string strParent = strNative;
    while (strParent.size() > 1 && strParent.back() == '/')
        strParent.pop_back();
    size_t iSlash = strParent.rfind('/');
    if (iSlash == std::string::npos)
        strParent = ".";
    else
        strParent.resize(iSlash == 0 ? 1 : iSlash);
    struct stat st;
    if (stat(strParent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

HANDLE CreateFileA(LPCSTR pszName, DWORD dwAccess, DWORD dwShare, LPSECURITY_ATTRIBUTES psa,
                   DWORD dwDisposition, DWORD dwFlags, HANDLE hTemplate)
{
    if (DWORD dwFault = QvCallFault(QVCALL_CreateFileA)) {
        SetLastError(dwFault);
        return INVALID_HANDLE_VALUE;
    }
    if (dwDisposition < CREATE_NEW || dwDisposition > TRUNCATE_EXISTING ||
        (dwDisposition == TRUNCATE_EXISTING && (dwAccess & GENERIC_WRITE) == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string strPath;
    if (!QvMapPath(pszName, &strPath))
        return INVALID_HANDLE_VALUE;

    // O_NONBLOCK only for the open itself: a FIFO then never waits for its
    // other end. It is cleared again below.
    int nFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if ((dwAccess & GENERIC_READ) != 0 && (dwAccess & GENERIC_WRITE) != 0)
        nFlags |= O_RDWR;
    else if ((dwAccess & GENERIC_WRITE) != 0)
        nFlags |= O_WRONLY;
    else
        nFlags |= O_RDONLY;

    // Held from the open to the table entry, so that two opens that race are
    // checked one after the other and a refused open truncates nothing.
    std::unique_lock<std::mutex> lock(g_mtxFiles);
    if (g_pOpenFiles == NULL) {
        g_pOpenFiles = new (std::nothrow) std::map<FileId, std::vector<CQV_File*>>();
        if (g_pOpenFiles == NULL) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
    }
    bool fExisted = false;
    int fd = OpenByDisposition(strPath, nFlags, dwDisposition, &fExisted);
    if (fd < 0) {
        int nErr = errno;
        if (nErr == ENOENT)
            SetLastError(QvMissingPathError(strPath));
        else if (nErr == EISDIR)
            SetLastError(ERROR_ACCESS_DENIED);
        else
            SetLastError(QvErrorFromErrno(nErr));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetLastError(QvErrorFromErrno(errno));
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder is no file to read or write, as on Windows.
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int nFl = fcntl(fd, F_GETFL);
    if (nFl != -1)
        fcntl(fd, F_SETFL, nFl & ~O_NONBLOCK);

    FileId id(st.st_dev, st.st_ino);
    auto it = g_pOpenFiles->find(id);
    if (it != g_pOpenFiles->end()) {
        for (CQV_File* pOther : it->second) {
            if (SharingConflicts(pOther->m_dwAccess, pOther->m_dwShare, dwAccess, dwShare)) {
                close(fd);
                SetLastError(ERROR_SHARING_VIOLATION);
                return INVALID_HANDLE_VALUE;
            }
        }
    }
    if (fExisted && S_ISREG(st.st_mode) &&
        (dwDisposition == CREATE_ALWAYS || dwDisposition == TRUNCATE_EXISTING)) {
        int nResult = (dwAccess & GENERIC_WRITE) != 0 ? ftruncate(fd, 0) : truncate(strPath.c_str(), 0);
        if (nResult != 0) {
            SetLastError(QvErrorFromErrno(errno));
            close(fd);
            return INVALID_HANDLE_VALUE;
        }
    }
    CQV_File* pFile = new (std::nothrow) CQV_File(fd, st, dwAccess, dwShare);
    if (pFile == NULL) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    (*g_pOpenFiles)[id].push_back(pFile);
    lock.unlock();  // a failed insert frees the file, which takes the lock
    HANDLE h = QvInsertHandle(pFile);
    if (h == NULL)
        return INVALID_HANDLE_VALUE;
    bool fOpenedExisting = fExisted && (dwDisposition == OPEN_ALWAYS || dwDisposition == CREATE_ALWAYS);
    SetLastError(fOpenedExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

namespace {

// Why a read or write on pFile may not start, or ERROR_SUCCESS.
DWORD IoRefusal(const CQV_File* pFile, DWORD dwNeed, LPCVOID pv, DWORD cb, LPOVERLAPPED po)
{
    // The first reason that applies is the one reported. A null buffer passes when cb is 0, and
    // the transfer loops then do nothing and succeed.
    if (po != NULL)
        return ERROR_INVALID_PARAMETER;  // overlapped I/O is not supported
    if ((pFile->m_dwAccess & dwNeed) == 0)
        return ERROR_ACCESS_DENIED;
    if (pv == NULL && cb != 0)
        return ERROR_NOACCESS;
    return ERROR_SUCCESS;
}

}  // namespace

BOOL WriteFile(HANDLE h, LPCVOID pv, DWORD cb, LPDWORD pcbWritten, LPOVERLAPPED po)
{
    if (pcbWritten != NULL)
        *pcbWritten = 0;
    if (DWORD dwFault = QvCallFault(QVCALL_WriteFile)) {
        SetLastError(dwFault);
        return FALSE;
    }
    CQV_File* pFile = ReferenceFile(h);
    if (pFile == NULL)
        return FALSE;
    DWORD dwErr = IoRefusal(pFile, GENERIC_WRITE, pv, cb, po);
    BOOL fOk = dwErr == ERROR_SUCCESS;
    size_t cbDone = 0;
    if (fOk) {
        CQV_PipeSignalGuard guard(pFile->m_fPipe);
        const BYTE* pb = static_cast<const BYTE*>(pv);
        while (cbDone < cb) {
            ssize_t cbOne = write(pFile->m_fd, pb + cbDone, cb - cbDone);
            if (cbOne < 0) {
                if (errno == EINTR)
                    continue;
                guard.OnError(errno);
                fOk = FALSE;
                dwErr = QvErrorFromErrno(errno);
                break;
            }
            cbDone += static_cast<size_t>(cbOne);
        }
    }
    pFile->Release();
    if (pcbWritten != NULL)
        *pcbWritten = static_cast<DWORD>(cbDone);
    if (!fOk)
        SetLastError(dwErr);
    return fOk;
}

DWORD SetFilePointer(HANDLE h, LONG lDistance, LONG* plDistanceHigh, DWORD dwMethod)
{
    if (DWORD dwFault = QvCallFault(QVCALL_SetFilePointer)) {
        SetLastError(dwFault);
        return INVALID_SET_FILE_POINTER;
    }
    int nWhence;
    switch (dwMethod) {
    case FILE_BEGIN:
        nWhence = SEEK_SET;
        break;
    case FILE_CURRENT:
        nWhence = SEEK_CUR;
        break;
    case FILE_END:
        nWhence = SEEK_END;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    CQV_File* pFile = ReferenceFile(h);
    if (pFile == NULL)
        return INVALID_SET_FILE_POINTER;
    // The two halves form one signed 64-bit distance; without the high half
    // the low one is taken as signed.
    int64_t llDistance = lDistance;
    if (plDistanceHigh != NULL) {
        uint64_t ullDistance = (static_cast<uint64_t>(static_cast<uint32_t>(*plDistanceHigh)) << 32) |
                               static_cast<uint32_t>(lDistance);
        llDistance = static_cast<int64_t>(ullDistance);
    }
    DWORD dwResult = INVALID_SET_FILE_POINTER;
    off_t llOld = lseek(pFile->m_fd, 0, SEEK_CUR);
    off_t llNew = lseek(pFile->m_fd, static_cast<off_t>(llDistance), nWhence);
    if (llNew < 0) {
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : QvErrorFromErrno(errno));
    } else if (plDistanceHigh == NULL && static_cast<uint64_t>(llNew) >= 0xFFFFFFFFull) {
        // The new position does not fit the answer: the pointer stays.
        if (llOld >= 0)
            lseek(pFile->m_fd, llOld, SEEK_SET);
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        dwResult = static_cast<DWORD>(static_cast<uint64_t>(llNew));
        if (plDistanceHigh != NULL)
            *plDistanceHigh = static_cast<LONG>(static_cast<uint64_t>(llNew) >> 32);
        SetLastError(ERROR_SUCCESS);
    }
    pFile->Release();
    return dwResult;
}

BOOL CreateDirectoryA(LPCSTR pszPath, LPSECURITY_ATTRIBUTES psa)
{
    if (DWORD dwFault = QvCallFault(QVCALL_CreateDirectoryA)) {
        SetLastError(dwFault);
        return FALSE;
    }
    std::string strPath;
    if (!QvMapPath(pszPath, &strPath))
        return FALSE;
    if (mkdir(strPath.c_str(), 0777) == 0)
        return TRUE;
    switch (errno) {
    case EEXIST:
        SetLastError(ERROR_ALREADY_EXISTS);
        break;
    case ENOENT:
    case ENOTDIR:
        SetLastError(ERROR_PATH_NOT_FOUND);
        break;
    default:
        SetLastError(QvErrorFromErrno(errno));
        break;
    }
    return FALSE;
}

// ---- Only the tests and tools call what follows. ----

BOOL ReadFile(HANDLE h, LPVOID pv, DWORD cb, LPDWORD pcbRead, LPOVERLAPPED po)
{
    if (pcbRead != NULL)
        *pcbRead = 0;
    CQV_File* pFile = ReferenceFile(h);
    if (pFile == NULL)
        return FALSE;
    DWORD dwErr = IoRefusal(pFile, GENERIC_READ, pv, cb, po);
    BOOL fOk = dwErr == ERROR_SUCCESS;
    size_t cbDone = 0;
    if (fOk) {
        BYTE* pb = static_cast<BYTE*>(pv);
        // A regular file is read until cb bytes or its end: with 100 bytes left and cb = 4096, the
        // second read returns 0 and the call succeeds with 100. The end of the file is thus
        // success with a short count, not an error.
        while (cbDone < cb) {
            ssize_t cbOne = read(pFile->m_fd, pb + cbDone, cb - cbDone);
            if (cbOne < 0) {
                if (errno == EINTR)
                    continue;
                fOk = FALSE;
                dwErr = QvErrorFromErrno(errno);
                break;
            }
            if (cbOne == 0)
                break;  // end of file
            cbDone += static_cast<size_t>(cbOne);
            if (!pFile->m_fRegular)
                break;  // a pipe answers with what it has
        }
    }
    pFile->Release();
    if (pcbRead != NULL)
        *pcbRead = static_cast<DWORD>(cbDone);
    if (!fOk)
        SetLastError(dwErr);
    return fOk;
}

DWORD GetFileSize(HANDLE h, LPDWORD pdwHigh)
{
    CQV_File* pFile = ReferenceFile(h);
    if (pFile == NULL)
        return INVALID_FILE_SIZE;
    struct stat st;
    DWORD dwResult = INVALID_FILE_SIZE;
    if (fstat(pFile->m_fd, &st) != 0) {
        SetLastError(QvErrorFromErrno(errno));
    } else {
        uint64_t ullSize = static_cast<uint64_t>(st.st_size);
        // A 5 GiB file, 0x140000000 bytes, returns 0x40000000 with a high half of 1. A low half of
        // 0xFFFFFFFF is valid when the last error is ERROR_SUCCESS.
        dwResult = static_cast<DWORD>(ullSize);
        if (pdwHigh != NULL)
            *pdwHigh = static_cast<DWORD>(ullSize >> 32);
        SetLastError(ERROR_SUCCESS);
    }
    pFile->Release();
    return dwResult;
}

BOOL RemoveDirectoryA(LPCSTR pszPath)
{
    std::string strPath;
    if (!QvMapPath(pszPath, &strPath))
        return FALSE;
    if (rmdir(strPath.c_str()) == 0)
        return TRUE;
    int nErr = errno;
    struct stat st;
    if (nErr == ENOENT) {
        SetLastError(QvMissingPathError(strPath));
    } else if (nErr == ENOTDIR) {
        // ENOTDIR arises when the path names a file or when something above it is one; stat
        // succeeds only in the first case.
        bool fIsFile = stat(strPath.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        SetLastError(fIsFile ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND);
    } else if (nErr == ENOTEMPTY || nErr == EEXIST) {
        SetLastError(ERROR_DIR_NOT_EMPTY);
    } else {
        SetLastError(QvErrorFromErrno(nErr));
    }
    return FALSE;
}

BOOL DeleteFileA(LPCSTR pszPath)
{
    std::string strPath;
    if (!QvMapPath(pszPath, &strPath))
        return FALSE;
    struct stat st;
    // lstat looks at a link itself, as unlink removes the link and not its target; a link to a
    // folder can therefore be deleted as a file.
    if (lstat(strPath.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? QvMissingPathError(strPath) : QvErrorFromErrno(errno));
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Held through the unlink, so that CreateFileA cannot register a new open between the check
    // and the deletion.
    std::lock_guard<std::mutex> lock(g_mtxFiles);
    if (g_pOpenFiles != NULL) {
        // Deleting needs every open of the file to share delete access.
        auto it = g_pOpenFiles->find(FileId(st.st_dev, st.st_ino));
        if (it != g_pOpenFiles->end()) {
            for (CQV_File* pOther : it->second) {
                if ((pOther->m_dwShare & FILE_SHARE_DELETE) == 0) {
                    SetLastError(ERROR_SHARING_VIOLATION);
                    return FALSE;
                }
            }
        }
    }
    if (unlink(strPath.c_str()) != 0) {
        SetLastError(errno == ENOENT ? QvMissingPathError(strPath) : QvErrorFromErrno(errno));
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesA(LPCSTR pszPath)
{
    std::string strPath;
    if (!QvMapPath(pszPath, &strPath))
        return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0) {
        // With ENOTDIR the parent is no folder, so the helper answers ERROR_PATH_NOT_FOUND.
        SetLastError((errno == ENOENT || errno == ENOTDIR) ? QvMissingPathError(strPath)
                                                           : QvErrorFromErrno(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode))
        return FILE_ATTRIBUTE_DIRECTORY;
    // Only the owner's write bit is consulted, so the answer does not tell whether this process
    // may write. Folders were answered above, whatever their permissions.
    return (st.st_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}
