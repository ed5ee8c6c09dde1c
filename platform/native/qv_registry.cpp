// The registry, held in memory by the process: three root keys, names
// compared without regard to ASCII case, one mutex for the whole tree.
#include "qv_faults.h"
#include "qv_native.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

namespace {

struct CQV_RegValue {
    DWORD dwType;
    std::vector<BYTE> rgbData;
};

class CQV_RegKey {
public:
    // Lower-cased names; the tree owns its keys, open handles share them.
    std::map<std::string, std::shared_ptr<CQV_RegKey>> m_mapSubkeys;
    std::map<std::string, CQV_RegValue> m_mapValues;
    CQV_RegKey* m_pParent = NULL;  // NULL for a root and for a deleted key
    std::string m_strName;         // lower-cased, as in the parent's map
    bool m_fDeleted = false;
};

// An open key. Its shared ownership keeps a deleted key alive until closed.
struct CQV_RegHandle {
    std::shared_ptr<CQV_RegKey> pKey;
    REGSAM samGranted;  // what it was opened for, the generic rights mapped
};

// The generic rights stand for the key rights they imply.
REGSAM MapAccess(REGSAM sam)
{
    if (sam & GENERIC_READ)
        sam |= KEY_READ;
    if (sam & GENERIC_WRITE)
        sam |= KEY_WRITE;
    if (sam & (GENERIC_ALL | MAXIMUM_ALLOWED))
        sam |= KEY_ALL_ACCESS;
    return sam;
}

struct CQV_Registry {
    std::mutex mtx;
    std::shared_ptr<CQV_RegKey> rgpRoots[3];
    std::unordered_set<CQV_RegHandle*> setHandles;
};

CQV_Registry& Registry()
{
    // Never freed: keys may be used from static destructors.
    static CQV_Registry* s_pRegistry = [] {
        CQV_Registry* p = new CQV_Registry();
        for (auto& pRoot : p->rgpRoots)
            pRoot = std::make_shared<CQV_RegKey>();
        return p;
    }();
    return *s_pRegistry;
}

std::string Folded(const char* psz)
{
    std::string str;
    for (; psz != NULL && *psz != '\0'; ++psz) {
        char ch = *psz;
        str += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    return str;
}

// Splits a subkey path at its backslashes; empty parts are passed over.
std::vector<std::string> SplitPath(LPCSTR pszSubKey)
{
    std::vector<std::string> rgParts;
    std::string strPart;
    for (const char* p = pszSubKey; p != NULL; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!strPart.empty())
                rgParts.push_back(Folded(strPart.c_str()));
            strPart.clear();
            if (*p == '\0')
                break;
        } else {
            strPart += *p;
        }
    }
    return rgParts;
}

// The key behind a handle and the rights it was opened with, with the
// registry lock held. The root keys are open for everything.
LSTATUS KeyFromHandle(CQV_Registry& reg, HKEY hKey, std::shared_ptr<CQV_RegKey>* ppKey, REGSAM* psam)
{
    ULONG_PTR uKey = reinterpret_cast<ULONG_PTR>(hKey);
    if (uKey >= 0x80000000u && uKey <= 0x80000002u) {
        *ppKey = reg.rgpRoots[uKey - 0x80000000u];
        *psam = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    CQV_RegHandle* pHandle = reinterpret_cast<CQV_RegHandle*>(hKey);
    if (reg.setHandles.count(pHandle) == 0)
        return ERROR_INVALID_HANDLE;
    if (pHandle->pKey->m_fDeleted)
        return ERROR_KEY_DELETED;
    *ppKey = pHandle->pKey;
    *psam = pHandle->samGranted;
    return ERROR_SUCCESS;
}

// One registry call: the lock held for its whole length, and the key behind
// the handle it was given (m_st says why there is none). A handle opened
// without every right in samNeeded answers ERROR_ACCESS_DENIED.
struct CQV_RegCall {
    CQV_Registry& m_reg;
    std::lock_guard<std::mutex> m_lock;
    std::shared_ptr<CQV_RegKey> m_pKey;
    REGSAM m_samGranted = 0;
    LSTATUS m_st;

    CQV_RegCall(HKEY hKey, REGSAM samNeeded) : m_reg(Registry()), m_lock(m_reg.mtx)
    {
        m_st = KeyFromHandle(m_reg, hKey, &m_pKey, &m_samGranted);
        if (m_st == ERROR_SUCCESS && (m_samGranted & samNeeded) != samNeeded)
            m_st = ERROR_ACCESS_DENIED;
    }
};

LSTATUS NewHandle(CQV_Registry& reg, const std::shared_ptr<CQV_RegKey>& pKey, REGSAM sam, PHKEY phk)
{
    CQV_RegHandle* pHandle = new (std::nothrow) CQV_RegHandle();
    if (pHandle == NULL)
        return ERROR_NOT_ENOUGH_MEMORY;
    pHandle->pKey = pKey;
    pHandle->samGranted = MapAccess(sam);
    reg.setHandles.insert(pHandle);
    *phk = reinterpret_cast<HKEY>(pHandle);
    return ERROR_SUCCESS;
}

// Moves *ppKey down pszSubKey through keys that exist, with the registry lock
// held; ERROR_FILE_NOT_FOUND when one of them is missing.
LSTATUS WalkExisting(std::shared_ptr<CQV_RegKey>* ppKey, LPCSTR pszSubKey)
{
    for (const std::string& strPart : SplitPath(pszSubKey)) {
        auto it = (*ppKey)->m_mapSubkeys.find(strPart);
        if (it == (*ppKey)->m_mapSubkeys.end())
            return ERROR_FILE_NOT_FOUND;
        *ppKey = it->second;
    }
    return ERROR_SUCCESS;
}

bool IsRoot(const std::shared_ptr<CQV_RegKey>& pKey)
{
    return pKey->m_pParent == NULL && !pKey->m_fDeleted;
}

// A failed open or create leaves the caller's handle NULL, as Windows does.
LSTATUS FailedCreate(DWORD dwFault, PHKEY phk)
{
    if (phk != NULL)
        *phk = NULL;
    return static_cast<LSTATUS>(dwFault);
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR pszSubKey, DWORD dwOptions, REGSAM sam, PHKEY phk)
{
    if (DWORD dwFault = QvCallFault(QVCALL_RegOpenKeyExA))
        return FailedCreate(dwFault, phk);
    if (phk == NULL)
        return ERROR_INVALID_PARAMETER;
    *phk = NULL;
    // Opening needs no right on the key it starts from.
    CQV_RegCall call(hKey, 0);
    if (call.m_st != ERROR_SUCCESS)
        return call.m_st;
    std::shared_ptr<CQV_RegKey> pKey = call.m_pKey;
    LSTATUS st = WalkExisting(&pKey, pszSubKey);
    if (st != ERROR_SUCCESS)
        return st;
    return NewHandle(call.m_reg, pKey, sam, phk);
}

namespace {

LSTATUS CreateKey(HKEY hKey, LPCSTR pszSubKey, REGSAM sam, PHKEY phk, LPDWORD pdwDisposition)
{
    if (phk == NULL)
        return ERROR_INVALID_PARAMETER;
    *phk = NULL;
    CQV_RegCall call(hKey, 0);
    if (call.m_st != ERROR_SUCCESS)
        return call.m_st;
    std::shared_ptr<CQV_RegKey> pKey = call.m_pKey;
    const std::vector<std::string> rgParts = SplitPath(pszSubKey);
    // A key made right under the handle's key needs the handle's right to
    // make subkeys; the keys below it are the caller's own.
    if (!rgParts.empty() && pKey->m_mapSubkeys.count(rgParts[0]) == 0 &&
        (call.m_samGranted & KEY_CREATE_SUB_KEY) == 0)
        return ERROR_ACCESS_DENIED;
    bool fCreated = false;
    for (const std::string& strPart : rgParts) {
        std::shared_ptr<CQV_RegKey>& pChild = pKey->m_mapSubkeys[strPart];
        if (!pChild) {
            pChild = std::make_shared<CQV_RegKey>();
            pChild->m_pParent = pKey.get();
            pChild->m_strName = strPart;
            fCreated = true;
        }
        pKey = pChild;
    }
    LSTATUS st = NewHandle(call.m_reg, pKey, sam, phk);
    if (st == ERROR_SUCCESS && pdwDisposition != NULL)
        *pdwDisposition = fCreated ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return st;
}

}  // namespace

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR pszSubKey, DWORD dwReserved, LPSTR pszClass,
                        DWORD dwOptions, REGSAM sam, LPSECURITY_ATTRIBUTES psa, PHKEY phk,
                        LPDWORD pdwDisposition)
{
    if (DWORD dwFault = QvCallFault(QVCALL_RegCreateKeyExA))
        return FailedCreate(dwFault, phk);
    return CreateKey(hKey, pszSubKey, sam, phk, pdwDisposition);
}

LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR pszSubKey, PHKEY phk)
{
    if (DWORD dwFault = QvCallFault(QVCALL_RegCreateKeyA))
        return FailedCreate(dwFault, phk);
    return CreateKey(hKey, pszSubKey, KEY_ALL_ACCESS, phk, NULL);
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR pszValue, LPDWORD pdwReserved, LPDWORD pdwType,
                         LPBYTE pbData, LPDWORD pcbData)
{
    if (DWORD dwFault = QvCallFault(QVCALL_RegQueryValueExA))
        return static_cast<LSTATUS>(dwFault);
    if (pdwReserved != NULL || (pbData != NULL && pcbData == NULL))
        return ERROR_INVALID_PARAMETER;
    CQV_RegCall call(hKey, KEY_QUERY_VALUE);
    if (call.m_st != ERROR_SUCCESS)
        return call.m_st;
    std::shared_ptr<CQV_RegKey> pKey = call.m_pKey;
    auto it = pKey->m_mapValues.find(Folded(pszValue));
    if (it == pKey->m_mapValues.end())
        return ERROR_FILE_NOT_FOUND;
    const CQV_RegValue& value = it->second;
    DWORD cbValue = static_cast<DWORD>(value.rgbData.size());
    if (pdwType != NULL)
        *pdwType = value.dwType;
    if (pbData == NULL) {
        if (pcbData != NULL)
            *pcbData = cbValue;
        return ERROR_SUCCESS;
    }
    if (*pcbData < cbValue) {
        *pcbData = cbValue;  // the size needed; the buffer is left alone
        return ERROR_MORE_DATA;
    }
    if (cbValue != 0)
        std::copy(value.rgbData.begin(), value.rgbData.end(), pbData);
    *pcbData = cbValue;
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR pszValue, DWORD dwReserved, DWORD dwType,
                       const BYTE* pbData, DWORD cbData)
{
    if (DWORD dwFault = QvCallFault(QVCALL_RegSetValueExA))
        return static_cast<LSTATUS>(dwFault);
    if (pbData == NULL && cbData != 0)
        return ERROR_NOACCESS;
    CQV_RegCall call(hKey, KEY_SET_VALUE);
    if (call.m_st != ERROR_SUCCESS)
        return call.m_st;
    std::shared_ptr<CQV_RegKey> pKey = call.m_pKey;
    CQV_RegValue& value = pKey->m_mapValues[Folded(pszValue)];
    value.dwType = dwType;
    value.rgbData.assign(pbData, pbData + cbData);
    return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR pszSubKey)
{
    if (DWORD dwFault = QvCallFault(QVCALL_RegDeleteKeyA))
        return static_cast<LSTATUS>(dwFault);
    if (pszSubKey == NULL)
        return ERROR_INVALID_PARAMETER;
    // As on Windows, the rights of the handle it starts from do not matter.
    CQV_RegCall call(hKey, 0);
    if (call.m_st != ERROR_SUCCESS)
        return call.m_st;
    std::shared_ptr<CQV_RegKey> pKey = call.m_pKey;
    LSTATUS st = WalkExisting(&pKey, pszSubKey);
    if (st != ERROR_SUCCESS)
        return st;
    // Only a leaf goes, and never a root.
    if (IsRoot(pKey) || !pKey->m_mapSubkeys.empty())
        return ERROR_ACCESS_DENIED;
    CQV_RegKey* pParent = pKey->m_pParent;
    pKey->m_fDeleted = true;
    pKey->m_pParent = NULL;
    pParent->m_mapSubkeys.erase(pKey->m_strName);  // open handles keep the key itself
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY hKey)
{
    ULONG_PTR uKey = reinterpret_cast<ULONG_PTR>(hKey);
    if (uKey >= 0x80000000u && uKey <= 0x80000002u)
        return ERROR_SUCCESS;  // the roots are never really open
    CQV_Registry& reg = Registry();
    CQV_RegHandle* pHandle = reinterpret_cast<CQV_RegHandle*>(hKey);
    std::lock_guard<std::mutex> lock(reg.mtx);
    if (reg.setHandles.erase(pHandle) == 0)
        return ERROR_INVALID_HANDLE;
    delete pHandle;
    return ERROR_SUCCESS;
}

// ---- Only the tests and tools call what follows. ----

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR pszValue)
{
    CQV_RegCall call(hKey, KEY_SET_VALUE);
    if (call.m_st != ERROR_SUCCESS)
        return call.m_st;
    std::shared_ptr<CQV_RegKey> pKey = call.m_pKey;
    return pKey->m_mapValues.erase(Folded(pszValue)) != 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}
