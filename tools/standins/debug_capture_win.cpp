// Debugger output on Windows: OutputDebugStringA raises DBG_PRINTEXCEPTION_C
// (the text's length and address as its two arguments) and newer systems may
// raise the wide form with the 8-bit text as arguments 2 and 3. A vectored
// handler sees either before anything else and lets it go on unchanged.
#include "debug_capture.h"

#include <cstring>
#include <mutex>

namespace {

const DWORD c_dwPrintException = 0x40010006;      // DBG_PRINTEXCEPTION_C
const DWORD c_dwPrintExceptionWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C

std::mutex g_mtxCapture;
std::string* g_pstrCapture = NULL;  // NULL while no capture is set up

void Append(ULONG_PTR cch, ULONG_PTR pv)
{
    const char* psz = reinterpret_cast<const char*>(pv);
    if (psz == NULL)
        return;
    size_t cb = 0;
    while (cb < cch && psz[cb] != '\0')
        ++cb;
    std::lock_guard<std::mutex> lock(g_mtxCapture);
    if (g_pstrCapture != NULL)
        g_pstrCapture->append(psz, cb);
}

LONG CALLBACK OnException(PEXCEPTION_POINTERS pExceptionInfo)
{
    const EXCEPTION_RECORD* pRecord = pExceptionInfo->ExceptionRecord;
    if (pRecord->ExceptionCode == c_dwPrintException && pRecord->NumberParameters >= 2)
        Append(pRecord->ExceptionInformation[0], pRecord->ExceptionInformation[1]);
    else if (pRecord->ExceptionCode == c_dwPrintExceptionWide && pRecord->NumberParameters >= 4)
        Append(pRecord->ExceptionInformation[2], pRecord->ExceptionInformation[3]);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

struct CQV_DebugCaptureState {
    std::string strText;
    PVOID pvHandler = NULL;
};

CQvDebugCapture::CQvDebugCapture() : m_pState(new CQV_DebugCaptureState())
{
    {
        std::lock_guard<std::mutex> lock(g_mtxCapture);
        g_pstrCapture = &m_pState->strText;
    }
    m_pState->pvHandler = AddVectoredExceptionHandler(1, OnException);
}

CQvDebugCapture::~CQvDebugCapture()
{
    if (m_pState->pvHandler != NULL)
        RemoveVectoredExceptionHandler(m_pState->pvHandler);
    {
        std::lock_guard<std::mutex> lock(g_mtxCapture);
        g_pstrCapture = NULL;
    }
    delete m_pState;
}

bool CQvDebugCapture::IsCapturing() const
{
    return m_pState->pvHandler != NULL;
}

std::string CQvDebugCapture::Text()
{
    std::lock_guard<std::mutex> lock(g_mtxCapture);
    return m_pState->strText;
}
