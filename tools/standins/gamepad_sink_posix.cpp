// The gamepad sink natively: a FIFO in a fresh temporary folder, read by one
// thread. The platform layer's CreateFileA opens a POSIX path as it stands,
// and a FIFO read-write without waiting, so the driver's open, write, close
// works on it unchanged.
//
// A FIFO keeps no write boundaries. A write of up to PIPE_BUF bytes is
// atomic, so the driver's 5-byte reports never interleave, but the reader
// sees one byte stream: it cuts the stream into reports of the report size
// (cb is then always 5) and records a shorter remainder only when the sink
// closes. Writes of another size therefore show up regrouped into 5-byte
// units; only the Windows sink keeps each write as one report.
//
// Order: the FIFO keeps the order in which writes entered it, and the one
// reader stamps and appends in the order it reads.
#include "gamepad_sink.h"
#include "gamepad_sink_os.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

class CQV_SinkEndpoint {
public:
    explicit CQV_SinkEndpoint(CQvGamepadSink* pSink)
        : m_pSink(pSink), m_fdRead(-1), m_fdKeep(-1), m_fdStop(-1), m_cbCarry(0), m_fFifo(false)
    {
    }
    ~CQV_SinkEndpoint();

    bool Start();
    void Stop();
    const std::string& Path() const { return m_strPath; }

private:
    void Serve();
    // Reads what is there now; false once the FIFO fails.
    bool ReadAvailable();
    void Remove();

    CQvGamepadSink* m_pSink;
    std::string m_strDir;
    std::string m_strPath;
    int m_fdRead;
    int m_fdKeep;  // a write end of our own: the reader never sees end of file
    int m_fdStop;  // an eventfd: the reader's stop request
    BYTE m_abCarry[CQvGamepadSink::c_cbReport];
    DWORD m_cbCarry;  // start of a report whose rest is still to come
    bool m_fFifo;
    std::thread m_thread;
};

CQV_SinkEndpoint::~CQV_SinkEndpoint()
{
    if (m_fdRead >= 0)
        close(m_fdRead);
    if (m_fdKeep >= 0)
        close(m_fdKeep);
    if (m_fdStop >= 0)
        close(m_fdStop);
    Remove();
}

bool CQV_SinkEndpoint::Start()
{
    const char* pszTmp = getenv("TMPDIR");
    if (pszTmp == NULL || pszTmp[0] != '/')
        pszTmp = "/tmp";
    std::string strTemplate = std::string(pszTmp) + "/rumblefx-pad-XXXXXX";
    if (mkdtemp(&strTemplate[0]) == NULL)
        return false;
    m_strDir = strTemplate;
    m_strPath = m_strDir + "/pad";
    if (m_strPath.size() >= MAX_PATH)
        return false;
    if (mkfifo(m_strPath.c_str(), 0600) != 0)
        return false;
    m_fFifo = true;
    // The read end first: the non-blocking write end opens only beside a reader.
    m_fdRead = open(m_strPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_fdRead < 0)
        return false;
    m_fdKeep = open(m_strPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    m_fdStop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_fdKeep < 0 || m_fdStop < 0)
        return false;
    m_thread = std::thread([this] { Serve(); });
    return true;
}

void CQV_SinkEndpoint::Stop()
{
    // Unlinked first: from here on the path no longer opens. A writer that
    // opened it before still holds the FIFO read-write, so its write neither
    // fails nor blocks for want of a reader.
    Remove();
    if (m_thread.joinable()) {
        uint64_t u = 1;
        while (write(m_fdStop, &u, sizeof(u)) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
}

void CQV_SinkEndpoint::Remove()
{
    if (m_fFifo)
        unlink(m_strPath.c_str());
    m_fFifo = false;
    if (!m_strDir.empty())
        rmdir(m_strDir.c_str());
    m_strDir.clear();
}

void CQV_SinkEndpoint::Serve()
{
    for (;;) {
        struct pollfd rgpfd[2];
        rgpfd[0].fd = m_fdRead;
        rgpfd[0].events = POLLIN;
        rgpfd[0].revents = 0;
        rgpfd[1].fd = m_fdStop;
        rgpfd[1].events = POLLIN;
        rgpfd[1].revents = 0;
        int n = poll(rgpfd, 2, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (rgpfd[0].revents != 0 && !ReadAvailable())
            break;
        if (rgpfd[1].revents != 0) {
            // What was written before the stop request is still recorded.
            ReadAvailable();
            break;
        }
    }
    if (m_cbCarry > 0) {
        m_pSink->Record(m_abCarry, m_cbCarry, m_cbCarry, m_pSink->NowMs());
        m_cbCarry = 0;
    }
}

bool CQV_SinkEndpoint::ReadAvailable()
{
    BYTE abBuf[4096];
    for (;;) {
        ssize_t cbRead = read(m_fdRead, abBuf, sizeof(abBuf));
        if (cbRead < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (cbRead == 0)
            return false;  // cannot happen while m_fdKeep is open
        const double dMs = m_pSink->NowMs();
        const BYTE* pb = abBuf;
        size_t cbLeft = static_cast<size_t>(cbRead);
        while (cbLeft > 0) {
            size_t cbTake = CQvGamepadSink::c_cbReport - m_cbCarry;
            if (cbTake > cbLeft)
                cbTake = cbLeft;
            std::memcpy(m_abCarry + m_cbCarry, pb, cbTake);
            m_cbCarry += static_cast<DWORD>(cbTake);
            pb += cbTake;
            cbLeft -= cbTake;
            if (m_cbCarry == CQvGamepadSink::c_cbReport) {
                m_pSink->Record(m_abCarry, m_cbCarry, m_cbCarry, dMs);
                m_cbCarry = 0;
            }
        }
    }
}

double CQvGamepadSink::RawClockMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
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
    StringCchCopyA(pszPath, cchPath, pEndpoint->Path().c_str());
    return pEndpoint;
}

void QvSinkEndpointClose(CQV_SinkEndpoint* pEndpoint)
{
    pEndpoint->Stop();
    delete pEndpoint;
}
