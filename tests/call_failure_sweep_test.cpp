// Every platform call that can fail in the field fails in turn. One scripted
// run loads the deliverable, registers it, makes the driver through COM,
// announces two devices on gamepad stand-ins, downloads, updates and starts
// effects, sends the four device commands, asks status and state, destroys
// an effect, releases the driver, unregisters and unloads the module, and
// writes a day log entry with an attachment. A clean run counts each
// function's calls; then one run per function and n fails that function's
// n-th call. Every run must end, leave no thread or handle behind and answer
// each call as the clean run did or with a failure the contract allows.
#include "qv_platform.h"
#include "clsid.h"
#include "QV_DayLog.h"
#include "call_faults.h"
#include "deliverable.h"
#include "di_host.h"
#include "gamepad_sink.h"
#include "qv_wait.h"
#include "test_platform.h"
#include "user_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

const CLSID c_clsid64 = QV_CLSID_RUMBLEFX64_INIT;
const CLSID c_clsid32 = QV_CLSID_RUMBLEFX32_INIT;
const DWORD c_dwConstant = 257;
const DWORD c_cDevices = 2;
// The first worker to run: the announcement's motors-off report and the
// five repeats that its passes send. The device gain stays 0, so no pass
// changes the strengths and no later worker repeats anything: the number
// of reports, and with it of every call the report writer makes, is the same
// from run to run.
const DWORD c_cFirstWorkerReports = 6;
// The clean run's reports: the first worker's six, device 1's announcement,
// pause, stop all, the reset's two and the release's two.
const size_t c_cCleanReports = 13;
// A run takes well under a second; a run still going after this has hung.
const DWORD c_dwRunBoundMs = 60000;
const DWORD c_dwSettleMs = 5000;  // threads that were ended need a moment to go

const char c_szLogFolder[] = "c:\\FF\\CallSweep";
const char c_szLogText[] = "sweep entry";
const BYTE c_rgbAttachment[] = {0x51, 0x56, 0x00, 0xFF, 0x10, 0x20, 0x30, 0x40,
                                0x0A, 0x0D, 0x09, 0x5C, 0x3C, 0x3E, 0x7E, 0x01};
// The entry that stood in the day's file before the run: a failed write
// must not touch it.
const char c_szEarlierEntry[] = "\n[2012/03/05 00:00:00   0]\n\tearlier entry";

void WINAPI FixedLogClock(LPSYSTEMTIME pst)
{
    // 5 March 2012, 03:07:09.045 UTC.
    SYSTEMTIME st = {};
    st.wYear = 2012;
    st.wMonth = 3;
    st.wDayOfWeek = 1;
    st.wDay = 5;
    st.wHour = 3;
    st.wMinute = 7;
    st.wSecond = 9;
    st.wMilliseconds = 45;
    *pst = st;
}

// Each function the driver calls that can fail on a working machine, with
// the error it fails with; CreateFileA twice, as a pad that is gone and a
// file that is refused.
struct QvSweptCall {
    const char* pszCall;
    DWORD dwError;
};

const QvSweptCall c_rgSwept[] = {
    {"CreateThread", ERROR_NOT_ENOUGH_MEMORY},
    {"ResumeThread", ERROR_NOT_ENOUGH_MEMORY},
    {"CreateFileA", ERROR_FILE_NOT_FOUND},
    {"CreateFileA", ERROR_ACCESS_DENIED},
    {"WriteFile", ERROR_DEVICE_NOT_CONNECTED},
    // A day's file of 4 GB or more: its end does not fit the low half.
    {"SetFilePointer", ERROR_INVALID_PARAMETER},
    {"CreateDirectoryA", ERROR_ACCESS_DENIED},
    {"RegCreateKeyExA", ERROR_ACCESS_DENIED},
    {"RegCreateKeyA", ERROR_ACCESS_DENIED},
    {"RegOpenKeyExA", ERROR_ACCESS_DENIED},
    {"RegQueryValueExA", ERROR_ACCESS_DENIED},
    {"RegSetValueExA", ERROR_ACCESS_DENIED},
    {"RegDeleteKeyA", ERROR_ACCESS_DENIED},
    {"WideCharToMultiByte", ERROR_INSUFFICIENT_BUFFER},
    {"GetModuleFileNameA", ERROR_NOT_ENOUGH_MEMORY},
    {"joyGetDevCapsA", JOYERR_UNPLUGGED},
};

std::string Hex(LONG l)
{
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%08lX", static_cast<unsigned long>(static_cast<ULONG>(l)));
    return sz;
}

// Text for a message: line ends, tabs and other control bytes as escapes.
std::string Printable(const std::string& str)
{
    std::string strOut;
    for (char ch : str) {
        const unsigned char uch = static_cast<unsigned char>(ch);
        if (ch == '\n')
            strOut += "\\n";
        else if (ch == '\t')
            strOut += "\\t";
        else if (uch < 0x20 || uch >= 0x7F)
            strOut += "\\x" + Hex(uch).substr(8);
        else
            strOut += ch;
    }
    return strOut;
}

// What one run saw: the answer of each step in order, and every rule broken.
struct QvRun {
    std::vector<std::pair<std::string, LONG>> vAnswers;
    std::vector<std::string> vBroken;

    void Answer(const std::string& strStep, LONG lAnswer) { vAnswers.emplace_back(strStep, lAnswer); }
    void Expect(bool fHolds, const std::string& strWhat)
    {
        if (!fHolds)
            vBroken.push_back(strWhat);
    }
};

// The failures each step's contract allows besides the clean run's answer.
bool IsAllowedFailure(const std::string& strStep, LONG lAnswer)
{
    if (strStep == "DllRegisterServer" || strStep == "DllUnregisterServer")
        return lAnswer == SELFREG_E_CLASS;
    if (strStep == "CoCreateInstance")
        return FAILED(lAnswer);
    if (strStep.compare(0, 8, "DeviceID") == 0)
        return lAnswer == E_FAIL;
    return false;
}

// Every answer of the run is the clean run's or a failure its step allows.
void CompareWithClean(const QvRun& clean, QvRun* pRun)
{
    std::map<std::string, LONG> mapClean(clean.vAnswers.begin(), clean.vAnswers.end());
    for (const auto& answer : pRun->vAnswers) {
        auto it = mapClean.find(answer.first);
        if (it == mapClean.end()) {
            pRun->vBroken.push_back(answer.first + ": a step the clean run did not make");
            continue;
        }
        if (answer.second != it->second && !IsAllowedFailure(answer.first, answer.second))
            pRun->vBroken.push_back(answer.first + " answered " + Hex(answer.second) + ", the clean run " +
                                    Hex(it->second));
    }
}

// What of the registration stands under HKEY_CLASSES_ROOT.
struct QvRegistration {
    bool fClass = false;
    bool fInProc = false;
    std::string strPath;  // the default value of InProcServer32
    bool fPathValue = false;
    std::string strModel;
    bool fModelValue = false;

    bool IsNone() const { return !fClass && !fInProc; }
    bool IsComplete(const std::string& strModule) const
    {
        return fClass && fInProc && fPathValue && strPath == strModule && fModelValue && strModel == "Both";
    }
    std::string Describe() const
    {
        if (IsNone())
            return "no registration";
        std::string str = fClass ? "the class key" : "no class key";
        if (!fInProc)
            return str + ", no InProcServer32";
        str += ", InProcServer32 with ";
        str += fPathValue ? "the path \"" + strPath + "\"" : "no path";
        str += fModelValue ? " and ThreadingModel \"" + strModel + "\"" : " and no ThreadingModel";
        return str;
    }
};

bool ReadText(HKEY hKey, const char* pszValue, std::string* pstr)
{
    char sz[MAX_PATH + 1] = {};
    DWORD cb = MAX_PATH;
    DWORD dwType = REG_NONE;
    if (RegQueryValueExA(hKey, pszValue, NULL, &dwType, reinterpret_cast<LPBYTE>(sz), &cb) != ERROR_SUCCESS ||
        dwType != REG_SZ)
        return false;
    *pstr = sz;
    return true;
}

// Files under "c:\" as the test reads and prepares them, beside the layer.
std::filesystem::path DrivePath(const std::string& strRelative)
{
    return std::filesystem::path(QvDriveRoot()) / strRelative;
}

std::string FileBytes(const std::filesystem::path& path, bool* pfExists)
{
    std::ifstream in(path, std::ios::binary);
    *pfExists = in.is_open();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The scripted run and what it is checked against; made once per sweep.
class CQvCallSweep {
public:
    CQvCallSweep()
        : m_level("SOFTWARE\\7E4A_B215", 80),
          m_percent("SOFTWARE\\5c8e_0d27", 75),
          m_pfnPrevClock(g_pfnDayLogClock)
    {
        g_pfnDayLogClock = FixedLogClock;
    }
    ~CQvCallSweep()
    {
        g_pfnDayLogClock = m_pfnPrevClock;
        RemoveRegistration();
        std::error_code ec;
        std::filesystem::remove_all(DrivePath("FF/CallSweep"), ec);
    }

    bool Prepare()
    {
        m_strModule = QvDeliverablePath();
        if (m_strModule.empty() || GetFileAttributesA(m_strModule.c_str()) == INVALID_FILE_ATTRIBUTES)
            return false;
        m_clsid = c_nQvDeliverableBits == 64 ? c_clsid64 : c_clsid32;
        WCHAR wsz[40];
        if (StringFromGUID2(m_clsid, wsz, 40) == 0)
            return false;
        m_strClassKey = "CLSID\\";
        for (int i = 0; wsz[i] != 0; ++i)
            m_strClassKey += static_cast<char>(wsz[i]);
        m_strInProcKey = m_strClassKey + "\\InProcServer32";
        for (CQvGamepadSink& sink : m_rgSink) {
            if (!sink.Open())
                return false;
        }
        return m_level.IsSet() && m_percent.IsSet();
    }

    // What a run starts from: nothing registered, no reports, the day's file
    // with one earlier entry and no attachment folder.
    void Reset()
    {
        RemoveRegistration();
        for (CQvGamepadSink& sink : m_rgSink)
            sink.Clear();
        std::error_code ec;
        std::filesystem::create_directories(DrivePath("FF/CallSweep"), ec);
        std::filesystem::remove_all(DrivePath("FF/CallSweep/20120305"), ec);
        std::ofstream out(DrivePath("FF/CallSweep/20120305.log"), std::ios::binary | std::ios::trunc);
        out << c_szEarlierEntry;
    }

    // The scripted run, on a thread of its own, under the failure armed.
    void Run(const CQvCallFault& fault, QvRun* pRun)
    {
        HMODULE hModule = LoadLibraryA(m_strModule.c_str());
        pRun->Expect(hModule != NULL, "the module did not load");
        if (hModule == NULL)
            return;
        PFN_SELFREG pfnRegister = Export(hModule, "DllRegisterServer");
        PFN_SELFREG pfnUnregister = Export(hModule, "DllUnregisterServer");
        pRun->Expect(pfnRegister != NULL && pfnUnregister != NULL, "the module lacks its registration exports");
        if (pfnRegister == NULL || pfnUnregister == NULL) {
            FreeLibrary(hModule);
            return;
        }

        HRESULT hr = pfnRegister();
        pRun->Answer("DllRegisterServer", hr);
        const QvRegistration reg = ReadRegistration();
        if (hr == S_OK)
            pRun->Expect(reg.IsComplete(m_strModule), "DllRegisterServer answered S_OK, yet the registry holds " +
                                                          reg.Describe());
        else
            pRun->Expect(reg.IsNone(), "DllRegisterServer failed (" + Hex(hr) + ") and left half a registration: " +
                                           reg.Describe());

        HRESULT hrInit = CoInitializeEx(NULL, COINIT_MULTITHREADED);
        pRun->Expect(SUCCEEDED(hrInit), "CoInitializeEx answered " + Hex(hrInit));
        void* pv = NULL;
        hr = CoCreateInstance(m_clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDirectInputEffectDriver, &pv);
        pRun->Answer("CoCreateInstance", hr);
        if (SUCCEEDED(hr)) {
            pRun->Expect(reg.IsComplete(m_strModule), "a driver was made for a class that is not registered");
            pRun->Expect(pv != NULL, "CoCreateInstance answered " + Hex(hr) + " without a driver");
            if (pv != NULL)
                DriveDevices(static_cast<IDirectInputEffectDriver*>(pv), pRun);
        } else {
            pRun->Expect(pv == NULL, "a failed CoCreateInstance gave out a pointer");
        }
        CoFreeUnusedLibrariesEx(0, 0);
        if (SUCCEEDED(hrInit))
            CoUninitialize();

        hr = pfnUnregister();
        pRun->Answer("DllUnregisterServer", hr);
        const QvRegistration after = ReadRegistration();
        if (hr == S_OK)
            pRun->Expect(!after.fInProc, "DllUnregisterServer answered S_OK, yet the registry holds " +
                                             after.Describe());
        FreeLibrary(hModule);
        pRun->Expect(GetModuleHandleA(m_strModule.c_str()) == NULL, "the module stays loaded after its last unload");

        WriteDayLog(fault, pRun);
    }

    // The reports the sinks received, and whether all are motors off.
    size_t ReportCount()
    {
        size_t c = 0;
        for (CQvGamepadSink& sink : m_rgSink)
            c += sink.Count();
        return c;
    }
    bool AllMotorsOff()
    {
        for (CQvGamepadSink& sink : m_rgSink) {
            for (const QvReport& rep : sink.Reports()) {
                if (rep.cb != CQvGamepadSink::c_cbReport || rep.ab[0] != 0 || rep.ab[1] != 0 || rep.ab[2] != 0 ||
                    rep.ab[3] != 0 || rep.ab[4] != 0)
                    return false;
            }
        }
        return true;
    }

private:
    typedef HRESULT(WINAPI* PFN_SELFREG)();

    static PFN_SELFREG Export(HMODULE hModule, const char* pszName)
    {
        return reinterpret_cast<PFN_SELFREG>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, pszName)));
    }

    void RemoveRegistration()
    {
        CQvUncountedCalls uncounted;
        RegDeleteKeyA(HKEY_CLASSES_ROOT, m_strInProcKey.c_str());
        RegDeleteKeyA(HKEY_CLASSES_ROOT, m_strClassKey.c_str());
    }

    QvRegistration ReadRegistration()
    {
        CQvUncountedCalls uncounted;
        QvRegistration reg;
        HKEY hKey = NULL;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, m_strClassKey.c_str(), 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
            reg.fClass = true;
            RegCloseKey(hKey);
        }
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, m_strInProcKey.c_str(), 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
            reg.fInProc = true;
            reg.fPathValue = ReadText(hKey, NULL, &reg.strPath);
            reg.fModelValue = ReadText(hKey, "ThreadingModel", &reg.strModel);
            RegCloseKey(hKey);
        }
        return reg;
    }

    static void ExpectStatus(IDirectInputEffectDriver* pDriver, DWORD dwHandle, DWORD dwWanted,
                             const std::string& strWhen, QvRun* pRun)
    {
        DWORD dwStatus = 0xDEAD;
        HRESULT hr = pDriver->GetEffectStatus(0, dwHandle, &dwStatus);
        pRun->Answer("GetEffectStatus " + strWhen, hr);
        pRun->Expect(dwStatus == dwWanted, "the status " + strWhen + " is " + Hex(static_cast<LONG>(dwStatus)) +
                                               ", not " + Hex(static_cast<LONG>(dwWanted)));
    }

    static void Command(IDirectInputEffectDriver* pDriver, DWORD dwCommand, const char* pszName, QvRun* pRun)
    {
        pRun->Answer(pszName, pDriver->SendForceFeedbackCommand(0, dwCommand));
    }

    // Two devices announced, the effects on device 0, then the final release.
    // An index whose announcement failed has no device: its methods answer
    // S_OK and keep nothing, so no handle may come back.
    void DriveDevices(IDirectInputEffectDriver* pDriver, QvRun* pRun)
    {
        bool rgfLive[c_cDevices] = {};
        bool fWorkerRan = false;
        for (DWORD i = 0; i < c_cDevices; ++i) {
            const std::string strStep = "DeviceID " + std::to_string(i);
            const DWORD cBefore = QvCallCount("CreateFileA");
            HRESULT hr = Announce(pDriver, i, m_rgSink[i].WidePath());
            pRun->Answer(strStep, hr);
            rgfLive[i] = hr == S_OK;
            // Every report opens the device, whether or not anything can be
            // written: the opens count the reports, failed ones too.
            if (rgfLive[i] && !fWorkerRan) {
                fWorkerRan = true;
                pRun->Expect(QvWaitFor([&] { return QvCallCount("CreateFileA") - cBefore >= c_cFirstWorkerReports; }),
                             strStep + ": the worker's motors-off repeats never came");
            }
        }

        const bool fLive = rgfLive[0];
        const DWORD dwPlaying = fLive ? DIEGES_PLAYING : 0;
        CQV_ConstantEffect eff(6000);
        DWORD dwFirst = 0;
        pRun->Answer("DownloadEffect with start",
                     pDriver->DownloadEffect(0, c_dwConstant, &dwFirst, &eff.eff, DIEP_ALLPARAMS | DIEP_START));
        pRun->Expect(dwFirst == (fLive ? 1u : 0u), "the first download's handle is " + std::to_string(dwFirst));
        ExpectStatus(pDriver, dwFirst, dwPlaying, "after the download with start", pRun);

        DWORD dwSecond = 0;
        pRun->Answer("DownloadEffect", pDriver->DownloadEffect(0, c_dwConstant, &dwSecond, &eff.eff, DIEP_ALLPARAMS));
        pRun->Expect(dwSecond == (fLive ? 2u : 0u), "the second download's handle is " + std::to_string(dwSecond));
        ExpectStatus(pDriver, dwSecond, 0, "after the download", pRun);

        eff.Constant(9000);
        DWORD dwUpdated = dwFirst;
        pRun->Answer("DownloadEffect update",
                     pDriver->DownloadEffect(0, c_dwConstant, &dwUpdated, &eff.eff, DIEP_TYPESPECIFICPARAMS));
        pRun->Expect(dwUpdated == dwFirst, "the update changed the handle to " + std::to_string(dwUpdated));
        ExpectStatus(pDriver, dwFirst, dwPlaying, "after the update", pRun);

        pRun->Answer("StartEffect", pDriver->StartEffect(0, dwSecond, 0, 1));
        ExpectStatus(pDriver, dwSecond, dwPlaying, "after the start", pRun);

        DIDEVICESTATE ds = {};
        ds.dwSize = sizeof(ds);
        ds.dwLoad = 0xDEAD;
        pRun->Answer("GetForceFeedbackState", pDriver->GetForceFeedbackState(0, &ds));
        pRun->Expect(ds.dwLoad == 0, "the device state's load is " + std::to_string(ds.dwLoad));

        pRun->Answer("DestroyEffect", pDriver->DestroyEffect(0, dwSecond));
        ExpectStatus(pDriver, dwSecond, 0, "after the destroy", pRun);

        Command(pDriver, DISFFC_PAUSE, "pause", pRun);
        ExpectStatus(pDriver, dwFirst, dwPlaying, "after the pause", pRun);
        Command(pDriver, DISFFC_CONTINUE, "continue", pRun);
        ExpectStatus(pDriver, dwFirst, dwPlaying, "after the continue", pRun);
        Command(pDriver, DISFFC_STOPALL, "stop all", pRun);
        ExpectStatus(pDriver, dwFirst, 0, "after the stop all", pRun);
        pRun->Answer("StartEffect again", pDriver->StartEffect(0, dwFirst, 0, 1));
        ExpectStatus(pDriver, dwFirst, dwPlaying, "after the second start", pRun);
        Command(pDriver, DISFFC_RESET, "reset", pRun);
        ExpectStatus(pDriver, dwFirst, 0, "after the reset", pRun);

        pRun->Answer("Release", static_cast<LONG>(pDriver->Release()));
    }

    // One entry with its attachment. The earlier entry stays as it was; the
    // new one is whole, or (when a call failed) dropped or cut short by
    // writes that failed, the attachment then whole, empty or not made.
    void WriteDayLog(const CQvCallFault& fault, QvRun* pRun)
    {
        {
            CQV_DayLog log(c_szLogFolder);
            log.Write(c_szLogText, c_rgbAttachment, sizeof(c_rgbAttachment));
        }
        CQvUncountedCalls uncounted;
        const bool fFailed = fault.Failed();
        bool fLogExists = false;
        bool fAttExists = false;
        const std::string strLog = FileBytes(DrivePath("FF/CallSweep/20120305.log"), &fLogExists);
        const std::string strAtt = FileBytes(DrivePath("FF/CallSweep/20120305/030709045.dat"), &fAttExists);
        const std::string strEarlier = c_szEarlierEntry;
        const std::string strAttBytes(reinterpret_cast<const char*>(c_rgbAttachment), sizeof(c_rgbAttachment));
        if (!fLogExists || strLog.compare(0, strEarlier.size(), strEarlier) != 0) {
            pRun->vBroken.push_back("the day log's earlier entry was lost: the file holds \"" + Printable(strLog) + "\"");
            return;
        }
        const std::string rgstrPieces[] = {
            "\n[2012/03/05 03:07:09  45]\n\t",
            c_szLogText,
            "<c:\\FF\\CallSweep\\20120305\\030709045.dat>",
        };
        const std::string strNew = strLog.substr(strEarlier.size());
        if (!fFailed) {
            pRun->Expect(strNew == rgstrPieces[0] + rgstrPieces[1] + rgstrPieces[2],
                         "the day log's entry is \"" + Printable(strNew) + "\"");
            pRun->Expect(fAttExists && strAtt == strAttBytes, "the attachment is not the bytes given");
            return;
        }
        // Which pieces made it, in order; a reference only to a file made.
        bool fKnown = false;
        for (unsigned uMask = 0; uMask < 8 && !fKnown; ++uMask) {
            std::string str;
            for (unsigned i = 0; i < 3; ++i) {
                if (uMask & (1u << i))
                    str += rgstrPieces[i];
            }
            fKnown = str == strNew && ((uMask & 4u) == 0 || fAttExists);
        }
        pRun->Expect(fKnown, "the day log's entry is \"" + Printable(strNew) + "\"");
        pRun->Expect(!fAttExists || strAtt == strAttBytes || strAtt.empty(),
                     "the attachment holds " + std::to_string(strAtt.size()) + " other bytes");
    }

    CQvUserSetting m_level;
    CQvUserSetting m_percent;
    PFN_QV_DAYLOG_CLOCK m_pfnPrevClock;
    std::string m_strModule;
    std::string m_strClassKey;
    std::string m_strInProcKey;
    CLSID m_clsid = {};
    CQvGamepadSink m_rgSink[c_cDevices];
};

}  // namespace

TEST(CallFailureSweep, EveryCallFailsInTurn)
{
    if (!QvCanFailCalls())
        GTEST_SKIP() << "needs the native layer's failing calls";
    // Only the scripted run's thread and the workers it starts count: the
    // test's own preparation and looks change no count.
    CQvUncountedCalls uncounted;
    CQvCallSweep sweep;
    ASSERT_TRUE(sweep.Prepare());
    const DWORD cThreads = QvProcessThreadCount();
    const DWORD cHandles = QvProcessHandleCount();

    // One run under the armed failure; with pmapCalls the calls it made of
    // each function, counted before the arming ends.
    std::map<std::string, DWORD> mapCalls;
    auto RunOnce = [&](const char* pszCall, DWORD nCall, DWORD dwError, QvRun* pRun, bool fCount) {
        sweep.Reset();
        {
            CQvCallFault fault(pszCall, nCall, dwError);
            if (!QvReturnsWithin([&] { sweep.Run(fault, pRun); }, c_dwRunBoundMs)) {
                // The run's thread still uses this frame: nothing can go on.
                std::fprintf(stderr, "call failures: %s n=%lu did not end within %lu s\n", pszCall,
                             static_cast<unsigned long>(nCall), static_cast<unsigned long>(c_dwRunBoundMs / 1000));
                std::fflush(stderr);
                std::abort();
            }
            for (auto& calls : mapCalls) {
                if (fCount)
                    calls.second = QvCallCount(calls.first.c_str());
            }
        }
        // A report is written whole or not at all, and none is other than motors off.
        pRun->Expect(sweep.AllMotorsOff(), "a report other than a whole motors-off one");
        pRun->Expect(QvWaitFor([&] { return QvProcessThreadCount() == cThreads; }, c_dwSettleMs),
                     std::to_string(QvProcessThreadCount()) + " threads, " + std::to_string(cThreads) + " before");
        pRun->Expect(QvWaitFor([&] { return QvProcessHandleCount() == cHandles; }, c_dwSettleMs),
                     std::to_string(QvProcessHandleCount()) + " handles, " + std::to_string(cHandles) + " before");
    };

    // The clean run: what every call answers, how often each function is
    // called, and every report at the pads.
    for (const QvSweptCall& swept : c_rgSwept)
        mapCalls[swept.pszCall] = 0;
    QvRun clean;
    RunOnce(c_rgSwept[0].pszCall, 0, 0, &clean, true);
    for (const std::string& str : clean.vBroken)
        ADD_FAILURE() << "clean run: " << str;
    ASSERT_TRUE(clean.vBroken.empty());
    EXPECT_TRUE(QvWaitFor([&] { return sweep.ReportCount() >= c_cCleanReports; }));
    EXPECT_EQ(c_cCleanReports, sweep.ReportCount());
    for (const auto& calls : mapCalls)
        EXPECT_NE(0u, calls.second) << calls.first << " is never called: the run does not reach it";

    int cRuns = 0;
    int cFaults = 0;
    for (const QvSweptCall& swept : c_rgSwept) {
        const DWORD cCalls = mapCalls[swept.pszCall];
        for (DWORD n = 1; n <= cCalls; ++n) {
            QvRun run;
            RunOnce(swept.pszCall, n, swept.dwError, &run, false);
            CompareWithClean(clean, &run);
            ++cRuns;
            if (run.vBroken.empty())
                continue;
            ++cFaults;
            for (const std::string& str : run.vBroken)
                ADD_FAILURE() << swept.pszCall << " n=" << n << " (error " << swept.dwError << "): " << str;
        }
    }
    char szLine[128];
    std::snprintf(szLine, sizeof(szLine), "call failures: %d runs over %d functions, %d faults", cRuns,
                  static_cast<int>(mapCalls.size()), cFaults);
    std::printf("%s\n", szLine);
    std::fflush(stdout);
    // The line also stands in the build tree, where the test command shows it.
    std::ofstream(std::string(QV_BUILD_DIR) + "/call-failures.txt") << szLine << "\n";
}
