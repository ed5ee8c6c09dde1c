// End to end through the COM runtime: the deliverable of this build is
// registered, obtained by its class identifier the way DirectInput obtains
// it, driven through IDirectInputEffectDriver from MTA and STA threads, and
// what reaches the gamepad stand-in is checked byte by byte. Windows runs
// this against the real (Wine's) COM runtime; natively against the layer's.
#include "qv_platform.h"
#include "clsid.h"
#include "gamepad_sink.h"
#include "di_host.h"
#include "qv_wait.h"
#include "call_faults.h"
#include "deliverable.h"
#include "user_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD c_dwLongMs = 20000;  // deadlines: generous, never the expectation
const int c_nBits = c_nQvDeliverableBits;
const CLSID c_clsid64 = QV_CLSID_RUMBLEFX64_INIT;
const CLSID c_clsid32 = QV_CLSID_RUMBLEFX32_INIT;
const DWORD c_dwConstant = 257;
const DWORD c_dwMotorPercent = 75;
const DWORD c_dwStrengthLevel = 80;  // k = 5: shares unchanged

const CLSID& DeliverableClass()
{
    return c_nBits == 64 ? c_clsid64 : c_clsid32;
}

std::string ModuleName()
{
    return "rumblefx" + std::to_string(c_nBits) + QV_MODULE_SUFFIX;
}

// The class key of this width's deliverable, "CLSID\{...}".
std::string ClassKey()
{
    WCHAR wsz[40];
    if (StringFromGUID2(DeliverableClass(), wsz, 40) == 0)
        return std::string();
    std::string str = "CLSID\\";
    for (int i = 0; wsz[i] != 0; ++i)
        str += static_cast<char>(wsz[i]);
    return str;
}

// The registered module path of the class, or "" when it is not registered.
std::string RegisteredPath()
{
    std::string strKey = ClassKey() + "\\InProcServer32";
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, strKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return std::string();
    char sz[MAX_PATH + 1];
    DWORD cb = MAX_PATH;
    DWORD dwType = REG_NONE;
    std::string str;
    if (RegQueryValueExA(hKey, NULL, NULL, &dwType, reinterpret_cast<LPBYTE>(sz), &cb) == ERROR_SUCCESS &&
        dwType == REG_SZ) {
        sz[cb < sizeof(sz) ? cb : MAX_PATH] = '\0';
        str = sz;
    }
    RegCloseKey(hKey);
    return str;
}

// Puts back a registration that stood before a test (the demo's, say).
void RestoreRegistration(const std::string& strPath)
{
    std::string strKey = ClassKey() + "\\InProcServer32";
    HKEY hKey = NULL;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, strKey.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL,
                        &hKey, NULL) != ERROR_SUCCESS)
        return;
    RegSetValueExA(hKey, NULL, 0, REG_SZ, reinterpret_cast<const BYTE*>(strPath.c_str()),
                   static_cast<DWORD>(strPath.size() + 1));
    RegSetValueExA(hKey, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>("Both"), 5);
    RegCloseKey(hKey);
}

// Runs fn on a thread of its own inside the given apartment; the thread
// unloads what is unused and leaves the apartment before it ends, so that no
// apartment of one test holds the module into the next.
void InApartment(DWORD dwCoInit, const std::function<void()>& fn)
{
    std::thread th([&] {
        HRESULT hr = CoInitializeEx(NULL, dwCoInit);
        EXPECT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        if (FAILED(hr))
            return;
        fn();
        CoFreeUnusedLibrariesEx(0, 0);
        CoUninitialize();
    });
    th.join();
}

IDirectInputEffectDriver* CreateDriver()
{
    void* pv = NULL;
    HRESULT hr = CoCreateInstance(DeliverableClass(), NULL, CLSCTX_INPROC_SERVER, IID_IDirectInputEffectDriver, &pv);
    EXPECT_EQ(S_OK, hr) << std::hex << hr;
    return SUCCEEDED(hr) ? static_cast<IDirectInputEffectDriver*>(pv) : NULL;
}

// The byte of the HID report for a motor strength at a percent.
bool IsZero(const QvReport& r)
{
    return r.ab[3] == 0 && r.ab[4] == 0;
}

// Waits until pred holds for the reports so far; false at the deadline.
bool WaitForReports(CQvGamepadSink* pSink, const std::function<bool(const std::vector<QvReport>&)>& pred,
                    DWORD dwTimeoutMs)
{
    const double dEndMs = pSink->NowMs() + dwTimeoutMs;
    for (;;) {
        std::vector<QvReport> v = pSink->Reports();
        if (pred(v))
            return true;
        if (pSink->NowMs() >= dEndMs)
            return false;
        pSink->WaitForCount(v.size() + 1, 50);
    }
}

DWORD DeviceState(IDirectInputEffectDriver* pDriver, DWORD dwIndex)
{
    DIDEVICESTATE ds;
    std::memset(&ds, 0, sizeof(ds));
    ds.dwSize = sizeof(ds);
    ds.dwState = 0xDEAD;
    ds.dwLoad = 0xDEAD;
    HRESULT hr = pDriver->GetForceFeedbackState(dwIndex, &ds);
    EXPECT_EQ(S_OK, hr);
    EXPECT_EQ(0u, ds.dwLoad);
    return ds.dwState;
}

// Polls the device's summary (the pass publishes it once per pass).
bool WaitForDeviceState(IDirectInputEffectDriver* pDriver, DWORD dwWanted)
{
    return QvWaitFor([&] { return DeviceState(pDriver, 0) == dwWanted; }, c_dwLongMs);
}

DWORD EffectStatus(IDirectInputEffectDriver* pDriver, DWORD dwIndex, DWORD dwHandle)
{
    DWORD dwStatus = 0xDEAD;
    EXPECT_EQ(S_OK, pDriver->GetEffectStatus(dwIndex, dwHandle, &dwStatus));
    return dwStatus;
}

class ComEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_strModule = QvDeliverablePath();
        ASSERT_FALSE(m_strModule.empty());
        ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(m_strModule.c_str())) << m_strModule;
        m_strPriorRegistration = RegisteredPath();
        ASSERT_EQ(S_OK, CallModuleExport(m_strModule.c_str(), "DllRegisterServer")) << m_strModule;
        m_fRegistered = true;
        ASSERT_NE("", RegisteredPath());
        m_pLevel = new CQvUserSetting("SOFTWARE\\7E4A_B215", c_dwStrengthLevel);
        m_pPercent = new CQvUserSetting("SOFTWARE\\5c8e_0d27", c_dwMotorPercent);
        ASSERT_TRUE(m_pLevel->IsSet());
        ASSERT_TRUE(m_pPercent->IsSet());
    }

    void TearDown() override
    {
        delete m_pPercent;
        delete m_pLevel;
        if (m_fRegistered) {
            EXPECT_EQ(S_OK, CallModuleExport(m_strModule.c_str(), "DllUnregisterServer"));
            EXPECT_EQ("", RegisteredPath());
        }
        if (!m_strPriorRegistration.empty())
            RestoreRegistration(m_strPriorRegistration);
    }

    // A driver that is announced a device on the sink and then plays one
    // short constant force: the motors-off report, full strength, off again.
    void ExpectWorkingDriver(DWORD dwCoInit)
    {
        CQvGamepadSink sink;
        ASSERT_TRUE(sink.Open());
        InApartment(dwCoInit, [&] {
            IDirectInputEffectDriver* pDriver = CreateDriver();
            ASSERT_NE(static_cast<IDirectInputEffectDriver*>(NULL), pDriver);
            DIDRIVERVERSIONS vers;
            std::memset(&vers, 0, sizeof(vers));
            vers.dwSize = sizeof(vers);
            EXPECT_EQ(S_OK, pDriver->GetVersions(&vers));
            EXPECT_EQ(3u, vers.dwFirmwareRevision);
            EXPECT_EQ(5u, vers.dwHardwareRevision);
            EXPECT_EQ(0xF1Fu, vers.dwFFDriverVersion);

            EXPECT_EQ(S_OK, Announce(pDriver, 0, sink.WidePath()));
            EXPECT_EQ(S_OK, pDriver->SetGain(0, 10000));
            EXPECT_TRUE(sink.WaitForCount(1, c_dwLongMs));
            CQV_ConstantEffect effect(8000, 100000);
            DWORD dwHandle = 0;
            EXPECT_EQ(S_OK, pDriver->DownloadEffect(0, c_dwConstant, &dwHandle, &effect.eff,
                                                    DIEP_ALLPARAMS | DIEP_START));
            EXPECT_EQ(1u, dwHandle);
            // Full strength, then motors off again once the 100 ms are over.
            EXPECT_TRUE(WaitForReports(&sink,
                                       [](const std::vector<QvReport>& v) {
                                           bool fOn = false;
                                           for (const QvReport& r : v) {
                                               if (r.ab[3] == 255 && r.ab[4] == 0)
                                                   fOn = true;
                                               else if (fOn && IsZero(r))
                                                   return true;
                                           }
                                           return false;
                                       },
                                       c_dwLongMs));
            EXPECT_EQ(0u, pDriver->Release());
        });
        std::vector<QvReport> v = sink.Reports();
        ASSERT_FALSE(v.empty());
        EXPECT_TRUE(IsZero(v[0])) << "the announcement's motors-off report comes first";
        for (const QvReport& r : v) {
            EXPECT_EQ(5u, r.cb);
            EXPECT_EQ(0, r.ab[0]);
            EXPECT_EQ(0, r.ab[1]);
            EXPECT_EQ(0, r.ab[2]);
        }
    }

    // fn in a thread of the multithreaded apartment with a new driver, device
    // 0 announced on the sink and the device gain full; fn releases the driver.
    static void WithDeviceOnSink(CQvGamepadSink* pSink, const std::function<void(IDirectInputEffectDriver*)>& fn)
    {
        InApartment(COINIT_MULTITHREADED, [&] {
            IDirectInputEffectDriver* pDriver = CreateDriver();
            ASSERT_NE(static_cast<IDirectInputEffectDriver*>(NULL), pDriver);
            EXPECT_EQ(S_OK, Announce(pDriver, 0, pSink->WidePath()));
            EXPECT_EQ(S_OK, pDriver->SetGain(0, 10000));
            fn(pDriver);
        });
    }

    std::string m_strModule;
    bool m_fRegistered = false;
    std::string m_strPriorRegistration;
    CQvUserSetting* m_pLevel = NULL;
    CQvUserSetting* m_pPercent = NULL;
};

}  // namespace

TEST_F(ComEndToEnd, MultithreadedApartmentGetsAWorkingDriver)
{
    ExpectWorkingDriver(COINIT_MULTITHREADED);
}

TEST_F(ComEndToEnd, SingleThreadedApartmentGetsAWorkingDriver)
{
    ExpectWorkingDriver(COINIT_APARTMENTTHREADED);
}

// Constant 8000, attack 100 ms from 0, duration 1 s, fade 200 ms to 0, polar
// 0 (all on the left motor), full gains, strength level 80, motors at 75 %.
// The pass sees the time line only every 10 ms or so, so the exact reports
// vary; what does not vary is checked: each byte is one that the attack's or
// the fade's line gives at some millisecond, the attack rises to 255, the
// sustain sends nothing (the motor stays at 255), the fade falls, and the end
// is one motors-off report and five repeats.
TEST_F(ComEndToEnd, WorkedExampleOneReachesTheGamepadInOrder)
{
    std::set<BYTE> setAttack;  // attack: 8000 * u / 100 at u = 0 .. 99, then the sustain
    for (UINT32 u = 0; u < 100; ++u)
        setAttack.insert(MotorByte(80u * u, c_dwMotorPercent));
    setAttack.insert(MotorByte(8000u, c_dwMotorPercent));
    std::set<BYTE> setFade;  // the sustain, then 8000 * (200 - q) / 200 at q = 1 .. 199
    setFade.insert(MotorByte(8000u, c_dwMotorPercent));
    for (UINT32 q = 1; q < 200; ++q)
        setFade.insert(MotorByte(40u * (200u - q), c_dwMotorPercent));
    ASSERT_EQ(255, MotorByte(8000u, c_dwMotorPercent));

    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    size_t cBefore = 0;
    size_t cEffect = 0;
    double dStartMs = 0;
    InApartment(COINIT_MULTITHREADED, [&] {
        IDirectInputEffectDriver* pDriver = CreateDriver();
        ASSERT_NE(static_cast<IDirectInputEffectDriver*>(NULL), pDriver);
        EXPECT_EQ(S_OK, Announce(pDriver, 0, sink.WidePath()));
        EXPECT_EQ(S_OK, pDriver->SetGain(0, 10000));
        // The announcement's motors-off report and the pass's repeats of it.
        EXPECT_TRUE(sink.WaitForCount(1, c_dwLongMs));
        EXPECT_TRUE(sink.WaitQuiet(200, c_dwLongMs));
        cBefore = sink.Count();

        CQV_ConstantEffect effect(8000, 1000000);
        effect.Envelope(100000, 200000);
        DWORD dwHandle = 0;
        EXPECT_EQ(S_OK, pDriver->DownloadEffect(0, c_dwConstant, &dwHandle, &effect.eff, DIEP_ALLPARAMS));
        EXPECT_EQ(1u, dwHandle);
        dStartMs = sink.NowMs();
        EXPECT_EQ(S_OK, pDriver->StartEffect(0, dwHandle, 0, 1));
        // Over once a motors-off report that follows a non-zero one has had
        // its five repeats; then nothing more may come.
        EXPECT_TRUE(WaitForReports(&sink,
                                   [cBefore](const std::vector<QvReport>& v) {
                                       size_t cZeroAfterOn = 0;
                                       bool fOn = false;
                                       for (size_t i = cBefore; i < v.size(); ++i) {
                                           if (!IsZero(v[i]))
                                               fOn = true;
                                           else if (fOn)
                                               ++cZeroAfterOn;
                                       }
                                       return cZeroAfterOn >= 6;
                                   },
                                   c_dwLongMs));
        EXPECT_TRUE(sink.WaitQuiet(300, c_dwLongMs));
        cEffect = sink.Count();
        EXPECT_EQ(0u, pDriver->Release());
        EXPECT_TRUE(sink.WaitForCount(cEffect + 1, c_dwLongMs)) << "the final Release's motors-off report";
    });
    std::vector<QvReport> vAll = sink.Reports();
    ASSERT_GE(cBefore, 1u);
    ASSERT_EQ(cEffect + 1, vAll.size());
    for (size_t i = 0; i < cBefore; ++i)
        EXPECT_TRUE(IsZero(vAll[i])) << i;
    EXPECT_TRUE(IsZero(vAll.back()));
    // What the effect sent.
    std::vector<QvReport> v(vAll.begin() + static_cast<std::ptrdiff_t>(cBefore),
                            vAll.begin() + static_cast<std::ptrdiff_t>(cEffect));
    ASSERT_GE(v.size(), 8u);
    for (const QvReport& r : v) {
        ASSERT_EQ(5u, r.cb);
        EXPECT_EQ(0, r.ab[0]);
        EXPECT_EQ(0, r.ab[1]);
        EXPECT_EQ(0, r.ab[2]);
        EXPECT_EQ(0, r.ab[4]) << "polar 0 puts nothing on the right motor";
    }

    // The end: one motors-off report and exactly five repeats.
    ASSERT_GE(v.size(), 6u);
    size_t iEnd = v.size() - 6;
    for (size_t i = iEnd; i < v.size(); ++i)
        EXPECT_TRUE(IsZero(v[i])) << i;
    ASSERT_GT(iEnd, 0u);
    EXPECT_FALSE(IsZero(v[iEnd - 1])) << "only six motors-off reports at the end";

    // The sustain: the one long silence between the reports, at 255.
    size_t iGap = 0;
    double dGapMs = 0;
    for (size_t i = 1; i < iEnd; ++i) {
        if (v[i].dMs - v[i - 1].dMs > dGapMs) {
            dGapMs = v[i].dMs - v[i - 1].dMs;
            iGap = i;
        }
    }
    EXPECT_GE(dGapMs, 800.0);
    EXPECT_LE(dGapMs, 1600.0);
    ASSERT_GT(iGap, 0u);
    EXPECT_EQ(255, v[iGap - 1].ab[3]) << "the motor holds 255 through the sustain";
    EXPECT_EQ(255, v[iGap].ab[3]) << "the fade starts at 255";

    // The attack: starts above 0 and rises, on the attack's own values, to 255.
    EXPECT_FALSE(IsZero(v[0])) << "the first pass after the start drives the motor";
    for (size_t i = 0; i < iGap; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1u, setAttack.count(v[i].ab[3])) << static_cast<int>(v[i].ab[3]);
        if (i > 0) {
            EXPECT_GE(v[i].ab[3], v[i - 1].ab[3]);
        }
    }
    // The fade: falls, on the fade's own values, to the end.
    for (size_t i = iGap; i < iEnd; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(1u, setFade.count(v[i].ab[3])) << static_cast<int>(v[i].ab[3]);
        if (i > iGap) {
            EXPECT_LE(v[i].ab[3], v[i - 1].ab[3]);
        }
    }
    EXPECT_LT(v[iEnd - 1].ab[3], 255) << "the fade's last steps are below full strength";

    // Times, generously: the first report follows the start within a few
    // passes, the sustain begins after ~100 ms, the end comes after ~1300 ms.
    EXPECT_LE(v[0].dMs - dStartMs, 150.0);
    EXPECT_LE(v[iGap - 1].dMs - dStartMs, 400.0);
    EXPECT_GE(v[iGap].dMs - dStartMs, 1050.0);
    EXPECT_GE(v[iEnd].dMs - dStartMs, 1250.0);
    EXPECT_LE(v[iEnd].dMs - dStartMs, 2500.0);
}

TEST_F(ComEndToEnd, StatusStateAndEffectPlayingThroughTheInterface)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    WithDeviceOnSink(&sink, [&](IDirectInputEffectDriver* pDriver) {
        EXPECT_EQ(static_cast<DWORD>(DIGFFS_STOPPED), DeviceState(pDriver, 0));

        // An effect that plays until it is stopped.
        // Small forces, so that the two magnitudes give bytes of their own.
        const LONG c_lFirst = 300;
        const LONG c_lSecond = 500;
        ASSERT_NE(MotorByte(c_lFirst, c_dwMotorPercent), MotorByte(c_lSecond, c_dwMotorPercent));
        CQV_ConstantEffect effect(c_lFirst);
        DWORD dwHandle = 0;
        EXPECT_EQ(S_OK, pDriver->DownloadEffect(0, c_dwConstant, &dwHandle, &effect.eff, DIEP_ALLPARAMS));
        ASSERT_NE(0u, dwHandle);
        EXPECT_EQ(0u, EffectStatus(pDriver, 0, dwHandle));
        EXPECT_EQ(S_OK, pDriver->StartEffect(0, dwHandle, 0, 1));
        EXPECT_EQ(static_cast<DWORD>(DIEGES_PLAYING), EffectStatus(pDriver, 0, dwHandle));
        EXPECT_TRUE(WaitForDeviceState(pDriver, 0))
            << "a playing effect: neither stopped nor paused";

        // Updating a playing effect without a restart is refused as playing,
        // with the new parameters stored and the effect going on.
        EXPECT_TRUE(WaitForReports(&sink,
                                   [&](const std::vector<QvReport>& v) {
                                       return !v.empty() && v.back().ab[3] == MotorByte(c_lFirst, c_dwMotorPercent);
                                   },
                                   c_dwLongMs));
        effect.cf.lMagnitude = c_lSecond;
        EXPECT_EQ(DIERR_EFFECTPLAYING, pDriver->DownloadEffect(0, c_dwConstant, &dwHandle, &effect.eff,
                                                               DIEP_TYPESPECIFICPARAMS | DIEP_NORESTART));
        EXPECT_EQ(static_cast<DWORD>(DIEGES_PLAYING), EffectStatus(pDriver, 0, dwHandle));
        EXPECT_TRUE(WaitForReports(&sink,
                                   [&](const std::vector<QvReport>& v) {
                                       return !v.empty() && v.back().ab[3] == MotorByte(c_lSecond, c_dwMotorPercent);
                                   },
                                   c_dwLongMs));
        // A stopped effect downloaded the same way is no error.
        CQV_ConstantEffect other(3000, 500000);
        DWORD dwOther = 0;
        EXPECT_EQ(S_OK, pDriver->DownloadEffect(0, c_dwConstant, &dwOther, &other.eff, DIEP_ALLPARAMS | DIEP_NORESTART));
        EXPECT_NE(dwHandle, dwOther);
        EXPECT_EQ(0u, EffectStatus(pDriver, 0, dwOther));

        // Paused: the effect still reports playing, the device paused.
        EXPECT_EQ(S_OK, pDriver->SendForceFeedbackCommand(0, DISFFC_PAUSE));
        EXPECT_EQ(static_cast<DWORD>(DIEGES_PLAYING), EffectStatus(pDriver, 0, dwHandle));
        EXPECT_TRUE(WaitForDeviceState(pDriver, DIGFFS_PAUSED));
        EXPECT_EQ(S_OK, pDriver->SendForceFeedbackCommand(0, DISFFC_CONTINUE));
        EXPECT_TRUE(WaitForDeviceState(pDriver, 0));

        EXPECT_EQ(S_OK, pDriver->SendForceFeedbackCommand(0, DISFFC_STOPALL));
        EXPECT_EQ(0u, EffectStatus(pDriver, 0, dwHandle));
        EXPECT_TRUE(WaitForDeviceState(pDriver, DIGFFS_STOPPED));

        // Index checks at the interface.
        DWORD dwStatus = 0xDEAD;
        EXPECT_EQ(E_FAIL, pDriver->GetEffectStatus(16, dwHandle, &dwStatus));
        EXPECT_EQ(0u, dwStatus);
        DIDEVICESTATE ds;
        std::memset(&ds, 0, sizeof(ds));
        ds.dwSize = sizeof(ds);
        EXPECT_EQ(E_FAIL, pDriver->GetForceFeedbackState(16, &ds));
        EXPECT_EQ(0u, pDriver->Release());
    });
}

// A device command followed at once by a start (stop-all) or a continue
// (pause), before the worker's next pass and with the same force as before:
// the command's motors-off report, then the force again, and it stays on.
// Each sequence several times, since the pass may or may not come between.
TEST_F(ComEndToEnd, ForceComesBackRightAfterADeviceCommand)
{
    const DWORD c_dwBackMs = 5000;  // hundreds of passes: generous
    const LONG c_lForce = 300;
    const BYTE bForce = MotorByte(c_lForce, c_dwMotorPercent);
    ASSERT_NE(0, bForce);
    const struct {
        const char* pszWhat;
        DWORD dwCommand;
        bool fStart;  // else DISFFC_CONTINUE
    } rgRows[] = {{"stop-all, then start", DISFFC_STOPALL, true}, {"pause, then continue", DISFFC_PAUSE, false}};
    const int c_cRounds = 5;

    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    WithDeviceOnSink(&sink, [&](IDirectInputEffectDriver* pDriver) {
        CQV_ConstantEffect effect(c_lForce);
        DWORD dwHandle = 0;
        EXPECT_EQ(S_OK, pDriver->DownloadEffect(0, c_dwConstant, &dwHandle, &effect.eff, DIEP_ALLPARAMS | DIEP_START));
        ASSERT_NE(0u, dwHandle);
        EXPECT_TRUE(WaitForReports(&sink,
                                   [&](const std::vector<QvReport>& v) { return !v.empty() && v.back().ab[3] == bForce; },
                                   c_dwLongMs));
        for (const auto& row : rgRows) {
            for (int iRound = 0; iRound < c_cRounds; ++iRound) {
                SCOPED_TRACE(std::string(row.pszWhat) + ", round " + std::to_string(iRound + 1));
                const size_t cBefore = sink.Count();
                EXPECT_EQ(S_OK, pDriver->SendForceFeedbackCommand(0, row.dwCommand));
                if (row.fStart)
                    EXPECT_EQ(S_OK, pDriver->StartEffect(0, dwHandle, 0, 1));
                else
                    EXPECT_EQ(S_OK, pDriver->SendForceFeedbackCommand(0, DISFFC_CONTINUE));
                // A motors-off report after cBefore, and the force after it.
                auto fnBack = [&](const std::vector<QvReport>& v) {
                    size_t iOff = v.size();
                    for (size_t i = cBefore; i < v.size(); ++i)
                        if (IsZero(v[i]))
                            iOff = i;
                    return iOff + 1 < v.size() && v.back().ab[3] == bForce;
                };
                EXPECT_TRUE(WaitForReports(&sink, fnBack, c_dwBackMs)) << "the force came back";
                EXPECT_TRUE(sink.WaitQuiet(200, c_dwLongMs));
                std::vector<QvReport> v = sink.Reports();
                ASSERT_FALSE(v.empty());
                EXPECT_EQ(bForce, v.back().ab[3]) << "the force stays on";
                EXPECT_EQ(static_cast<DWORD>(DIEGES_PLAYING), EffectStatus(pDriver, 0, dwHandle));
            }
        }
        EXPECT_EQ(0u, pDriver->Release());
    });
}

// An announcement that could never drive the pad fails and keeps no server:
// a path that does not fit, and (natively, where a call can be made to fail)
// a worker that does not start. The index then takes an announcement that works.
TEST_F(ComEndToEnd, AnnouncementThatCouldNeverDriveThePadFails)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    InApartment(COINIT_MULTITHREADED, [&] {
        IDirectInputEffectDriver* pDriver = CreateDriver();
        ASSERT_NE(static_cast<IDirectInputEffectDriver*>(NULL), pDriver);
        std::vector<WCHAR> vwszLong(300, static_cast<WCHAR>('p'));
        vwszLong.push_back(0);
        EXPECT_EQ(E_FAIL, Announce(pDriver, 0, vwszLong.data()));
        if (QvCanFailCalls()) {
            CQvCallFault fault("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY);
            EXPECT_EQ(E_FAIL, Announce(pDriver, 0, sink.WidePath()));
            EXPECT_TRUE(fault.Failed());
        }
        EXPECT_EQ(S_OK, Announce(pDriver, 0, sink.WidePath()));
        EXPECT_EQ(S_OK, pDriver->SetGain(0, 10000));
        CQV_ConstantEffect effect(8000);
        DWORD dwHandle = 0;
        EXPECT_EQ(S_OK, pDriver->DownloadEffect(0, c_dwConstant, &dwHandle, &effect.eff, DIEP_ALLPARAMS | DIEP_START));
        EXPECT_EQ(1u, dwHandle);
        EXPECT_TRUE(WaitForReports(&sink, [](const std::vector<QvReport>& v) { return !v.empty() && v.back().ab[3] != 0; },
                                   c_dwLongMs))
            << "the force reached the pad";
        EXPECT_EQ(0u, pDriver->Release());
    });
}

// The module is registered "Both", so CoFreeUnusedLibraries alone would leave
// it loaded for minutes after it became unused, in either apartment, as
// Windows and Wine do; a delay of 0 unloads it at once.
TEST_F(ComEndToEnd, FinalReleaseLetsTheModuleUnloadAndLoadAgain)
{
    const std::string strName = ModuleName();
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    for (DWORD dwCoInit : {COINIT_MULTITHREADED, COINIT_APARTMENTTHREADED}) {
        SCOPED_TRACE(dwCoInit == COINIT_MULTITHREADED ? "MTA" : "STA");
        InApartment(dwCoInit, [&] {
            EXPECT_EQ(static_cast<HMODULE>(NULL), GetModuleHandleA(strName.c_str())) << "loaded before";
            for (int iRound = 0; iRound < 2; ++iRound) {
                SCOPED_TRACE(iRound);
                IDirectInputEffectDriver* pDriver = CreateDriver();
                ASSERT_NE(static_cast<IDirectInputEffectDriver*>(NULL), pDriver);
                EXPECT_NE(static_cast<HMODULE>(NULL), GetModuleHandleA(strName.c_str()));
                const size_t cBefore = sink.Count();
                EXPECT_EQ(S_OK, Announce(pDriver, 3, sink.WidePath()));
                EXPECT_TRUE(sink.WaitForCount(cBefore + 1, c_dwLongMs));
                // In use: nothing is unloaded.
                CoFreeUnusedLibrariesEx(0, 0);
                EXPECT_NE(static_cast<HMODULE>(NULL), GetModuleHandleA(strName.c_str()));
                const size_t cLoaded = sink.Count();
                EXPECT_EQ(0u, pDriver->Release());
                EXPECT_TRUE(sink.WaitForCount(cLoaded + 1, c_dwLongMs)) << "the final Release's motors-off report";
                CoFreeUnusedLibrariesEx(0, 0);
                EXPECT_EQ(static_cast<HMODULE>(NULL), GetModuleHandleA(strName.c_str()));
            }
        });
    }
}

TEST_F(ComEndToEnd, LoadingCreatesTheLogFolders)
{
    InApartment(COINIT_MULTITHREADED, [&] {
        IDirectInputEffectDriver* pDriver = CreateDriver();
        ASSERT_NE(static_cast<IDirectInputEffectDriver*>(NULL), pDriver);
        for (const char* pszDir : {"c:\\FF", "c:\\FF\\Log", "c:\\FF\\Log\\Err"}) {
            DWORD dwAttr = GetFileAttributesA(pszDir);
            EXPECT_NE(INVALID_FILE_ATTRIBUTES, dwAttr) << pszDir;
            EXPECT_NE(0u, dwAttr & FILE_ATTRIBUTE_DIRECTORY) << pszDir;
        }
        EXPECT_EQ(0u, pDriver->Release());
    });
}
