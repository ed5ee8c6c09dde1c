// The test side of the platform natively: /proc's lists, the layer's own
// handle table and its drive root.
#include "test_platform.h"
#include "native/qv_native.h"

#include <dirent.h>
#include <time.h>

namespace {

DWORD CountDirEntries(const char* pszDir, bool fMinusOwnFd)
{
    DIR* pDir = opendir(pszDir);
    if (pDir == NULL)
        return 0;
    DWORD dwCount = 0;
    while (struct dirent* pEnt = readdir(pDir)) {
        if (pEnt->d_name[0] == '.')
            continue;  // "." and ".."; no fd or task name begins with a dot
        ++dwCount;
    }
    closedir(pDir);
    // The open directory itself was one of the descriptors listed.
    if (fMinusOwnFd && dwCount > 0)
        --dwCount;
    return dwCount;
}

}  // namespace

// QvDriveRoot is the layer's own (platform/native), so tests and the layer
// agree on where "c:\" lies.

DWORD QvProcessHandleCount()
{
    // A file handle holds a descriptor; a thread handle holds none, yet it is
    // a handle on Windows and a leaked one must show.
    return CountDirEntries("/proc/self/fd", true) + QvCountLiveHandles(QV_OBJECT_THREAD);
}

DWORD QvProcessThreadCount()
{
    return CountDirEntries("/proc/self/task", false);
}

double QvProcessCpuMs()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0)
        return 0.0;
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}
