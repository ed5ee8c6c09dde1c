// The gamepad stand-in: an endpoint that a test hands to the driver as its
// device interface path and that records every report written to it, in
// order, with a time stamp on the sink's own clock.
//
// Windows: a message-mode named pipe; each write is one report, whatever its
// size. Natively: a FIFO, which keeps no write boundaries, so the byte stream
// is cut into reports of the HID report size (5 bytes); a short remainder is
// recorded as a report of its own only when the sink closes.
#pragma once

#include "qv_platform.h"

#include <condition_variable>
#include <mutex>
#include <vector>

struct QvReport {
    BYTE ab[8];   // the bytes as received, the first min(cb, 8) of them
    DWORD cb;     // byte count of the write
    double dMs;   // ms since the sink opened
};

class CQV_SinkEndpoint;

class CQvGamepadSink {
public:
    enum { c_cbReport = 5 };  // the size of the driver's HID output report

    CQvGamepadSink();
    ~CQvGamepadSink();
    CQvGamepadSink(const CQvGamepadSink&) = delete;
    CQvGamepadSink& operator=(const CQvGamepadSink&) = delete;

    // Creates a unique endpoint and starts recording; the path opens as soon
    // as this returns. False when the endpoint could not be made, or when the
    // sink is open already (it is left as it is).
    bool Open();
    // 8-bit device path, as FFServer::DevicePath holds it; "" before Open, kept
    // after Close so that a test can check that it no longer opens.
    const char* Path() const;
    // The same path as WCHAR, for DIHIDFFINITINFO.
    const WCHAR* WidePath() const;

    // Copy of all reports so far, in arrival order; kept after Close.
    std::vector<QvReport> Reports();
    size_t Count();
    // True once at least n reports arrived; INFINITE waits without limit.
    bool WaitForCount(size_t n, DWORD dwTimeoutMs);
    // True once no report came for dwQuietMs (counted from the last report,
    // or from Open when none came yet).
    bool WaitQuiet(DWORD dwQuietMs, DWORD dwTimeoutMs);
    // The sink's clock, the same base as QvReport::dMs.
    double NowMs() const;
    void Clear();
    // Stops recording and removes the endpoint: afterwards the path no
    // longer opens. Joins the sink's threads. Harmless when not open.
    void Close();

private:
    friend class CQV_SinkEndpoint;

    // Called by the endpoint's reader thread for each report.
    void Record(const BYTE* pb, DWORD cbHead, DWORD cbTotal, double dMs);
    // Monotonic milliseconds from an arbitrary origin (per OS).
    static double RawClockMs();

    CQV_SinkEndpoint* m_pEndpoint;
    double m_dOpenMs;
    char m_szPath[MAX_PATH];
    WCHAR m_wszPath[MAX_PATH];

    std::mutex m_mtx;
    std::condition_variable m_cv;
    std::vector<QvReport> m_vReports;
    double m_dLastMs;  // arrival of the last report, or the opening time
};
