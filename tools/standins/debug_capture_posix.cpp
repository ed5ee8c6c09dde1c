// Debugger output natively: the layer's OutputDebugStringA writes the text to
// stderr and flushes it, so fd 2 is pointed at a temporary file meanwhile.
#include "debug_capture.h"

#include <cstdio>
#include <mutex>

#include <unistd.h>

struct CQV_DebugCaptureState {
    std::mutex mtx;
    FILE* pFile = NULL;  // the temporary file behind fd 2
    int fdSaved = -1;    // the real stderr
};

namespace {

// The file's whole content; the caller holds the state's mutex.
std::string ReadAll(CQV_DebugCaptureState* pState)
{
    std::string str;
    if (pState->pFile == NULL)
        return str;
    fflush(stderr);
    char ab[4096];
    off_t off = 0;
    for (;;) {
        ssize_t cb = pread(fileno(pState->pFile), ab, sizeof(ab), off);
        if (cb <= 0)
            break;
        str.append(ab, static_cast<size_t>(cb));
        off += cb;
    }
    return str;
}

}  // namespace

CQvDebugCapture::CQvDebugCapture() : m_pState(new CQV_DebugCaptureState())
{
    fflush(stderr);
    FILE* pFile = tmpfile();
    if (pFile == NULL)
        return;
    int fdSaved = dup(STDERR_FILENO);
    if (fdSaved < 0 || dup2(fileno(pFile), STDERR_FILENO) < 0) {
        if (fdSaved >= 0)
            close(fdSaved);
        fclose(pFile);
        return;
    }
    m_pState->pFile = pFile;
    m_pState->fdSaved = fdSaved;
}

CQvDebugCapture::~CQvDebugCapture()
{
    if (m_pState->pFile != NULL) {
        std::string str = ReadAll(m_pState);
        dup2(m_pState->fdSaved, STDERR_FILENO);
        close(m_pState->fdSaved);
        fclose(m_pState->pFile);
        if (!str.empty()) {
            fputs(str.c_str(), stderr);
            fflush(stderr);
        }
    }
    delete m_pState;
}

bool CQvDebugCapture::IsCapturing() const
{
    return m_pState->pFile != NULL;
}

std::string CQvDebugCapture::Text()
{
    std::lock_guard<std::mutex> lock(m_pState->mtx);
    return ReadAll(m_pState);
}
