// The gamepad sink on Windows: a message-mode named pipe,
// \\.\pipe\rumblefx-pad-<pid>-<n>. The driver opens the path, writes one
// report and closes it again for every report, so each client connection
// carries (normally) one message. A client that finds no instance waiting
// fails with ERROR_PIPE_BUSY and the driver does not retry, so the sink keeps
// several instances waiting at all times and replaces each one as soon as a
// client takes it.
//
// The instances have no buffer: a write completes only once the sink has
// read it, much as a write to the HID device waits for the device. So a
// writer can never run ahead of the sink, each writer holds at most one
// instance that is not yet being read, and the waiting instances run out only
// with more concurrent writers than there are instances (c_cListening).
// Should the system give the instances a buffer all the same, the waiting
// instances still absorb a burst of that many reports.
//
// One thread serves every instance with overlapped I/O through one
// completion port.
//
// How order is kept: the port hands out completion packets in the order they
// were queued, and the one thread handles them in that order, stamping and
// appending each report as it goes. Let a thread write report 1 through
// instance A and then report 2 through B. The write of report 1 returned only
// once A's read had completed, that is, once its packet was queued; only then
// did the thread's client connect to B, and B's read is posted only when B's
// connect packet is handled, which comes after A's read packet. So report 1
// reaches the list first. (Were the instances buffered after all, it still
// holds: A's connect packet comes before B's, so A's read is posted first, and
// A's data is there before B's client even connects.) A connect that
// completes at once, with no packet of its own, is given one at that moment.
#include "gamepad_sink.h"
#include "gamepad_sink_os.h"

#include <cstring>
#include <new>

namespace {

const DWORD c_cSlots = 128;       // instances at most: waiting plus being read
const DWORD c_cListening = 32;    // instances kept waiting for a client
const DWORD c_cbRead = 256;       // one read; longer messages take several
const DWORD c_cbPipeBuffer = 0;   // no buffer: see above
const ULONG_PTR c_keyStop = 0;    // instance keys are slot index + 1
const DWORD c_dwDrainMs = 10000;  // wait for the last packets at close

LONG volatile g_nNextPipe = 0;

enum SLOTSTATE { SLOT_FREE, SLOT_LISTENING, SLOT_READING };

struct SLOT {
    OVERLAPPED ov;
    HANDLE hPipe;
    SLOTSTATE state;
    bool fPending;  // a packet for this slot is still to come
    DWORD cbMsg;    // bytes of the current message so far
    BYTE abHead[8];
    BYTE abBuf[c_cbRead];
};

}  // namespace

class CQV_SinkEndpoint {
public:
    explicit CQV_SinkEndpoint(CQvGamepadSink* pSink)
        : m_pSink(pSink), m_hPort(NULL), m_hThread(NULL), m_hReady(NULL),
          m_hFirst(INVALID_HANDLE_VALUE), m_fStarted(false), m_fDrained(true)
    {
        m_szName[0] = '\0';
        std::memset(m_rgSlot, 0, sizeof(m_rgSlot));
    }

    bool Start();
    void Stop();
    const char* Name() const { return m_szName; }
    bool Drained() const { return m_fDrained; }

private:
    static DWORD WINAPI ServeProc(LPVOID pv);
    void Serve();
    void AddListeners();
    bool Listen(SLOT* p, HANDLE hPipe);
    bool Read(SLOT* p);
    void OnCompletion(SLOT* p, DWORD cb, DWORD dwErr);
    void Free(SLOT* p);
    void Shutdown();
    ULONG_PTR KeyOf(const SLOT* p) const { return static_cast<ULONG_PTR>(p - m_rgSlot) + 1; }

    CQvGamepadSink* m_pSink;
    HANDLE m_hPort;
    HANDLE m_hThread;
    HANDLE m_hReady;
    HANDLE m_hFirst;   // first instance, made by Start to claim the name
    bool m_fStarted;   // written by the thread before m_hReady is set
    bool m_fDrained;   // every packet came back: the slots may be freed
    char m_szName[MAX_PATH];
    SLOT m_rgSlot[c_cSlots];
};

bool CQV_SinkEndpoint::Start()
{
    // The first instance claims the name: a name that exists already (another
    // sink of an earlier process with our id) makes it fail, and we move on.
    for (int i = 0; i < 64 && m_hFirst == INVALID_HANDLE_VALUE; ++i) {
        LONG n = InterlockedIncrement(&g_nNextPipe);
        StringCchPrintfA(m_szName, MAX_PATH, "\\\\.\\pipe\\rumblefx-pad-%lu-%ld",
                         static_cast<unsigned long>(GetCurrentProcessId()), static_cast<long>(n));
        m_hFirst = CreateNamedPipeA(m_szName,
                                    PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                    PIPE_UNLIMITED_INSTANCES, c_cbPipeBuffer, c_cbPipeBuffer, 0, NULL);
    }
    if (m_hFirst == INVALID_HANDLE_VALUE)
        return false;
    m_hPort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1);
    m_hReady = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (m_hPort != NULL && m_hReady != NULL)
        m_hThread = CreateThread(NULL, 0, ServeProc, this, 0, NULL);
    if (m_hThread == NULL) {
        CloseHandle(m_hFirst);
        m_hFirst = INVALID_HANDLE_VALUE;
        return false;
    }
    // All I/O is issued by the serving thread; the path opens once it has its
    // instances waiting.
    WaitForSingleObject(m_hReady, INFINITE);
    return m_fStarted;
}

void CQV_SinkEndpoint::Stop()
{
    if (m_hThread != NULL) {
        // The packet wakes the thread wherever it waits; it closes every
        // instance, collects the cancelled operations and ends.
        if (m_fStarted)
            PostQueuedCompletionStatus(m_hPort, 0, c_keyStop, NULL);
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = NULL;
    }
    if (m_hReady != NULL)
        CloseHandle(m_hReady);
    m_hReady = NULL;
    if (m_hPort != NULL)
        CloseHandle(m_hPort);
    m_hPort = NULL;
}

DWORD WINAPI CQV_SinkEndpoint::ServeProc(LPVOID pv)
{
    static_cast<CQV_SinkEndpoint*>(pv)->Serve();
    return 0;
}

void CQV_SinkEndpoint::Serve()
{
    HANDLE hFirst = m_hFirst;
    m_hFirst = INVALID_HANDLE_VALUE;
    m_fStarted = Listen(&m_rgSlot[0], hFirst);
    if (m_fStarted)
        AddListeners();
    SetEvent(m_hReady);
    if (!m_fStarted) {
        Shutdown();
        return;
    }
    for (;;) {
        DWORD cb = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED pov = NULL;
        BOOL fOk = GetQueuedCompletionStatus(m_hPort, &cb, &key, &pov, INFINITE);
        DWORD dwErr = fOk ? ERROR_SUCCESS : GetLastError();
        if (pov == NULL) {
            if (key == c_keyStop || !fOk)
                break;
            continue;
        }
        if (key == c_keyStop || key > c_cSlots)
            continue;
        SLOT* p = &m_rgSlot[key - 1];
        if (!p->fPending || pov != &p->ov)
            continue;
        p->fPending = false;
        OnCompletion(p, cb, dwErr);
    }
    Shutdown();
}

void CQV_SinkEndpoint::AddListeners()
{
    DWORD cListening = 0;
    for (DWORD i = 0; i < c_cSlots; ++i) {
        if (m_rgSlot[i].state == SLOT_LISTENING)
            ++cListening;
    }
    for (DWORD i = 0; i < c_cSlots && cListening < c_cListening; ++i) {
        SLOT* p = &m_rgSlot[i];
        if (p->state != SLOT_FREE)
            continue;
        HANDLE hPipe = CreateNamedPipeA(m_szName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                        PIPE_UNLIMITED_INSTANCES, c_cbPipeBuffer, c_cbPipeBuffer, 0,
                                        NULL);
        if (hPipe == INVALID_HANDLE_VALUE)
            return;
        if (Listen(p, hPipe))
            ++cListening;
    }
}

// Takes hPipe into the slot and waits for a client on it.
bool CQV_SinkEndpoint::Listen(SLOT* p, HANDLE hPipe)
{
    p->hPipe = hPipe;
    p->state = SLOT_LISTENING;
    p->cbMsg = 0;
    std::memset(&p->ov, 0, sizeof(p->ov));
    if (CreateIoCompletionPort(hPipe, m_hPort, KeyOf(p), 0) == NULL) {
        Free(p);
        return false;
    }
    if (ConnectNamedPipe(hPipe, &p->ov)) {
        p->fPending = true;  // done at once: its packet is queued all the same
        return true;
    }
    DWORD dwErr = GetLastError();
    if (dwErr == ERROR_IO_PENDING) {
        p->fPending = true;
        return true;
    }
    if (dwErr == ERROR_PIPE_CONNECTED || dwErr == ERROR_NO_DATA) {
        // A client came before we listened (and may be gone again, its data
        // still to be read). No packet comes for this; queue one, so the
        // connection takes its turn behind the ones queued before it.
        if (PostQueuedCompletionStatus(m_hPort, 0, KeyOf(p), &p->ov)) {
            p->fPending = true;
            return true;
        }
    }
    Free(p);
    return false;
}

bool CQV_SinkEndpoint::Read(SLOT* p)
{
    std::memset(&p->ov, 0, sizeof(p->ov));
    if (!ReadFile(p->hPipe, p->abBuf, c_cbRead, NULL, &p->ov)) {
        DWORD dwErr = GetLastError();
        // A longer message (ERROR_MORE_DATA) is a warning, not a failure: its
        // packet is queued like that of a read that completed.
        if (dwErr != ERROR_IO_PENDING && dwErr != ERROR_MORE_DATA)
            return false;
    }
    p->fPending = true;
    return true;
}

void CQV_SinkEndpoint::OnCompletion(SLOT* p, DWORD cb, DWORD dwErr)
{
    if (p->state == SLOT_LISTENING) {
        if (dwErr == ERROR_SUCCESS || dwErr == ERROR_PIPE_CONNECTED || dwErr == ERROR_NO_DATA) {
            p->state = SLOT_READING;
            p->cbMsg = 0;
            AddListeners();  // replace the instance the client took
            if (Read(p))
                return;
        }
        Free(p);
        AddListeners();
        return;
    }
    if (dwErr == ERROR_SUCCESS || dwErr == ERROR_MORE_DATA) {
        if (cb > c_cbRead)
            cb = c_cbRead;
        if (p->cbMsg < sizeof(p->abHead)) {
            DWORD cbCopy = sizeof(p->abHead) - p->cbMsg;
            if (cbCopy > cb)
                cbCopy = cb;
            std::memcpy(p->abHead + p->cbMsg, p->abBuf, cbCopy);
        }
        p->cbMsg += cb;
        if (dwErr == ERROR_SUCCESS) {
            // The message is complete: stamp it now, in packet order.
            DWORD cbHead = p->cbMsg < sizeof(p->abHead) ? p->cbMsg : sizeof(p->abHead);
            m_pSink->Record(p->abHead, cbHead, p->cbMsg, m_pSink->NowMs());
            p->cbMsg = 0;
        }
        if (Read(p))
            return;
    }
    // ERROR_BROKEN_PIPE: the client closed and all it wrote has been read.
    // The instance is not reused; a fresh one waits in its place.
    Free(p);
    AddListeners();
}

void CQV_SinkEndpoint::Free(SLOT* p)
{
    if (p->hPipe != NULL && p->hPipe != INVALID_HANDLE_VALUE)
        CloseHandle(p->hPipe);
    p->hPipe = NULL;
    p->state = SLOT_FREE;
    p->fPending = false;
}

void CQV_SinkEndpoint::Shutdown()
{
    // Closing the instances removes the name, so the path no longer opens, and
    // ends their pending operations; their packets still refer to the slots,
    // so collect them all before the slots may go.
    DWORD cPending = 0;
    for (DWORD i = 0; i < c_cSlots; ++i) {
        SLOT* p = &m_rgSlot[i];
        if (p->hPipe == NULL)
            continue;
        CancelIo(p->hPipe);
        CloseHandle(p->hPipe);
        p->hPipe = NULL;
        p->state = SLOT_FREE;
        if (p->fPending)
            ++cPending;
    }
    while (cPending > 0) {
        DWORD cb = 0;
        ULONG_PTR key = 0;
        LPOVERLAPPED pov = NULL;
        BOOL fOk = GetQueuedCompletionStatus(m_hPort, &cb, &key, &pov, c_dwDrainMs);
        if (pov == NULL) {
            if (!fOk)
                break;  // timed out or the port failed: keep the slots alive
            continue;
        }
        if (key == c_keyStop || key > c_cSlots)
            continue;
        SLOT* p = &m_rgSlot[key - 1];
        if (p->fPending && pov == &p->ov) {
            p->fPending = false;
            --cPending;
        }
    }
    m_fDrained = cPending == 0;
}

double CQvGamepadSink::RawClockMs()
{
    static const double s_dMsPerTick = [] {
        LARGE_INTEGER liFreq;
        QueryPerformanceFrequency(&liFreq);
        return 1000.0 / static_cast<double>(liFreq.QuadPart);
    }();
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    return static_cast<double>(liNow.QuadPart) * s_dMsPerTick;
}

CQV_SinkEndpoint* QvSinkEndpointOpen(CQvGamepadSink* pSink, char* pszPath, size_t cchPath)
{
    // A test tool: plain nothrow new, so that the allocation seam the tests
    // arm for the driver never hits the sink.
    CQV_SinkEndpoint* pEndpoint = new (std::nothrow) CQV_SinkEndpoint(pSink);
    if (pEndpoint == NULL)
        return NULL;
    if (!pEndpoint->Start()) {
        QvSinkEndpointClose(pEndpoint);
        return NULL;
    }
    StringCchCopyA(pszPath, cchPath, pEndpoint->Name());
    return pEndpoint;
}

void QvSinkEndpointClose(CQV_SinkEndpoint* pEndpoint)
{
    pEndpoint->Stop();
    // Should a cancelled operation never have reported back, the system may
    // still write into its slot: leave the endpoint allocated then.
    if (pEndpoint->Drained())
        delete pEndpoint;
}
