// The effect driver through IDirectInputEffectDriver: device announcements and
// the device table, the index and size rules, the effect calls as they reach
// the device's store, the final Release, and announcements from two threads.
#include "QV_FF.h"
#include "FFQueue.h"
#include "QV_Alloc.h"
#include "qv_module.h"
#include "gamepad_sink.h"
#include "di_host.h"
#include "ff_test_support.h"
#include "qv_wait.h"
#include "call_faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD c_dwLongMs = 10000;  // deadlines: generous, never the expectation
// Checks that no report arrived wait for this much silence first. A count read straight after the
// call could miss a report that is still on its way to the sink.
const DWORD c_dwQuietMs = 300;
const DWORD c_dwConstant = EFFTYPE_CONSTANT;
const DWORD c_dwNoIndex = 0xFFFFFFFFu;
// Polar directions count in hundredths of a degree, hence 9000 for 90.
const LONG c_lRightMotor = 9000;  // the polar direction of the effects: 90 degrees
// The cast gives the code the signed type of the methods' answers, so that it fits the HRESULT
// column of the table below and EXPECT_EQ compares like with like.
const HRESULT c_hrEffectPlaying = static_cast<HRESULT>(DIERR_EFFECTPLAYING);

// The server of a used slot, NULL for an empty one.
FFServer* Served(DWORD dwID)
{
    // The used flag decides, not the pointer. Tests about a slot left empty read g_pDevices as
    // well, because a pointer left behind under a cleared flag would not show here. The returned
    // pointer is good only until the driver's final Release, which deletes the servers.
    return g_bDeviceUsed[dwID].load() != 0 ? g_pDevices[dwID] : NULL;
}

// The constant force's magnitude in a copied block; 0 without one.
LONG ConstantMagnitude(const std::vector<BYTE>& vBlock)
{
    DICONSTANTFORCE cf = {};
    if (vBlock.size() >= sizeof(cf))
        std::memcpy(&cf, vBlock.data(), sizeof(cf));
    return cf.lMagnitude;
}

bool IsMotorsOff(const QvReport& rep)
{
    // The length is part of the test: a report of another size is no motors-off report, even if
    // its bytes are zero.
    return rep.cb == 5 && rep.ab[0] == 0 && rep.ab[1] == 0 && rep.ab[2] == 0 && rep.ab[3] == 0 && rep.ab[4] == 0;
}

// Silences the repeated motors-off reports of the passes (the shared counter
// at its limit), so that a sink sees exactly the reports the driver sends.
class CQvNoRepeats {
public:
    // The counter is shared by all servers and outlives a test, so the old value is kept and put
    // back. Declare the guard before the first announcement: a server made earlier could already
    // have repeated its report, and the exact counts would no longer hold. It ends with the test
    // body, before TearDown releases the driver.
    CQvNoRepeats() : m_nPrev(g_nZeroReports.load()) { g_nZeroReports.store(FF_MAX_ZERO_REPORTS); }
    ~CQvNoRepeats() { g_nZeroReports.store(m_nPrev); }

private:
    UINT32 m_nPrev;
};

// Each test starts with a fresh driver on the test clock and ends with the
// driver released and the device table empty.
class FFDriver : public ::testing::Test {
protected:
    // A driver left over from an earlier test would make the reference counts and the device table
    // of this one meaningless, so that is checked before a new one is made.
    void SetUp() override
    {
        ASSERT_EQ(nullptr, g_pDriver.load());
        m_pDriver = CreateDriver();
        ASSERT_NE(nullptr, m_pDriver);
    }

    void TearDown() override
    {
        // The seam is disarmed first, so that a test which ended with a failure still armed can't
        // pass it on to whatever allocates next.
        QvFailAllocation(0);
        // The pointer is NULL when SetUp failed or when the test has done the final Release
        // itself. Otherwise the fixture holds the last reference: an answer other than 0 means
        // that a reference taken during the test was not given back.
        if (m_pDriver != NULL) {
            EXPECT_EQ(0u, m_pDriver->Release());
        }
        m_pDriver = NULL;
        EXPECT_EQ(nullptr, g_pDriver.load());
        for (DWORD i = 0; i < FF_MAX_DEVICES; ++i) {
            // Flag and pointer are checked separately, since a slot is properly empty only when
            // both are cleared.
            EXPECT_EQ(0, g_bDeviceUsed[i].load()) << "slot " << i;
            EXPECT_EQ(nullptr, g_pDevices[i]) << "slot " << i;
        }
    }

    // Announces dwID with the sink's path; the sink is opened first.
    FFServer* Device(DWORD dwID, CQvGamepadSink& sink)
    {
        // An empty path marks a sink that is not open yet, so callers may pass a fresh sink or one
        // they opened themselves. The path must exist before the announcement, which hands it to
        // the server. Every failure comes back as NULL, which the tests assert on.
        if (sink.Path()[0] == '\0' && !sink.Open())
            return NULL;
        if (Announce(m_pDriver, dwID, sink.WidePath()) != S_OK)
            return NULL;
        return Served(dwID);
    }

    // Downloads a new constant force and answers its handle (0 if refused).
    DWORD Download(DWORD dwID, LONG lMagnitude, DWORD dwFlags)
    {
        // The duration is infinite so that no effect runs out when a test moves the clock, say
        // from 1000 to 5000; a change of state then comes from a driver call. Handle 0 asks for a
        // new effect, where any other value would mean an update.
        CQV_ConstantEffect effect(lMagnitude, INFINITE, c_lRightMotor);
        DWORD dwHandle = 0;
        EXPECT_EQ(S_OK, m_pDriver->DownloadEffect(dwID, c_dwConstant, &dwHandle, &effect.eff, dwFlags));
        return dwHandle;
    }

    DWORD Status(DWORD dwID, DWORD dwHandle)
    {
        // The odd starting value tells a status of 0 that the driver wrote from a word it never
        // touched.
        DWORD dwStatus = 0xDEADu;
        EXPECT_EQ(S_OK, m_pDriver->GetEffectStatus(dwID, dwHandle, &dwStatus));
        return dwStatus;
    }

    // Polls GetForceFeedbackState until dwState is dwWanted: the summary
    // comes from the device's next pass.
    bool WaitForState(DWORD dwID, DWORD dwWanted)
    {
        return QvWaitFor(
            [&] {
                DIDEVICESTATE ds;
                ds.dwSize = sizeof(ds);
                ds.dwState = 0xFFFFu;
                ds.dwLoad = 0xFFFFu;
                return m_pDriver->GetForceFeedbackState(dwID, &ds) == S_OK && ds.dwState == dwWanted &&
                       ds.dwLoad == 0;
            },
            c_dwLongMs);
    }

    // Made before SetUp creates the driver and given back after TearDown.
    CQV_TestClock m_clock{1000};
    IDirectInputEffectDriver* m_pDriver = NULL;
};

}  // namespace

// ---- the interface ----

// The fourteen methods stand in the published slot order: a C client that
// calls through the raw table reaches the method it means.
TEST_F(FFDriver, MethodTableHasThePublishedSlotOrder)
{
    typedef ULONG(STDMETHODCALLTYPE * PFN_COUNT)(IDirectInputEffectDriver*);
    typedef HRESULT(STDMETHODCALLTYPE * PFN_DEVICEID)(IDirectInputEffectDriver*, DWORD, DWORD, DWORD, DWORD, LPVOID);
    typedef HRESULT(STDMETHODCALLTYPE * PFN_VERSIONS)(IDirectInputEffectDriver*, LPDIDRIVERVERSIONS);
    typedef HRESULT(STDMETHODCALLTYPE * PFN_ESCAPE)(IDirectInputEffectDriver*, DWORD, DWORD, LPDIEFFESCAPE);
    typedef HRESULT(STDMETHODCALLTYPE * PFN_ID_DWORD)(IDirectInputEffectDriver*, DWORD, DWORD);
    typedef HRESULT(STDMETHODCALLTYPE * PFN_STATE)(IDirectInputEffectDriver*, DWORD, LPDIDEVICESTATE);
    typedef HRESULT(STDMETHODCALLTYPE * PFN_DOWNLOAD)(IDirectInputEffectDriver*, DWORD, DWORD, LPDWORD, LPCDIEFFECT,
                                                      DWORD);
    typedef HRESULT(STDMETHODCALLTYPE * PFN_START)(IDirectInputEffectDriver*, DWORD, DWORD, DWORD, DWORD);
    typedef HRESULT(STDMETHODCALLTYPE * PFN_STATUS)(IDirectInputEffectDriver*, DWORD, DWORD, LPDWORD);
    typedef HRESULT(STDMETHODCALLTYPE * PFN_QI)(IDirectInputEffectDriver*, REFIID, void**);

    void** rgpfn = *reinterpret_cast<void***>(m_pDriver);
    IDirectInputEffectDriver* p = m_pDriver;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());

    void* pv = NULL;
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_QI>(rgpfn[0])(p, IID_IDirectInputEffectDriver, &pv));
    EXPECT_EQ(static_cast<void*>(p), pv);
    EXPECT_EQ(3u, reinterpret_cast<PFN_COUNT>(rgpfn[1])(p));
    EXPECT_EQ(2u, reinterpret_cast<PFN_COUNT>(rgpfn[2])(p));
    EXPECT_EQ(1u, reinterpret_cast<PFN_COUNT>(rgpfn[2])(p));

    DIHIDFFINITINFO info;
    std::memset(&info, 0, sizeof(info));
    info.dwSize = sizeof(info);
    info.pwszDeviceInterface = const_cast<LPWSTR>(sink.WidePath());
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_DEVICEID>(rgpfn[3])(p, 0x0800, 1, 1, 0, &info));
    FFServer* pServer = Served(1);
    ASSERT_NE(nullptr, pServer);

    DIDRIVERVERSIONS vers;
    std::memset(&vers, 0, sizeof(vers));
    vers.dwSize = sizeof(vers);
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_VERSIONS>(rgpfn[4])(p, &vers));
    EXPECT_EQ(0xF1Fu, vers.dwFFDriverVersion);
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_ESCAPE>(rgpfn[5])(p, c_dwNoIndex, 0, NULL));
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_ID_DWORD>(rgpfn[6])(p, 1, 4321));
    EXPECT_EQ(4321u, pServer->m_dwDeviceGain.load());

    CQV_ConstantEffect effect(5000, INFINITE, c_lRightMotor);
    DWORD dwHandle = 0;
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_DOWNLOAD>(rgpfn[9])(p, 1, c_dwConstant, &dwHandle, &effect.eff,
                                                             DIEP_ALLPARAMS));
    EXPECT_EQ(1u, dwHandle);
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_START>(rgpfn[11])(p, 1, dwHandle, 0, 1));
    EXPECT_EQ(EFFECT_PLAYING, Record(pServer, dwHandle).nState);
    DWORD dwStatus = 0;
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_STATUS>(rgpfn[13])(p, 1, dwHandle, &dwStatus));
    EXPECT_EQ(static_cast<DWORD>(DIEGES_PLAYING), dwStatus);
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_ID_DWORD>(rgpfn[7])(p, 1, DISFFC_PAUSE));
    EXPECT_EQ(EFFECT_PAUSED, Record(pServer, dwHandle).nState);
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_ID_DWORD>(rgpfn[12])(p, 1, dwHandle));
    EXPECT_EQ(EFFECT_STOPPED, Record(pServer, dwHandle).nState);
    DIDEVICESTATE ds;
    ds.dwSize = 11;
    EXPECT_EQ(E_INVALIDARG, reinterpret_cast<PFN_STATE>(rgpfn[8])(p, 1, &ds));
    EXPECT_EQ(S_OK, reinterpret_cast<PFN_ID_DWORD>(rgpfn[10])(p, 1, dwHandle));
    EXPECT_FALSE(FindRecord(pServer, dwHandle));
}

TEST_F(FFDriver, QueryInterfaceGivesTheDriverForItsTwoInterfacesOnly)
{
    ASSERT_EQ(1, DriverRefs());

    // The pointer starts as its own address, so that the NULL expected after the refusal must have
    // been written by the driver.
    void* pv = reinterpret_cast<void*>(&pv);
    EXPECT_EQ(E_NOINTERFACE, m_pDriver->QueryInterface(IID_IClassFactory, &pv));
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(1, DriverRefs());

    IUnknown* pUnk = NULL;
    EXPECT_EQ(S_OK, m_pDriver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)));
    EXPECT_EQ(static_cast<IUnknown*>(m_pDriver), pUnk);
    EXPECT_EQ(2, DriverRefs());

    IDirectInputEffectDriver* pAgain = NULL;
    EXPECT_EQ(S_OK, m_pDriver->QueryInterface(IID_IDirectInputEffectDriver, reinterpret_cast<void**>(&pAgain)));
    EXPECT_EQ(m_pDriver, pAgain);
    EXPECT_EQ(3, DriverRefs());

    // A NULL out pointer lies outside the contract: refused, nothing counted.
    EXPECT_EQ(E_POINTER, m_pDriver->QueryInterface(IID_IUnknown, NULL));
    EXPECT_EQ(3, DriverRefs());

    // All the pointers share one count: it goes from 3 to 4, then down through 3 and 2 to 1,
    // whichever interface pointer the Release is called on. The last reference is left for
    // TearDown.
    EXPECT_EQ(4u, m_pDriver->AddRef());
    EXPECT_EQ(3u, m_pDriver->Release());
    EXPECT_EQ(2u, pAgain->Release());
    EXPECT_EQ(1u, pUnk->Release());
    EXPECT_EQ(1, DriverRefs());
}

TEST_F(FFDriver, GetVersionsNeedsSixteenBytes)
{
    struct Row {
        DWORD dwSize;
        HRESULT hr;
    };
    // The structure is four DWORDs, so 15 is one byte short and 16 just enough. All ones is
    // accepted because the size is an unsigned lower limit; read as a signed number it would be -1
    // and fail.
    const Row rgRows[] = {{0, E_INVALIDARG}, {15, E_INVALIDARG}, {16, S_OK}, {20, S_OK}, {0xFFFFFFFFu, S_OK}};
    for (const Row& row : rgRows) {
        DIDRIVERVERSIONS vers;
        vers.dwSize = row.dwSize;
        vers.dwFirmwareRevision = 0xAAu;
        vers.dwHardwareRevision = 0xBBu;
        vers.dwFFDriverVersion = 0xCCu;
        EXPECT_EQ(row.hr, m_pDriver->GetVersions(&vers)) << "dwSize " << row.dwSize;
        if (row.hr == S_OK) {
            // The size is written back as 16 whatever larger value came in, for example 20.
            EXPECT_EQ(16u, vers.dwSize);
            EXPECT_EQ(3u, vers.dwFirmwareRevision);
            EXPECT_EQ(5u, vers.dwHardwareRevision);
            EXPECT_EQ(0xF1Fu, vers.dwFFDriverVersion);
        } else {
            // A refused call writes none of the fields, the size included.
            EXPECT_EQ(row.dwSize, vers.dwSize);
            EXPECT_EQ(0xAAu, vers.dwFirmwareRevision);
            EXPECT_EQ(0xBBu, vers.dwHardwareRevision);
            EXPECT_EQ(0xCCu, vers.dwFFDriverVersion);
        }
    }
    EXPECT_EQ(E_INVALIDARG, m_pDriver->GetVersions(NULL));
}

TEST_F(FFDriver, EscapeAnswersOkWhateverItIsGiven)
{
    DIEFFESCAPE esc;
    // With this fill the pointers inside the structure hold no usable address, so the driver must
    // not follow them. The comparison at the end shows that it wrote nothing either.
    std::memset(&esc, 0x5A, sizeof(esc));
    DIEFFESCAPE escBefore = esc;
    EXPECT_EQ(S_OK, m_pDriver->Escape(99, 7, &esc));
    EXPECT_EQ(S_OK, m_pDriver->Escape(0, 0, NULL));
    EXPECT_EQ(S_OK, m_pDriver->Escape(c_dwNoIndex, c_dwNoIndex, &esc));
    EXPECT_EQ(0, std::memcmp(&esc, &escBefore, sizeof(esc)));
    EXPECT_EQ(nullptr, Served(0));
}

// ---- the device index ----

TEST_F(FFDriver, IndexSixteenAndAboveFailInEveryMethodBeforeAnyOtherCheck)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    CQV_ConstantEffect effect(5000, INFINITE, c_lRightMotor);
    // 16 is the first index past the table. 0x80000000 would be negative as a signed number and
    // slip through a signed comparison with 16, so it checks that the index is treated as
    // unsigned.
    const DWORD rgdwIndices[] = {16, 20, 0x80000000u, c_dwNoIndex};
    for (DWORD dwID : rgdwIndices) {
        SCOPED_TRACE(dwID);
        EXPECT_EQ(E_FAIL, Announce(m_pDriver, dwID, sink.WidePath(), 1));
        // The begin flag doesn't matter here, although 0 is answered with S_OK for a valid index.
        // The same goes for the missing init info in the next call, which a valid empty slot
        // answers with E_INVALIDARG.
        EXPECT_EQ(E_FAIL, Announce(m_pDriver, dwID, sink.WidePath(), 0));
        EXPECT_EQ(E_FAIL, m_pDriver->DeviceID(0x0800, dwID, 1, 0, NULL));
        EXPECT_EQ(E_FAIL, m_pDriver->SetGain(dwID, 5000));
        EXPECT_EQ(E_FAIL, m_pDriver->SendForceFeedbackCommand(dwID, DISFFC_RESET));
        DIDEVICESTATE ds = {0, 0x77u, 0x99u};  // dwSize 0: the index is looked at first
        EXPECT_EQ(E_FAIL, m_pDriver->GetForceFeedbackState(dwID, &ds));
        EXPECT_EQ(0u, ds.dwSize);
        EXPECT_EQ(0x77u, ds.dwState);
        EXPECT_EQ(0x99u, ds.dwLoad);
        // E_FAIL and not E_INVALIDARG: the index is looked at before the pointer.
        EXPECT_EQ(E_FAIL, m_pDriver->GetForceFeedbackState(dwID, NULL));
        DWORD dwHandle = 0;
        EXPECT_EQ(E_FAIL, m_pDriver->DownloadEffect(dwID, c_dwConstant, &dwHandle, &effect.eff, DIEP_START));
        EXPECT_EQ(0u, dwHandle);
        // With both pointers NULL the call must fail on the index without reading through either
        // of them.
        EXPECT_EQ(E_FAIL, m_pDriver->DownloadEffect(dwID, c_dwConstant, NULL, NULL, 0));
        EXPECT_EQ(E_FAIL, m_pDriver->DestroyEffect(dwID, 1));
        EXPECT_EQ(E_FAIL, m_pDriver->StartEffect(dwID, 1, 0, 1));
        EXPECT_EQ(E_FAIL, m_pDriver->StopEffect(dwID, 1));
        // The status word alone is cleared before the index is looked at.
        DWORD dwStatus = 0xDEADu;
        EXPECT_EQ(E_FAIL, m_pDriver->GetEffectStatus(dwID, 1, &dwStatus));
        EXPECT_EQ(0u, dwStatus);
        EXPECT_EQ(E_FAIL, m_pDriver->GetEffectStatus(dwID, 1, NULL));
    }
    for (DWORD i = 0; i < FF_MAX_DEVICES; ++i) {
        EXPECT_EQ(0, g_bDeviceUsed[i].load());
    }
    EXPECT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(0u, sink.Count());
}

TEST_F(FFDriver, IndexFifteenIsTheLastDevice)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    EXPECT_EQ(S_OK, Announce(m_pDriver, 15, sink.WidePath()));
    FFServer* pServer = Served(15);
    ASSERT_NE(nullptr, pServer);
    EXPECT_EQ(15u, pServer->m_uJoyID);
    EXPECT_STREQ(sink.Path(), pServer->DevicePath());
    EXPECT_EQ(1, pServer->m_bActive);
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    EXPECT_TRUE(IsMotorsOff(sink.Reports()[0]));
    for (DWORD i = 0; i < 15; ++i) {
        EXPECT_EQ(nullptr, Served(i));
    }
}

// ---- announcements ----

TEST_F(FFDriver, BeginFlagZeroOnAnEmptySlotCreatesNothing)
{
    // Without the guard the server made at the end could repeat its motors-off report; with it the
    // sink sees only what the announcements cause.
    CQvNoRepeats noRepeats;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    EXPECT_EQ(S_OK, Announce(m_pDriver, 4, sink.WidePath(), 0));
    EXPECT_EQ(nullptr, Served(4));
    EXPECT_EQ(nullptr, g_pDevices[4]);
    EXPECT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(0u, sink.Count());

    // Any non-zero flag begins.
    EXPECT_EQ(S_OK, Announce(m_pDriver, 4, sink.WidePath(), 0x80u));
    // Bit 7 is set and bit 0 is not, so the flag is compared with zero and not with TRUE.
    ASSERT_NE(nullptr, Served(4));
    EXPECT_TRUE(sink.WaitForCount(1, c_dwLongMs));
}

TEST_F(FFDriver, SecondAnnouncementKeepsTheFirstServerPathAndReport)
{
    CQvNoRepeats noRepeats;
    CQvGamepadSink sinkFirst;
    CQvGamepadSink sinkSecond;
    ASSERT_TRUE(sinkFirst.Open());
    ASSERT_TRUE(sinkSecond.Open());
    ASSERT_STRNE(sinkFirst.Path(), sinkSecond.Path());

    EXPECT_EQ(S_OK, Announce(m_pDriver, 2, sinkFirst.WidePath()));
    FFServer* pServer = Served(2);
    ASSERT_NE(nullptr, pServer);
    EXPECT_EQ(S_OK, Announce(m_pDriver, 2, sinkSecond.WidePath()));
    EXPECT_EQ(S_OK, Announce(m_pDriver, 2, sinkSecond.WidePath(), 0));
    // The slot in use needs no path: the announcement changes nothing.
    EXPECT_EQ(S_OK, m_pDriver->DeviceID(0x0800, 2, 1, 0, NULL));
    EXPECT_EQ(pServer, Served(2));
    EXPECT_STREQ(sinkFirst.Path(), pServer->DevicePath());

    EXPECT_TRUE(sinkFirst.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    std::vector<QvReport> vReports = sinkFirst.Reports();
    ASSERT_EQ(1u, vReports.size());
    EXPECT_TRUE(IsMotorsOff(vReports[0]));
    EXPECT_TRUE(sinkSecond.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(0u, sinkSecond.Count());
}

TEST_F(FFDriver, AnnouncementWithoutInitInfoOrPathMakesNoServer)
{
    EXPECT_EQ(E_INVALIDARG, m_pDriver->DeviceID(0x0800, 6, 1, 0, NULL));
    EXPECT_EQ(nullptr, g_pDevices[6]);
    EXPECT_EQ(0, g_bDeviceUsed[6].load());
    EXPECT_EQ(E_INVALIDARG, Announce(m_pDriver, 6, NULL));
    EXPECT_EQ(nullptr, g_pDevices[6]);
    EXPECT_EQ(0, g_bDeviceUsed[6].load());

    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    EXPECT_EQ(S_OK, Announce(m_pDriver, 6, sink.WidePath()));
    ASSERT_NE(nullptr, Served(6));
    EXPECT_STREQ(sink.Path(), Served(6)->DevicePath());
}

TEST_F(FFDriver, ServerWithoutMemoryLeavesTheSlotEmptyAndALaterAnnouncementRetries)
{
    CQvNoRepeats noRepeats;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    // Arms the seam for the very next allocation, which is the announcement's first one. It is
    // disarmed straight after the call so that nothing else in the process meets the failure.
    QvFailAllocation(1);
    EXPECT_EQ(E_FAIL, Announce(m_pDriver, 7, sink.WidePath()));
    QvFailAllocation(0);
    EXPECT_EQ(nullptr, g_pDevices[7]);
    EXPECT_EQ(0, g_bDeviceUsed[7].load());
    EXPECT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(0u, sink.Count());

    EXPECT_EQ(S_OK, Announce(m_pDriver, 7, sink.WidePath()));
    ASSERT_NE(nullptr, Served(7));
    EXPECT_TRUE(sink.WaitForCount(1, c_dwLongMs));
}

// The path with its terminator fits 260 bytes, or the announcement fails and
// keeps no server: a report never goes to a cut path, and the slot stays free
// for an announcement whose path fits.
TEST_F(FFDriver, DevicePathFitsWholeOrTheAnnouncementFails)
{
    struct Row {
        size_t cch;  // characters without the terminator
        bool fKept;
    };
    const Row rgRows[] = {{1, true}, {258, true}, {259, true}, {260, false}, {400, false}};
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    DWORD dwID = 0;
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.cch);
        const std::string strPrefix = "c:\\qvtest\\DevicePathFitsWholeOrTheAnnouncementFails\\";
        const std::string strPath = row.cch <= strPrefix.size()
                                        ? std::string(row.cch, 'p')
                                        : strPrefix + std::string(row.cch - strPrefix.size(), 'p');
        ASSERT_EQ(row.cch, strPath.size());
        std::vector<WCHAR> vwsz;
        for (char ch : strPath)
            vwsz.push_back(static_cast<WCHAR>(ch));
        vwsz.push_back(0);
        if (row.fKept) {
            EXPECT_EQ(S_OK, Announce(m_pDriver, dwID, vwsz.data()));
            FFServer* pServer = Served(dwID);
            ASSERT_NE(nullptr, pServer);
            EXPECT_EQ(1, pServer->m_bActive);
            EXPECT_EQ(strPath, std::string(pServer->DevicePath()));
        } else {
            EXPECT_EQ(E_FAIL, Announce(m_pDriver, dwID, vwsz.data()));
            EXPECT_EQ(0, g_bDeviceUsed[dwID].load());
            EXPECT_EQ(nullptr, g_pDevices[dwID]);
            // The free slot takes the next announcement, whose path fits.
            size_t cBefore = sink.Count();
            EXPECT_EQ(S_OK, Announce(m_pDriver, dwID, sink.WidePath()));
            ASSERT_NE(nullptr, Served(dwID));
            EXPECT_STREQ(sink.Path(), Served(dwID)->DevicePath());
            EXPECT_TRUE(sink.WaitForCount(cBefore + 1, c_dwLongMs));
        }
        ++dwID;
    }
}

// A device whose worker does not start could never be driven: the
// announcement fails and keeps no server, and a later one works.
TEST_F(FFDriver, AnnouncementWhoseWorkerDoesNotStartFailsAndALaterOneWorks)
{
    if (!QvCanFailCalls())
        GTEST_SKIP() << "needs the native layer's failing calls";
    CQvNoRepeats noRepeats;
    const char* const rgszCalls[] = {"CreateThread", "ResumeThread"};
    DWORD dwID = 4;
    for (const char* pszCall : rgszCalls) {
        SCOPED_TRACE(pszCall);
        CQvGamepadSink sink;
        ASSERT_TRUE(sink.Open());
        {
            CQvCallFault fault(pszCall, 1, ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(E_FAIL, Announce(m_pDriver, dwID, sink.WidePath()));
            EXPECT_TRUE(fault.Failed());
        }
        EXPECT_EQ(0, g_bDeviceUsed[dwID].load());
        EXPECT_EQ(nullptr, g_pDevices[dwID]);
        // Nothing reaches a device that is not there.
        EXPECT_EQ(S_OK, m_pDriver->StartEffect(dwID, 1, 0, 1));
        EXPECT_EQ(0u, Download(dwID, 5000, DIEP_ALLPARAMS | DIEP_START));

        EXPECT_EQ(S_OK, Announce(m_pDriver, dwID, sink.WidePath()));
        ASSERT_NE(nullptr, Served(dwID));
        EXPECT_EQ(S_OK, m_pDriver->SetGain(dwID, 10000));
        size_t cBefore = sink.Count();
        EXPECT_NE(0u, Download(dwID, 10000, DIEP_ALLPARAMS | DIEP_START));
        EXPECT_TRUE(QvWaitFor([&] {
            for (const QvReport& rep : sink.Reports()) {
                if (rep.ab[4] != 0)
                    return true;
            }
            return false;
        }, c_dwLongMs)) << cBefore << " reports before the download";
        ++dwID;
    }
}

// The announcement's motors-off report goes out before the device's worker
// exists: an effect started at the moment of that report still reaches the
// pad, since no pass report can come before it.
TEST_F(FFDriver, EffectStartedAtTheAnnouncementsReportReachesThePad)
{
    static std::atomic<FFServer*> s_pHooked{NULL};
    static std::atomic<INT32> s_nStateAtReport{-1};
    static std::atomic<int> s_cHooked{0};
    s_pHooked.store(NULL);
    s_nStateAtReport.store(-1);
    s_cHooked.store(0);
    struct HOOK {
        static void AtReport(FFServer* pServer, UINT32, UINT32)
        {
            // The announcement's report: the first on this server, on the
            // announcing thread. Start an effect right there.
            if (pServer != g_pDevices[9] || s_cHooked.fetch_add(1) != 0)
                return;
            s_pHooked.store(pServer);
            s_nStateAtReport.store(pServer->GetState());
            pServer->m_dwDeviceGain.store(10000);
            CQV_ConstantEffect effect(10000, INFINITE, c_lRightMotor);
            DWORD dwHandle = 0;
            pServer->AddEffect(c_dwConstant, &dwHandle, &effect.eff, DIEP_ALLPARAMS);
            pServer->PlayEffect(dwHandle);
        }
    };
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    HRESULT hr;
    {
        CQvSeam<PFN_FF_REPORT_HOOK> hook(g_pfnFFReportHook, HOOK::AtReport);
        hr = Announce(m_pDriver, 9, sink.WidePath());
    }
    ASSERT_EQ(S_OK, hr);
    ASSERT_EQ(Served(9), s_pHooked.load());
    EXPECT_EQ(SRVSTATE_INIT, s_nStateAtReport.load()) << "the worker existed at the report";
    EXPECT_TRUE(QvWaitFor([&] {
        std::vector<QvReport> v = sink.Reports();
        return !v.empty() && v.back().ab[4] != 0;
    }, c_dwLongMs)) << "the force never reached the pad";
    std::vector<QvReport> v = sink.Reports();
    ASSERT_FALSE(v.empty());
    EXPECT_TRUE(IsMotorsOff(v[0]));
}

// On a valid index without a server the effect methods answer S_OK and drop the call. A host gets
// no error for calling too early, but nothing is remembered for the device either.
TEST_F(FFDriver, CallsForAnIndexNotYetAnnouncedStoreNothing)
{
    CQV_ConstantEffect effect(5000, INFINITE, c_lRightMotor);
    EXPECT_EQ(S_OK, m_pDriver->SetGain(3, 5000));
    DWORD dwHandle = 0;
    EXPECT_EQ(S_OK, m_pDriver->DownloadEffect(3, c_dwConstant, &dwHandle, &effect.eff, DIEP_ALLPARAMS | DIEP_START));
    EXPECT_EQ(0u, dwHandle);
    // The NULL pointers are accepted only because the slot is empty; on a served index the same
    // arguments give E_INVALIDARG.
    EXPECT_EQ(S_OK, m_pDriver->DownloadEffect(3, c_dwConstant, NULL, NULL, DIEP_START));
    EXPECT_EQ(S_OK, m_pDriver->StartEffect(3, 1, 0, 1));
    EXPECT_EQ(S_OK, m_pDriver->StopEffect(3, 1));
    EXPECT_EQ(S_OK, m_pDriver->DestroyEffect(3, 1));
    const DWORD rgdwCommands[] = {DISFFC_RESET, DISFFC_STOPALL, DISFFC_PAUSE, DISFFC_CONTINUE};
    for (DWORD dwCommand : rgdwCommands) {
        EXPECT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(3, dwCommand));
    }

    DWORD dwStatus = 0xDEADu;
    EXPECT_EQ(S_OK, m_pDriver->GetEffectStatus(3, 1, &dwStatus));
    EXPECT_EQ(0u, dwStatus);
    EXPECT_EQ(S_OK, m_pDriver->GetEffectStatus(3, 1, NULL));

    DIDEVICESTATE ds = {sizeof(DIDEVICESTATE), 0x77u, 0x99u};
    EXPECT_EQ(S_OK, m_pDriver->GetForceFeedbackState(3, &ds));
    EXPECT_EQ(sizeof(DIDEVICESTATE), ds.dwSize);
    // Without a server the state word keeps the caller's value and only the load is set to 0, so
    // S_OK alone doesn't mean that the state was filled in.
    EXPECT_EQ(0x77u, ds.dwState);
    EXPECT_EQ(0u, ds.dwLoad);
    EXPECT_EQ(nullptr, g_pDevices[3]);

    // The device announced afterwards starts with nothing of that.
    CQvGamepadSink sink;
    FFServer* pServer = Device(3, sink);
    ASSERT_NE(nullptr, pServer);
    EXPECT_EQ(0u, RecordCount(pServer));
    // The new server has its own starting gain. A 5000 here would mean that the call made before
    // the announcement had been kept somewhere.
    EXPECT_NE(5000u, pServer->m_dwDeviceGain.load());
}

// ---- gain, state and commands ----

TEST_F(FFDriver, SetGainStoresAtMostTenThousand)
{
    CQvGamepadSink sink;
    FFServer* pServer = Device(0, sink);
    ASSERT_NE(nullptr, pServer);
    struct Row {
        DWORD dwGain;
        DWORD dwStored;
    };
    // Values up to 10000 are stored as they are and 10001 is the first to be cut. The two large
    // values would be negative as signed numbers and escape a signed upper limit.
    const Row rgRows[] = {{0, 0},         {1, 1},          {5000, 5000},        {10000, 10000},
                          {10001, 10000}, {20000, 10000}, {0x80000000u, 10000}, {0xFFFFFFFFu, 10000}};
    for (const Row& row : rgRows) {
        EXPECT_EQ(S_OK, m_pDriver->SetGain(0, row.dwGain));
        EXPECT_EQ(row.dwStored, pServer->m_dwDeviceGain.load()) << "gain " << row.dwGain;
    }
}

TEST_F(FFDriver, ForceFeedbackStateFollowsTheDevicesPlayState)
{
    CQvGamepadSink sink;
    FFServer* pServer = Device(1, sink);
    ASSERT_NE(nullptr, pServer);

    // The three DWORDs take 12 bytes, so 11 is refused, and the other fields must come back as
    // they were.
    DIDEVICESTATE ds = {11, 0x77u, 0x99u};
    EXPECT_EQ(E_INVALIDARG, m_pDriver->GetForceFeedbackState(1, &ds));
    EXPECT_EQ(11u, ds.dwSize);
    EXPECT_EQ(0x77u, ds.dwState);
    EXPECT_EQ(0x99u, ds.dwLoad);
    EXPECT_EQ(E_INVALIDARG, m_pDriver->GetForceFeedbackState(1, NULL));

    // Right after the announcement; dwSize is read, never written.
    ds.dwSize = 20;
    EXPECT_EQ(S_OK, m_pDriver->GetForceFeedbackState(1, &ds));
    EXPECT_EQ(20u, ds.dwSize);
    EXPECT_EQ(static_cast<DWORD>(DIGFFS_STOPPED), ds.dwState);
    EXPECT_EQ(0u, ds.dwLoad);

    // One paused effect and none playing.
    DWORD dwFirst = Download(1, 4000, DIEP_ALLPARAMS | DIEP_START);
    ASSERT_NE(0u, dwFirst);
    // A state of 0 means playing: neither the stopped nor the paused flag is set. It is polled
    // because the summary follows the call only with the device's next pass.
    EXPECT_TRUE(WaitForState(1, 0));
    EXPECT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(1, DISFFC_PAUSE));
    EXPECT_TRUE(WaitForState(1, DIGFFS_PAUSED));
    // A stopped one beside it changes nothing; a playing one makes it 0.
    DWORD dwSecond = Download(1, 4000, DIEP_ALLPARAMS);
    ASSERT_NE(0u, dwSecond);
    EXPECT_TRUE(WaitForState(1, DIGFFS_PAUSED));
    // The first effect is still paused at this point, so the 0 that follows shows that one playing
    // effect outweighs a paused one.
    EXPECT_EQ(S_OK, m_pDriver->StartEffect(1, dwSecond, 0, 1));
    EXPECT_TRUE(WaitForState(1, 0));
    // One effect is paused and the other playing. The stopped state that follows needs both to be
    // stopped, since a remaining paused one would show as paused.
    EXPECT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(1, DISFFC_STOPALL));
    EXPECT_TRUE(WaitForState(1, DIGFFS_STOPPED));
}

// Exactly the four commands act; combinations and the actuator commands do
// nothing at all.
TEST_F(FFDriver, ForceFeedbackCommandsActOnlyWhenExact)
{
    CQvGamepadSink sink;
    FFServer* pServer = Device(0, sink);
    ASSERT_NE(nullptr, pServer);
    struct Row {
        DWORD dwCommand;
        bool fKept;             // the records remain
        INT32 rgnAfter[3];      // states of the playing, paused and stopped effect
    };
    const INT32 P = EFFECT_PLAYING;
    const INT32 Z = EFFECT_PAUSED;
    const INT32 S = EFFECT_STOPPED;
    const Row rgRows[] = {
        {0, true, {P, Z, S}},
        {DISFFC_RESET, false, {S, S, S}},
        {DISFFC_STOPALL, true, {S, S, S}},
        {DISFFC_RESET | DISFFC_STOPALL, true, {P, Z, S}},
        {DISFFC_PAUSE, true, {Z, Z, S}},
        {5, true, {P, Z, S}},
        {DISFFC_CONTINUE, true, {P, P, S}},
        {DISFFC_SETACTUATORSON, true, {P, Z, S}},
        {DISFFC_SETACTUATORSOFF, true, {P, Z, S}},
        {0x0F, true, {P, Z, S}},
        {0xFFFFFFFFu, true, {P, Z, S}},
    };
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.dwCommand);
        // A playing, a paused and a stopped effect, started at tick 1000.
        m_clock.Set(1000);
        ASSERT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(0, DISFFC_RESET));
        DWORD rgdwHandles[3];
        rgdwHandles[0] = Download(0, 3000, DIEP_ALLPARAMS | DIEP_START);
        rgdwHandles[1] = Download(0, 3000, DIEP_ALLPARAMS | DIEP_START);
        ASSERT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(0, DISFFC_PAUSE));
        ASSERT_EQ(S_OK, m_pDriver->StartEffect(0, rgdwHandles[0], 0, 1));
        rgdwHandles[2] = Download(0, 3000, DIEP_ALLPARAMS);
        ASSERT_EQ(EFFECT_PLAYING, Record(pServer, rgdwHandles[0]).nState);
        ASSERT_EQ(EFFECT_PAUSED, Record(pServer, rgdwHandles[1]).nState);
        ASSERT_EQ(EFFECT_STOPPED, Record(pServer, rgdwHandles[2]).nState);

        m_clock.Set(2000);
        EXPECT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(0, row.dwCommand));
        EXPECT_EQ(row.fKept ? 3u : 0u, RecordCount(pServer));
        if (!row.fKept)
            continue;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(row.rgnAfter[i], Record(pServer, rgdwHandles[i]).nState) << "effect " << i;
        }
        if (row.rgnAfter[0] == P) {
            EXPECT_EQ(1000u, Record(pServer, rgdwHandles[0]).dwStartTick);
        }
    }
}

// ---- effects ----

TEST_F(FFDriver, DownloadWithoutStartGivesAStoppedEffectAndWithStartAPlayingOne)
{
    CQvGamepadSink sink;
    FFServer* pServer = Device(0, sink);
    ASSERT_NE(nullptr, pServer);

    DWORD dwStopped = Download(0, 2500, DIEP_ALLPARAMS);
    EXPECT_EQ(1u, dwStopped);
    EFFECT_RECORD rec;
    std::vector<BYTE> vBlock;
    ASSERT_TRUE(FindRecord(pServer, dwStopped, &rec, &vBlock));
    EXPECT_EQ(EFFECT_STOPPED, rec.nState);
    EXPECT_EQ(2500, ConstantMagnitude(vBlock));
    EXPECT_EQ(0u, Status(0, dwStopped));

    m_clock.Set(1500);
    DWORD dwPlaying = Download(0, 3500, DIEP_ALLPARAMS | DIEP_START);
    EXPECT_EQ(2u, dwPlaying);
    rec = Record(pServer, dwPlaying);
    EXPECT_EQ(EFFECT_PLAYING, rec.nState);
    EXPECT_EQ(1500u, rec.dwStartTick);
    EXPECT_EQ(static_cast<DWORD>(DIEGES_PLAYING), Status(0, dwPlaying));

    // Handles belong to the device: another one starts again at 1.
    CQvGamepadSink sinkOther;
    ASSERT_NE(nullptr, Device(9, sinkOther));
    EXPECT_EQ(1u, Download(9, 1000, DIEP_ALLPARAMS));
}

TEST_F(FFDriver, DownloadWithNullArgumentsOnAServedIndexStoresNothing)
{
    CQvGamepadSink sink;
    FFServer* pServer = Device(0, sink);
    ASSERT_NE(nullptr, pServer);
    CQV_ConstantEffect effect(5000, INFINITE, c_lRightMotor);
    // A served index needs both pointers. The calls are refused before the store is touched, so
    // the handle stays 0 and no record appears.
    EXPECT_EQ(E_INVALIDARG, m_pDriver->DownloadEffect(0, c_dwConstant, NULL, &effect.eff, DIEP_START));
    DWORD dwHandle = 0;
    EXPECT_EQ(E_INVALIDARG, m_pDriver->DownloadEffect(0, c_dwConstant, &dwHandle, NULL, DIEP_START));
    EXPECT_EQ(0u, dwHandle);
    EXPECT_EQ(0u, RecordCount(pServer));
}

// A download the store refuses for want of memory answers DIERR_OUTOFMEMORY
// with handle 0: no effect, no DIERR_EFFECTPLAYING, no start.
TEST_F(FFDriver, DownloadThatTheStoreRefusesAnswersOutOfMemoryWithHandleZero)
{
    CQvGamepadSink sink;
    FFServer* pServer = Device(0, sink);
    ASSERT_NE(nullptr, pServer);
    CQV_ConstantEffect effect(5000, INFINITE, c_lRightMotor);
    DWORD dwHandle = 0;
    QvFailAllocation(1);
    EXPECT_EQ(DIERR_OUTOFMEMORY, m_pDriver->DownloadEffect(0, c_dwConstant, &dwHandle, &effect.eff,
                                                           DIEP_ALLPARAMS | DIEP_START | DIEP_NORESTART));
    QvFailAllocation(0);
    EXPECT_EQ(0u, dwHandle);
    EXPECT_EQ(0u, RecordCount(pServer));
}

TEST_F(FFDriver, DownloadUpdatesWithNoRestartAndStart)
{
    CQvGamepadSink sink;
    FFServer* pServer = Device(0, sink);
    ASSERT_NE(nullptr, pServer);
    enum Before { New, Stopped, Paused, Playing };
    struct Row {
        const char* pszName;
        Before before;
        DWORD dwFlags;
        HRESULT hr;
        INT32 nAfter;
        DWORD dwStartAfter;  // start tick afterwards; the effect started at 1000, the update comes at 5000
    };
    const DWORD c_dwUpdate = DIEP_TYPESPECIFICPARAMS | DIEP_GAIN;
    const Row rgRows[] = {
        {"playing, no restart", Playing, c_dwUpdate | DIEP_NORESTART, c_hrEffectPlaying, EFFECT_PLAYING, 1000},
        {"playing, no restart and start", Playing, c_dwUpdate | DIEP_NORESTART | DIEP_START, c_hrEffectPlaying,
         EFFECT_PLAYING, 5000},
        {"playing, start", Playing, c_dwUpdate | DIEP_START, S_OK, EFFECT_PLAYING, 5000},
        {"playing, plain update", Playing, c_dwUpdate, S_OK, EFFECT_PLAYING, 1000},
        {"stopped, no restart", Stopped, c_dwUpdate | DIEP_NORESTART, S_OK, EFFECT_STOPPED, 0},
        {"stopped, start", Stopped, c_dwUpdate | DIEP_START, S_OK, EFFECT_PLAYING, 5000},
        {"paused, no restart", Paused, c_dwUpdate | DIEP_NORESTART, S_OK, EFFECT_PAUSED, 1000},
        {"paused, start", Paused, c_dwUpdate | DIEP_START, S_OK, EFFECT_PLAYING, 5000},
        {"new, no restart", New, DIEP_ALLPARAMS | DIEP_NORESTART, S_OK, EFFECT_STOPPED, 0},
        {"new, no restart and start", New, DIEP_ALLPARAMS | DIEP_NORESTART | DIEP_START, S_OK, EFFECT_PLAYING,
         5000},
    };
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.pszName);
        ASSERT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(0, DISFFC_RESET));
        m_clock.Set(1000);
        DWORD dwHandle = 0;
        if (row.before != New) {
            dwHandle = Download(0, 3000, DIEP_ALLPARAMS | (row.before == Stopped ? 0 : DIEP_START));
            ASSERT_EQ(1u, dwHandle);
            if (row.before == Paused) {
                ASSERT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(0, DISFFC_PAUSE));
            }
        }

        m_clock.Set(5000);
        CQV_ConstantEffect update(7000, INFINITE, c_lRightMotor);
        update.eff.dwGain = 6000;
        EXPECT_EQ(row.hr, m_pDriver->DownloadEffect(0, c_dwConstant, &dwHandle, &update.eff, row.dwFlags));
        EXPECT_EQ(1u, dwHandle);
        EFFECT_RECORD rec;
        std::vector<BYTE> vBlock;
        ASSERT_TRUE(FindRecord(pServer, 1, &rec, &vBlock));
        EXPECT_EQ(7000, ConstantMagnitude(vBlock));
        EXPECT_EQ(6000u, rec.dwGain);
        EXPECT_EQ(row.nAfter, rec.nState);
        EXPECT_EQ(row.dwStartAfter, rec.dwStartTick);
        EXPECT_EQ(1u, RecordCount(pServer));
    }
}

TEST_F(FFDriver, StartEffectRestartsOnlyAnEffectThatIsNotPlaying)
{
    CQvGamepadSink sink;
    FFServer* pServer = Device(0, sink);
    ASSERT_NE(nullptr, pServer);
    m_clock.Set(1000);
    DWORD dwHandle = Download(0, 3000, DIEP_ALLPARAMS | DIEP_START);
    ASSERT_EQ(1u, dwHandle);

    // Playing: goes on undisturbed, whatever the mode and iteration count.
    m_clock.Set(3000);
    const DWORD rgdwModes[][2] = {{0, 1}, {1, 1}, {2, 5}, {0xFFFFFFFFu, INFINITE}};
    for (const auto& mode : rgdwModes) {
        EXPECT_EQ(S_OK, m_pDriver->StartEffect(0, dwHandle, mode[0], mode[1]));
        EFFECT_RECORD rec = Record(pServer, dwHandle);
        EXPECT_EQ(EFFECT_PLAYING, rec.nState);
        EXPECT_EQ(1000u, rec.dwStartTick);
    }

    // Paused: plays again from its beginning.
    m_clock.Set(4000);
    ASSERT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(0, DISFFC_PAUSE));
    m_clock.Set(6000);
    EXPECT_EQ(S_OK, m_pDriver->StartEffect(0, dwHandle, 1, 3));
    EFFECT_RECORD rec = Record(pServer, dwHandle);
    EXPECT_EQ(EFFECT_PLAYING, rec.nState);
    EXPECT_EQ(6000u, rec.dwStartTick);

    // Stopped: plays from its beginning.
    EXPECT_EQ(S_OK, m_pDriver->StopEffect(0, dwHandle));
    EXPECT_EQ(EFFECT_STOPPED, Record(pServer, dwHandle).nState);
    m_clock.Set(7000);
    EXPECT_EQ(S_OK, m_pDriver->StartEffect(0, dwHandle, 0, 1));
    rec = Record(pServer, dwHandle);
    EXPECT_EQ(EFFECT_PLAYING, rec.nState);
    EXPECT_EQ(7000u, rec.dwStartTick);
}

TEST_F(FFDriver, EffectStatusCountsPausedAsPlaying)
{
    CQvGamepadSink sink;
    FFServer* pServer = Device(0, sink);
    ASSERT_NE(nullptr, pServer);
    DWORD dwPaused = Download(0, 3000, DIEP_ALLPARAMS | DIEP_START);
    ASSERT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(0, DISFFC_PAUSE));
    DWORD dwPlaying = Download(0, 3000, DIEP_ALLPARAMS | DIEP_START);
    DWORD dwStopped = Download(0, 3000, DIEP_ALLPARAMS);
    ASSERT_EQ(EFFECT_PAUSED, Record(pServer, dwPaused).nState);

    struct Row {
        DWORD dwHandle;
        DWORD dwStatus;
    };
    const Row rgRows[] = {{dwPaused, DIEGES_PLAYING},
                          {dwPlaying, DIEGES_PLAYING},
                          {dwStopped, 0},
                          {99, 0},
                          {0, 0}};
    for (const Row& row : rgRows) {
        EXPECT_EQ(row.dwStatus, Status(0, row.dwHandle)) << "handle " << row.dwHandle;
    }
    EXPECT_EQ(S_OK, m_pDriver->GetEffectStatus(0, dwPlaying, NULL));
}

TEST_F(FFDriver, StopAndDestroyActOnTheirHandleOnly)
{
    CQvGamepadSink sink;
    FFServer* pServer = Device(0, sink);
    ASSERT_NE(nullptr, pServer);
    DWORD dwFirst = Download(0, 3000, DIEP_ALLPARAMS | DIEP_START);
    DWORD dwSecond = Download(0, 3000, DIEP_ALLPARAMS | DIEP_START);

    EXPECT_EQ(S_OK, m_pDriver->StopEffect(0, 99));
    EXPECT_EQ(S_OK, m_pDriver->DestroyEffect(0, 99));
    EXPECT_EQ(S_OK, m_pDriver->StartEffect(0, 99, 0, 1));
    CQV_ConstantEffect effect(1234, INFINITE, c_lRightMotor);
    DWORD dwUnknown = 99;
    EXPECT_EQ(S_OK, m_pDriver->DownloadEffect(0, c_dwConstant, &dwUnknown, &effect.eff,
                                              DIEP_ALLPARAMS | DIEP_START | DIEP_NORESTART));
    EXPECT_EQ(99u, dwUnknown);
    EXPECT_EQ(2u, RecordCount(pServer));
    EXPECT_EQ(0u, Status(0, 99));

    EXPECT_EQ(S_OK, m_pDriver->StopEffect(0, dwFirst));
    EXPECT_EQ(EFFECT_STOPPED, Record(pServer, dwFirst).nState);
    EXPECT_EQ(EFFECT_PLAYING, Record(pServer, dwSecond).nState);
    EXPECT_EQ(S_OK, m_pDriver->DestroyEffect(0, dwSecond));
    EXPECT_FALSE(FindRecord(pServer, dwSecond));
    EXPECT_TRUE(FindRecord(pServer, dwFirst));
    EXPECT_EQ(0u, Status(0, dwSecond));
    // The freed handle is the next one given.
    EXPECT_EQ(dwSecond, Download(0, 3000, DIEP_ALLPARAMS));
}

// ---- the final Release ----

// The servers go one after another in ascending order: while the server of
// index 5 is held up (its lock taken, so it cannot end), the one of index 0
// has already sent its last report.
TEST_F(FFDriver, FinalReleaseDeletesTheServersInAscendingOrder)
{
    CQvNoRepeats noRepeats;
    CQvGamepadSink sinkZero;
    CQvGamepadSink sinkFive;
    FFServer* pZero = Device(0, sinkZero);
    FFServer* pFive = Device(5, sinkFive);
    ASSERT_NE(nullptr, pZero);
    ASSERT_NE(nullptr, pFive);
    ASSERT_TRUE(sinkZero.WaitForCount(1, c_dwLongMs));
    ASSERT_TRUE(sinkFive.WaitForCount(1, c_dwLongMs));

    std::atomic<bool> fHeld{false};
    bool fZeroFirst = false;
    size_t cFiveWhileHeld = 0;
    std::thread holder([&] {
        pFive->Lock();
        fHeld.store(true);
        fZeroFirst = sinkZero.WaitForCount(2, c_dwLongMs);
        cFiveWhileHeld = sinkFive.Count();
        pFive->Unlock();
    });
    EXPECT_TRUE(QvWaitFor([&] { return fHeld.load(); }, c_dwLongMs));
    EXPECT_EQ(0u, m_pDriver->Release());
    m_pDriver = NULL;
    holder.join();

    EXPECT_TRUE(fZeroFirst);
    EXPECT_EQ(1u, cFiveWhileHeld);
    EXPECT_EQ(nullptr, g_pDriver.load());
    for (DWORD i = 0; i < FF_MAX_DEVICES; ++i) {
        EXPECT_EQ(0, g_bDeviceUsed[i].load());
        EXPECT_EQ(nullptr, g_pDevices[i]);
    }
    // Each server's last report is motors off.
    ASSERT_TRUE(sinkFive.WaitForCount(2, c_dwLongMs));
    EXPECT_TRUE(IsMotorsOff(sinkZero.Reports()[1]));
    EXPECT_TRUE(IsMotorsOff(sinkFive.Reports()[1]));

    // The next driver starts with an empty table.
    m_pDriver = CreateDriver();
    ASSERT_NE(nullptr, m_pDriver);
    EXPECT_EQ(static_cast<IDirectInputEffectDriver*>(g_pDriver.load()), m_pDriver);
    EXPECT_EQ(1, DriverRefs());
    EXPECT_EQ(S_OK, Announce(m_pDriver, 5, sinkFive.WidePath()));
    FFServer* pNew = Served(5);
    ASSERT_NE(nullptr, pNew);
    EXPECT_EQ(0u, RecordCount(pNew));
    EXPECT_EQ(nullptr, Served(0));
    EXPECT_TRUE(sinkFive.WaitForCount(3, c_dwLongMs));
}

TEST_F(FFDriver, FinalReleaseWithoutDevicesLeavesNothing)
{
    EXPECT_EQ(2u, m_pDriver->AddRef());
    EXPECT_EQ(1u, m_pDriver->Release());
    // The driver outlives every Release but the last one; only the answer 0 goes with a cleared
    // global pointer, and only then is the module asked whether it can unload.
    EXPECT_NE(nullptr, g_pDriver.load());
    EXPECT_EQ(0u, m_pDriver->Release());
    m_pDriver = NULL;
    EXPECT_EQ(nullptr, g_pDriver.load());
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}

// ---- concurrency ----

// Two first announcements of one index at once: one server, with the path of
// the one that came first; the other answers S_OK and sends nothing.
TEST_F(FFDriver, TwoThreadsAnnouncingOneIndexMakeOneServer)
{
    CQvNoRepeats noRepeats;
    CQvGamepadSink rgSinks[2];
    ASSERT_TRUE(rgSinks[0].Open());
    ASSERT_TRUE(rgSinks[1].Open());
    const int c_cRounds = 3;
    for (int nRound = 0; nRound < c_cRounds; ++nRound) {
        for (DWORD dwID = 0; dwID < FF_MAX_DEVICES; ++dwID) {
            std::atomic<int> cReady{0};
            HRESULT rghr[2] = {E_UNEXPECTED, E_UNEXPECTED};
            std::thread rgThreads[2];
            for (int t = 0; t < 2; ++t) {
                rgThreads[t] = std::thread([&, t] {
                    cReady.fetch_add(1);
                    while (cReady.load() < 2) {
                    }
                    rghr[t] = Announce(m_pDriver, dwID, rgSinks[t].WidePath());
                });
            }
            for (std::thread& th : rgThreads)
                th.join();
            EXPECT_EQ(S_OK, rghr[0]);
            EXPECT_EQ(S_OK, rghr[1]);
            FFServer* pServer = Served(dwID);
            ASSERT_NE(nullptr, pServer);
            const std::string strPath = pServer->DevicePath();
            EXPECT_TRUE(strPath == rgSinks[0].Path() || strPath == rgSinks[1].Path()) << strPath;
        }
        // One motors-off report per server, in all.
        const size_t cServers = FF_MAX_DEVICES;
        EXPECT_TRUE(rgSinks[0].WaitQuiet(c_dwQuietMs, c_dwLongMs));
        EXPECT_TRUE(rgSinks[1].WaitQuiet(c_dwQuietMs, c_dwLongMs));
        EXPECT_EQ(cServers, rgSinks[0].Count() + rgSinks[1].Count());

        EXPECT_EQ(0u, m_pDriver->Release());
        m_pDriver = NULL;
        // The deleted servers each sent a last report.
        EXPECT_TRUE(rgSinks[0].WaitQuiet(c_dwQuietMs, c_dwLongMs));
        EXPECT_TRUE(rgSinks[1].WaitQuiet(c_dwQuietMs, c_dwLongMs));
        EXPECT_EQ(2 * cServers, rgSinks[0].Count() + rgSinks[1].Count());
        rgSinks[0].Clear();
        rgSinks[1].Clear();
        m_pDriver = CreateDriver();
        ASSERT_NE(nullptr, m_pDriver);
    }
}
