// The part of the gamepad sink that is the same on every OS: the report list,
// the waits and the clock's base.
#include "gamepad_sink.h"
#include "gamepad_sink_os.h"

#include <chrono>
#include <cstring>

namespace {

// Rounded up, so that a wait never ends just short of its goal and spins.
std::chrono::microseconds ToWait(double dMs)
{
    return std::chrono::microseconds(static_cast<long long>(dMs * 1000.0) + 1);
}

}  // namespace

CQvGamepadSink::CQvGamepadSink()
    : m_pEndpoint(NULL), m_dOpenMs(RawClockMs()), m_dLastMs(0.0)
{
    m_szPath[0] = '\0';
    m_wszPath[0] = 0;
}

CQvGamepadSink::~CQvGamepadSink()
{
    Close();
}

bool CQvGamepadSink::Open()
{
    if (m_pEndpoint != NULL)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_vReports.clear();
        m_dLastMs = 0.0;
    }
    // Set before the reader starts, which reads it through NowMs.
    m_dOpenMs = RawClockMs();
    char szPath[MAX_PATH];
    szPath[0] = '\0';
    m_pEndpoint = QvSinkEndpointOpen(this, szPath, MAX_PATH);
    if (m_pEndpoint == NULL)
        return false;
    // The path is ASCII on both OSes, so widening is a plain copy.
    size_t i = 0;
    for (; i + 1 < MAX_PATH && szPath[i] != '\0'; ++i) {
        m_szPath[i] = szPath[i];
        m_wszPath[i] = static_cast<WCHAR>(static_cast<unsigned char>(szPath[i]));
    }
    m_szPath[i] = '\0';
    m_wszPath[i] = 0;
    return true;
}

const char* CQvGamepadSink::Path() const
{
    return m_szPath;
}

const WCHAR* CQvGamepadSink::WidePath() const
{
    return m_wszPath;
}

void CQvGamepadSink::Close()
{
    if (m_pEndpoint == NULL)
        return;
    QvSinkEndpointClose(m_pEndpoint);
    m_pEndpoint = NULL;
}

double CQvGamepadSink::NowMs() const
{
    return RawClockMs() - m_dOpenMs;
}

void CQvGamepadSink::Record(const BYTE* pb, DWORD cbHead, DWORD cbTotal, double dMs)
{
    QvReport rep;
    std::memset(&rep, 0, sizeof(rep));
    if (cbHead > sizeof(rep.ab))
        cbHead = sizeof(rep.ab);
    std::memcpy(rep.ab, pb, cbHead);
    rep.cb = cbTotal;
    rep.dMs = dMs;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // One reader thread stamps and appends, so the list is in arrival
        // order and its stamps never go back.
        m_vReports.push_back(rep);
        m_dLastMs = dMs;
    }
    m_cv.notify_all();
}

std::vector<QvReport> CQvGamepadSink::Reports()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vReports;
}

size_t CQvGamepadSink::Count()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_vReports.size();
}

void CQvGamepadSink::Clear()
{
    std::lock_guard<std::mutex> lock(m_mtx);
    m_vReports.clear();
}

bool CQvGamepadSink::WaitForCount(size_t n, DWORD dwTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mtx);
    const double dEndMs = NowMs() + dwTimeoutMs;
    while (m_vReports.size() < n) {
        if (dwTimeoutMs == INFINITE) {
            m_cv.wait(lock);
            continue;
        }
        const double dLeftMs = dEndMs - NowMs();
        if (dLeftMs <= 0.0)
            return false;
        m_cv.wait_for(lock, ToWait(dLeftMs));
    }
    return true;
}

bool CQvGamepadSink::WaitQuiet(DWORD dwQuietMs, DWORD dwTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mtx);
    const double dEndMs = NowMs() + dwTimeoutMs;
    for (;;) {
        const double dNowMs = NowMs();
        // Quiet until the end of the window that began with the last report.
        const double dQuietAtMs = m_dLastMs + dwQuietMs;
        if (dNowMs >= dQuietAtMs)
            return true;
        if (dwTimeoutMs != INFINITE && dNowMs >= dEndMs)
            return false;
        double dWaitMs = dQuietAtMs - dNowMs;
        if (dwTimeoutMs != INFINITE && dEndMs - dNowMs < dWaitMs)
            dWaitMs = dEndMs - dNowMs;
        // A report that comes meanwhile moves m_dLastMs and wakes us; the loop
        // then measures again from it.
        m_cv.wait_for(lock, ToWait(dWaitMs));
    }
}
