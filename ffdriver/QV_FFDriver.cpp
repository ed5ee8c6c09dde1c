// The effect driver: DirectInput's calls arrive here and go on to the server
// of the device index they name.
#include "QV_FF.h"
#include "QV_Alloc.h"

#include <mutex>

// Keeps at most one server per device index and passes effect-driver calls on to it. DeviceID
// fills a slot and starts its server; later calls check the index, find the server through
// DeviceServer and forward gain, commands and effects. A valid index whose slot is unused is no
// error for those forwarding calls: they answer S_OK and change no device. The used flag publishes
// the pointer stored beside it, while the global lock covers filling and emptying the table. The
// driver's last Release deletes the servers before the driver itself.
FFServer* g_pDevices[FF_MAX_DEVICES];
std::atomic<BYTE> g_bDeviceUsed[FF_MAX_DEVICES];
std::atomic<CQV_FFDriver*> g_pDriver{NULL};

namespace {

const DWORD FF_FIRMWARE_REVISION = 3;
const DWORD FF_HARDWARE_REVISION = 5;
const DWORD FF_DRIVER_VERSION = 0xF1F;
const DWORD FF_MAX_GAIN = 10000;

// std::recursive_mutex has a constant constructor on every platform we build
// for, so it is usable from the first call on, whatever the load order.
std::recursive_mutex& GlobalMutex()
{
    static std::recursive_mutex s_mutex;
    return s_mutex;
}

}  // namespace

// The mutex is recursive, so a thread that holds it may take it again, but each lock needs its own
// unlock.
void FFGlobalLock()
{
    GlobalMutex().lock();
}

void FFGlobalUnlock()
{
    GlobalMutex().unlock();
}

// The count starts at 1 for CreateInstance, which gives that reference back after its
// QueryInterface. With a supported interface the count runs 1, 2, 1; with another it runs 1, 0 and
// the new driver ends at once.
CQV_FFDriver::CQV_FFDriver() : m_cRef(1), m_log("c:\\FF\\Log")
{
}

CQV_FFDriver::~CQV_FFDriver()
{
}

// The caller must have checked dwID against FF_MAX_DEVICES, because the index is used here as it
// comes. The acquire load pairs with the release store in DeviceID: whoever sees the flag set also
// sees the pointer and the server fields written before it.
FFServer* CQV_FFDriver::DeviceServer(DWORD dwID)
{
    if (g_bDeviceUsed[dwID].load(std::memory_order_acquire) == 0)
        return NULL;
    return g_pDevices[dwID];
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDirectInputEffectDriver)) {
        AddRef();
        *ppv = static_cast<IDirectInputEffectDriver*>(this);
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CQV_FFDriver::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_cRef));
}

ULONG STDMETHODCALLTYPE CQV_FFDriver::Release()
{
    // Only the thread whose decrement yields 0 goes on to the teardown. The others return the
    // value they got and do not read m_cRef again, since the object may be gone by then.
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef != 0)
        return static_cast<ULONG>(cRef);

    // The end runs under the process-wide lock, so no CreateInstance hands
    // out this driver or creates the next one before the table is empty.
    FFGlobalLock();
    for (DWORD i = 0; i < FF_MAX_DEVICES; ++i) {
        if (g_bDeviceUsed[i].load(std::memory_order_acquire) == 0)
            continue;
        delete g_pDevices[i];
        g_pDevices[i] = NULL;
        g_bDeviceUsed[i].store(0, std::memory_order_release);
    }
    delete this;
    // g_pDriver is a global, so it can still be written after the delete. Clearing it before the
    // unlock matters: CreateInstance reads m_cRef through this pointer under the same lock and
    // must not find a deleted driver there.
    g_pDriver.store(NULL);
    FFGlobalUnlock();
    return 0;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::DeviceID(DWORD dwDIVer, DWORD dwExternalID, DWORD fBegin,
                                                 DWORD dwInternalID, LPVOID pvInitInfo)
{
    if (dwExternalID >= FF_MAX_DEVICES)
        return E_FAIL;
    if (fBegin == 0)
        return S_OK;

    // The slot's check and fill must not interleave with another announcement.
    FFGlobalLock();
    if (g_bDeviceUsed[dwExternalID].load(std::memory_order_acquire) != 0) {
        FFGlobalUnlock();
        return S_OK;
    }
    // The device path has no other source: without it no server is made.
    const DIHIDFFINITINFO* pInit = static_cast<const DIHIDFFINITINFO*>(pvInitInfo);
    if (pInit == NULL || pInit->pwszDeviceInterface == NULL) {
        FFGlobalUnlock();
        return E_INVALIDARG;
    }
    FFServer* pServer = QvNew<FFServer>(dwExternalID);
    if (pServer == NULL) {
        FFGlobalUnlock();
        return E_FAIL;
    }
    // A server that can never reach the pad is not kept: a path that does
    // not fit, or a worker that does not start. The slot stays free, so a
    // later announcement can succeed. An unfit path stays empty, so nothing
    // goes to a cut path, not even the deleted server's motors-off report.
    if (!pServer->SetDevicePath(pInit->pwszDeviceInterface)) {
        delete pServer;
        FFGlobalUnlock();
        return E_FAIL;
    }
    g_pDevices[dwExternalID] = pServer;
    pServer->m_bActive = 1;
    // Motors off before the worker exists, so no pass report can come before
    // it; the last strengths are still 0 from construction.
    pServer->WriteMotorReport(0, 0);
    if (!pServer->Start()) {
        g_pDevices[dwExternalID] = NULL;
        delete pServer;
        FFGlobalUnlock();
        return E_FAIL;
    }
    // Only a server whose worker runs is published to the other methods.
    g_bDeviceUsed[dwExternalID].store(1, std::memory_order_release);
    FFGlobalUnlock();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::GetVersions(LPDIDRIVERVERSIONS pvers)
{
    // The caller states its structure size first. A larger one is accepted, and dwSize then tells
    // how much was filled.
    if (pvers == NULL || pvers->dwSize < sizeof(DIDRIVERVERSIONS))
        return E_INVALIDARG;
    pvers->dwSize = sizeof(DIDRIVERVERSIONS);
    pvers->dwFirmwareRevision = FF_FIRMWARE_REVISION;
    pvers->dwHardwareRevision = FF_HARDWARE_REVISION;
    pvers->dwFFDriverVersion = FF_DRIVER_VERSION;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::Escape(DWORD dwID, DWORD dwEffect, LPDIEFFESCAPE pesc)
{
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::SetGain(DWORD dwID, DWORD dwGain)
{
    if (dwID >= FF_MAX_DEVICES)
        return E_FAIL;
    // Gains above the maximum are lowered, not refused: 12000 is stored as 10000, while 7500 stays
    // 7500.
    if (FFServer* pServer = DeviceServer(dwID))
        pServer->m_dwDeviceGain.store(dwGain > FF_MAX_GAIN ? FF_MAX_GAIN : dwGain);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::SendForceFeedbackCommand(DWORD dwID, DWORD dwCommand)
{
    if (dwID >= FF_MAX_DEVICES)
        return E_FAIL;
    FFServer* pServer = DeviceServer(dwID);
    if (pServer == NULL)
        return S_OK;
    switch (dwCommand) {
    case DISFFC_RESET:
        pServer->ResetEffects();
        break;
    case DISFFC_STOPALL:
        pServer->StopAllEffects();
        break;
    case DISFFC_PAUSE:
        pServer->PauseAllEffects();
        break;
    case DISFFC_CONTINUE:
        pServer->ResumeAllEffects();
        break;
    // Unknown commands are ignored and still answer S_OK.
    default:
        break;
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::GetForceFeedbackState(DWORD dwID, LPDIDEVICESTATE pds)
{
    if (dwID >= FF_MAX_DEVICES)
        return E_FAIL;
    if (pds == NULL || pds->dwSize < sizeof(DIDEVICESTATE))
        return E_INVALIDARG;
    if (FFServer* pServer = DeviceServer(dwID)) {
        switch (pServer->m_nFFState.load()) {
        case EFFECT_STOPPED:
            pds->dwState = DIGFFS_STOPPED;
            break;
        case EFFECT_PAUSED:
            pds->dwState = DIGFFS_PAUSED;
            break;
        // A state that is neither stopped nor paused is reported with no flag set.
        default:
            pds->dwState = 0;
            break;
        }
    }
    pds->dwLoad = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::DownloadEffect(DWORD dwID, DWORD dwEffectID, LPDWORD pdwEffect,
                                                       LPCDIEFFECT peff, DWORD dwFlags)
{
    if (dwID >= FF_MAX_DEVICES)
        return E_FAIL;
    FFServer* pServer = DeviceServer(dwID);
    if (pServer == NULL)
        return S_OK;
    if (pdwEffect == NULL || peff == NULL)
        return E_INVALIDARG;

    // A used slot's server is active and the arguments are checked, so the
    // store refuses a download only for want of memory: the effect was not
    // kept (new) or was left as it was (update), and nothing more is done.
    if (*pdwEffect == 0) {
        if (!pServer->AddEffect(dwEffectID, pdwEffect, peff, dwFlags))
            return DIERR_OUTOFMEMORY;
    } else if (!pServer->ModifyEffect(dwEffectID, *pdwEffect, peff, dwFlags)) {
        return DIERR_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    if ((dwFlags & DIEP_NORESTART) && pServer->GetEffectState(*pdwEffect) == EFFECT_PLAYING)
        hr = DIERR_EFFECTPLAYING;
    if (dwFlags & DIEP_START)
        pServer->PlayEffect(*pdwEffect);
    return hr;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::DestroyEffect(DWORD dwID, DWORD dwEffect)
{
    if (dwID >= FF_MAX_DEVICES)
        return E_FAIL;
    if (FFServer* pServer = DeviceServer(dwID))
        pServer->RemoveEffect(dwEffect);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::StartEffect(DWORD dwID, DWORD dwEffect, DWORD dwMode, DWORD dwCount)
{
    if (dwID >= FF_MAX_DEVICES)
        return E_FAIL;
    if (FFServer* pServer = DeviceServer(dwID))
        pServer->PlayEffect(dwEffect);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::StopEffect(DWORD dwID, DWORD dwEffect)
{
    if (dwID >= FF_MAX_DEVICES)
        return E_FAIL;
    if (FFServer* pServer = DeviceServer(dwID))
        pServer->HaltEffect(dwEffect);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CQV_FFDriver::GetEffectStatus(DWORD dwID, DWORD dwEffect, LPDWORD pdwStatus)
{
    // Cleared before the index check, so the caller reads 0 even when the call fails or the slot
    // has no server.
    if (pdwStatus != NULL)
        *pdwStatus = 0;
    if (dwID >= FF_MAX_DEVICES)
        return E_FAIL;
    FFServer* pServer = DeviceServer(dwID);
    // Everything except EFFECT_STOPPED counts as playing, not just EFFECT_PLAYING.
    if (pServer != NULL && pdwStatus != NULL && pServer->GetEffectState(dwEffect) != EFFECT_STOPPED)
        *pdwStatus = DIEGES_PLAYING;
    return S_OK;
}
