// The per-device server: construction, destruction and OnStop, which nothing calls.
#include "QV_FF.h"
#include "FFQueue.h"
#include "qv_module.h"

#include <cstring>

namespace {
DWORD DefaultTickCount()
{
    return GetTickCount();
}
}  // namespace

std::atomic<PFN_FF_TICKCOUNT> g_pfnFFTickCount{DefaultTickCount};

FFServer::FFServer(UINT32 uJoyID)
    : CQV_SrvClient(0, 0, g_log, g_errlog),
      m_uJoyID(uJoyID),
      m_dwProductId(0),
      m_bActive(0),
      m_lLastLeft(0),
      m_lLastRight(0),
      m_dwDeviceGain(0),
      m_nFFState(EFFECT_STOPPED),
      m_dwStrengthLevel(0)
{
    QueueInit(&m_effectQueue);
    m_szDevicePath[0] = '\0';

    // Nothing reads the product identifier; a failed query leaves it 0.
    JOYCAPSA caps;
    std::memset(&caps, 0, sizeof(caps));
    if (joyGetDevCapsA(m_uJoyID, &caps, sizeof(caps)) == MMSYSERR_NOERROR)
        m_dwProductId = caps.wPid;

    // The level's data bytes land in the field as they are, whatever the
    // value's type. A value longer than the field fails the query and leaves
    // whatever the platform put there undefined, so the level is 0 then.
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, FF_STRENGTH_LEVEL_KEY, 0, KEY_ALL_ACCESS, &hKey) == ERROR_SUCCESS) {
        DWORD dwLevel = 0;
        DWORD cbLevel = sizeof(dwLevel);
        if (RegQueryValueExA(hKey, FF_SETTING_VALUE, NULL, NULL, reinterpret_cast<LPBYTE>(&dwLevel),
                             &cbLevel) == ERROR_SUCCESS)
            m_dwStrengthLevel = dwLevel;
        RegCloseKey(hKey);
    }
}

FFServer::~FFServer()
{
    // The pass uses the records: the worker must be gone before they are freed.
    WaitUntilStopped();
    FreeAllRecords();
    // No pass runs any more, so no pass report can follow this one.
    WriteMotorReport(0, 0);
}

void FFServer::FreeAllRecords()
{
    Lock();
    // Pop first, test after: a NULL pop on an empty queue changes nothing.
    do {
        EFFECT_NODE* pNode = FFPopNode(&m_effectQueue);
        if (pNode != NULL)
            FFFreeNode(pNode);
    } while (m_effectQueue.cNodes != 0);
    Unlock();
}

bool FFServer::OnStop()
{
    Lock();
    SwitchMotorsOff();
    Unlock();
    return true;
}

void FFServer::SwitchMotorsOff()
{
    // The pass compares its sums with the last strengths: they go to 0 with
    // this report, so the next pass with any force sends it, and the lock
    // keeps that pass's report from coming before this one.
    const bool fChange = m_lLastLeft != 0 || m_lLastRight != 0;
    m_lLastLeft = 0;
    m_lLastRight = 0;
    WriteMotorReport(0, 0);
    // A report that changes the strengths allows five more repeats, as when
    // the pass sends it.
    if (fChange)
        g_nZeroReports.store(0);
}
