// The DirectInput host stand-in: obtains the driver by its class identifier
// through the COM runtime, announces one gamepad (the gamepad stand-in), plays
// a short scene on it the way DirectInput drives an effect driver, and prints
// what the gamepad received as a timeline.
//
//   rumblehost [--bits 32|64] [--register MODULE] [--quiet]
//
// --bits picks the deliverable's class (default: the host's own width);
// --register first registers MODULE in this process (natively, where the
// registry lives in the process; on Windows regsvr32 does it beforehand).
#include "qv_platform.h"
#include "clsid.h"
#include "gamepad_sink.h"
#include "di_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const CLSID c_clsid64 = QV_CLSID_RUMBLEFX64_INIT;
const CLSID c_clsid32 = QV_CLSID_RUMBLEFX32_INIT;

// Effect identifiers handed to DownloadEffect as its second argument. Each must go with the
// matching parameter block: this one with the constant force, the next with the sine.
const DWORD c_dwConstant = 257;
const DWORD c_dwSine = 260;

// dMs is the sink's raw clock, the same one that stamps the reports, so the two can be compared
// directly. The scene's start is subtracted only when printing.
struct HostEvent {
    double dMs;
    std::string text;
};

// Borrows both pointers and releases neither. Printing uses only the sink and the recorded events,
// so it still works once main has released the driver, but the sink has to outlive it.
class CHostScene {
public:
    CHostScene(IDirectInputEffectDriver* pDriver, CQvGamepadSink* pSink) : m_pDriver(pDriver), m_pSink(pSink) {}

    // Makes one call and notes it at the time it was made, so that a report
    // the call itself writes is shown after it. A failed answer is kept.
    template <class F>
    HRESULT Call(const char* pszFormat, F fn)
    {
        double dMs = m_pSink->NowMs();
        HRESULT hr = fn();
        char sz[200];
        // The format must consume exactly one unsigned long, the HRESULT. Longer text is cut to
        // 199 characters.
        std::snprintf(sz, sizeof(sz), pszFormat, static_cast<unsigned long>(hr));
        m_events.push_back({dMs, sz});
        // FAILED tests only the sign, so success codes such as S_FALSE pass. The scene plays on
        // after a failure and reports it at the end.
        if (FAILED(hr))
            m_fFailed = true;
        return hr;
    }

    // Sleeps until dMs on the sink's clock, measured from the scene's start.
    void At(double dMs)
    {
        // Deadlines count from the scene's start, so a slow call does not push later steps back,
        // and a deadline already past returns at once. The loop covers a Sleep that wakes early.
        // The cast drops the fraction and the 1 makes up for it: 12.7 ms left sleeps 13, and 0.4
        // ms sleeps 1 instead of spinning on 0.
        for (;;) {
            double dLeft = m_dStart + dMs - m_pSink->NowMs();
            if (dLeft <= 0)
                return;
            Sleep(static_cast<DWORD>(dLeft) + 1);
        }
    }

    bool Run()
    {
        // Set before anything else, because At and all printed times are relative to it.
        m_dStart = m_pSink->NowMs();
        Call("DeviceID(index 0) -> 0x%08lX", [&] { return Announce(m_pDriver, 0, m_pSink->WidePath()); });
        Call("SetGain(10000) -> 0x%08lX", [&] { return m_pDriver->SetGain(0, 10000); });

        DIDRIVERVERSIONS vers;
        std::memset(&vers, 0, sizeof(vers));
        // DirectInput structures carry their own size, which the caller fills in before the call.
        // The rest is zeroed, so the line printed below has defined values even if the call fails.
        vers.dwSize = sizeof(vers);
        double dVersMs = m_pSink->NowMs();
        HRESULT hr = m_pDriver->GetVersions(&vers);
        if (FAILED(hr))
            m_fFailed = true;
        char sz[120];
        std::snprintf(sz, sizeof(sz), "GetVersions -> 0x%08lX firmware %lu hardware %lu driver 0x%lX",
                      static_cast<unsigned long>(hr), static_cast<unsigned long>(vers.dwFirmwareRevision),
                      static_cast<unsigned long>(vers.dwHardwareRevision),
                      static_cast<unsigned long>(vers.dwFFDriverVersion));
        m_events.push_back({dVersMs, sz});

        // Left motor: a constant force with attack and fade (polar 0 degrees).
        CQV_ConstantEffect left(4250, 900000);
        // DirectInput times are in microseconds: 150 ms of attack and 300 ms of fade.
        left.Envelope(150000, 300000);
        // Zero on entry asks DownloadEffect for a new effect. The driver writes back the handle
        // that StartEffect and Status use later.
        DWORD dwLeft = 0;
        Call("DownloadEffect(constant) -> 0x%08lX",
             [&] { return m_pDriver->DownloadEffect(0, c_dwConstant, &dwLeft, &left.eff, DIEP_ALLPARAMS); });

        // Right motor: a sine wave (polar 90 degrees), started by its download.
        CQV_DiEffect right(1400000, 9000);
        right.Periodic(4000, 400000);
        DWORD dwRight = 0;
        At(50);
        // Plays one iteration. The mode is 0, without DIES_SOLO, so other effects are not stopped
        // by the start.
        Call("StartEffect(constant) -> 0x%08lX", [&] { return m_pDriver->StartEffect(0, dwLeft, 0, 1); });
        At(250);
        Call("DownloadEffect(sine, DIEP_START) -> 0x%08lX", [&] {
            return m_pDriver->DownloadEffect(0, c_dwSine, &dwRight, &right.eff, DIEP_ALLPARAMS | DIEP_START);
        });
        At(700);
        Status(dwLeft, dwRight);
        Call("SendForceFeedbackCommand(DISFFC_PAUSE) -> 0x%08lX",
             [&] { return m_pDriver->SendForceFeedbackCommand(0, DISFFC_PAUSE); });
        At(720);
        Status(dwLeft, dwRight);
        At(1000);
        Call("SendForceFeedbackCommand(DISFFC_CONTINUE) -> 0x%08lX",
             [&] { return m_pDriver->SendForceFeedbackCommand(0, DISFFC_CONTINUE); });
        At(1900);
        Status(dwLeft, dwRight);
        Call("SendForceFeedbackCommand(DISFFC_STOPALL) -> 0x%08lX",
             [&] { return m_pDriver->SendForceFeedbackCommand(0, DISFFC_STOPALL); });
        At(1950);
        Status(dwLeft, dwRight);
        At(2150);
        return !m_fFailed;
    }

    // Records one line with the device state and both effects' status. Run calls it on each side
    // of the pause and of the stop, so the timeline shows their effect.
    void Status(DWORD dwLeft, DWORD dwRight)
    {
        double dMs = m_pSink->NowMs();
        DIDEVICESTATE ds;
        std::memset(&ds, 0, sizeof(ds));
        ds.dwSize = sizeof(ds);
        HRESULT hrState = m_pDriver->GetForceFeedbackState(0, &ds);
        if (FAILED(hrState))
            m_fFailed = true;
        DWORD dwStatusLeft = 0;
        DWORD dwStatusRight = 0;
        m_pDriver->GetEffectStatus(0, dwLeft, &dwStatusLeft);
        m_pDriver->GetEffectStatus(0, dwRight, &dwStatusRight);
        char sz[160];
        std::snprintf(sz, sizeof(sz), "GetForceFeedbackState -> 0x%08lX state %s; status constant %lu, sine %lu",
                      static_cast<unsigned long>(hrState),
                      ds.dwState == DIGFFS_STOPPED  ? "DIGFFS_STOPPED"
                      : ds.dwState == DIGFFS_PAUSED ? "DIGFFS_PAUSED"
                                                    : "playing",
                      static_cast<unsigned long>(dwStatusLeft), static_cast<unsigned long>(dwStatusRight));
        m_events.push_back({dMs, sz});
    }

    // Merges two lists that are each in time order, events and reports. At equal times the event
    // comes first, so a call stands above the report it caused.
    void Print(bool fQuiet)
    {
        std::vector<QvReport> reports = m_pSink->Reports();
        std::printf("%8s  %4s %4s  %-26s %-26s\n", "ms", "left", "rght", "left motor", "right motor");
        size_t iEvent = 0;
        for (const QvReport& r : reports) {
            for (; iEvent < m_events.size() && m_events[iEvent].dMs <= r.dMs; ++iEvent)
                PrintEvent(m_events[iEvent]);
            // The motor levels are read from bytes 3 and 4 only when the report has the expected
            // size.
            if (r.cb != CQvGamepadSink::c_cbReport) {
                std::printf("%8.1f  malformed report of %lu bytes\n", r.dMs - m_dStart, static_cast<unsigned long>(r.cb));
                continue;
            }
            std::printf("%8.1f  %4u %4u  %-26s %-26s\n", r.dMs - m_dStart, r.ab[3], r.ab[4], Bar(r.ab[3]).c_str(),
                        Bar(r.ab[4]).c_str());
        }
        // Events later than the last report, or all of them if no report came.
        for (; iEvent < m_events.size(); ++iEvent)
            PrintEvent(m_events[iEvent]);
        if (!fQuiet)
            std::printf("%zu reports received by the gamepad\n", reports.size());
    }

    void PrintEvent(const HostEvent& e) { std::printf("%8.1f  -- %s\n", e.dMs - m_dStart, e.text.c_str()); }

    // Scales 0..255 to 0..24 marks, rounding up so that a weak but running motor still shows: 0
    // gives none, 1 gives 278 / 255 = 1, and 255 gives 6374 / 255 = 24. With the leading bar that
    // is 25 characters at most, which fits the 26-wide column.
    static std::string Bar(BYTE b) { return "|" + std::string((b * 24 + 254) / 255, '#'); }

    // Must stay in time order, since Print walks it once. Main appends the final Release after Run
    // has returned, which keeps that order.
    std::vector<HostEvent> m_events;

private:
    IDirectInputEffectDriver* m_pDriver;
    CQvGamepadSink* m_pSink;
    double m_dStart = 0;
    bool m_fFailed = false;  // some call of the scene answered a failure
};

}  // namespace

int main(int argc, char** argv)
{
    int nBits = sizeof(void*) == 8 ? 64 : 32;
    const char* pszRegister = NULL;
    bool fQuiet = false;
    for (int i = 1; i < argc; ++i) {
        // An option given last without its value fails this test and ends in the usage message.
        if (std::strcmp(argv[i], "--bits") == 0 && i + 1 < argc)
            nBits = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--register") == 0 && i + 1 < argc)
            pszRegister = argv[++i];
        else if (std::strcmp(argv[i], "--quiet") == 0)
            fQuiet = true;
        else {
            std::fprintf(stderr, "usage: rumblehost [--bits 32|64] [--register MODULE] [--quiet]\n");
            return 2;
        }
    }
    // Has to come before CoCreateInstance, which finds the driver's module through its
    // registration.
    if (pszRegister != NULL && !RegisterModule("rumblehost", pszRegister))
        return 1;

    // In the multithreaded apartment this thread needs no message loop, so the scene can simply
    // sleep between its steps.
    HRESULT hrInit = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (FAILED(hrInit)) {
        std::fprintf(stderr, "rumblehost: CoInitializeEx failed: 0x%08lX\n", static_cast<unsigned long>(hrInit));
        return 1;
    }
    // Opened before the driver is created, because the scene announces the sink's path to the
    // driver and takes all its times from the sink's clock.
    CQvGamepadSink sink;
    if (!sink.Open()) {
        std::fprintf(stderr, "rumblehost: cannot open the gamepad stand-in\n");
        return 1;
    }
    IDirectInputEffectDriver* pDriver = NULL;
    HRESULT hr = CoCreateInstance(nBits == 64 ? c_clsid64 : c_clsid32, NULL, CLSCTX_INPROC_SERVER,
                                  IID_IDirectInputEffectDriver, reinterpret_cast<LPVOID*>(&pDriver));
    if (FAILED(hr) || pDriver == NULL) {
        std::fprintf(stderr, "rumblehost: CoCreateInstance of rumblefx%d failed: 0x%08lX\n", nBits,
                     static_cast<unsigned long>(hr));
        return 1;
    }
    std::printf("rumblefx%d through the COM runtime (host is %d-bit), gamepad at %s\n", nBits,
                static_cast<int>(sizeof(void*) * 8), sink.Path());
    CHostScene scene(pDriver, &sink);
    bool fSceneOk = scene.Run();
    // Taken before the Release, so that reports written during it are listed below its line.
    double dRelease = sink.NowMs();
    ULONG cRef = pDriver->Release();
    char sz[80];
    std::snprintf(sz, sizeof(sz), "final Release -> %lu (%.1f ms)", static_cast<unsigned long>(cRef), sink.NowMs() - dRelease);
    scene.m_events.push_back({dRelease, sz});
    // Waiting before the Close lets reports still under way after the Release reach the sink.
    sink.WaitQuiet(100, 2000);
    sink.Close();
    // Runs after the Release, when the driver's module may be idle, and before CoUninitialize,
    // while COM is still up to ask it whether it can be unloaded.
    CoFreeUnusedLibraries();
    CoUninitialize();
    scene.Print(fQuiet);

    // The demo is also a check: every call answered success, and the gamepad
    // saw the motors run and stop again.
    std::vector<QvReport> reports = sink.Reports();
    // One report of the right size with either motor above zero is enough to show that the scene
    // was felt.
    bool fRan = false;
    for (const QvReport& r : reports) {
        if (r.cb == CQvGamepadSink::c_cbReport && (r.ab[3] != 0 || r.ab[4] != 0))
            fRan = true;
    }
    // Looks at the last report alone. The empty test comes first because back() needs an element.
    bool fEndedOff = !reports.empty() && reports.back().ab[3] == 0 && reports.back().ab[4] == 0;
    if (!fSceneOk || cRef != 0 || !fRan || !fEndedOff) {
        // Names only the first reason that applies, in the order of the tests. The exit code is 1
        // here and 2 for bad arguments.
        std::fprintf(stderr, "rumblehost: the scene did not play as it should (%s)\n",
                     !fSceneOk ? "a call failed"
                     : cRef != 0 ? "the final Release left references"
                     : !fRan     ? "the motors never ran"
                                 : "the motors were not off at the end");
        return 1;
    }
    return 0;
}
