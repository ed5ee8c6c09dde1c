// COM as the driver uses it: the well-known interface identifiers and the
// registry text of a GUID. Driver code.
#include "qv_native.h"

#include <stdio.h>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const GUID GUID_NULL = {0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
const IID IID_IDirectInputEffectDriver = {0x02538130, 0x898F, 0x11D0,
                                          {0x9A, 0xD0, 0x00, 0xA0, 0xC9, 0xA0, 0x6E, 0x35}};

int StringFromGUID2(REFGUID rguid, LPOLESTR psz, int cchMax)
{
    if (psz == NULL || cchMax < 39)
        return 0;
    char sz[40];
    snprintf(sz, sizeof(sz), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned>(rguid.Data1), rguid.Data2, rguid.Data3, rguid.Data4[0],
             rguid.Data4[1], rguid.Data4[2], rguid.Data4[3], rguid.Data4[4], rguid.Data4[5],
             rguid.Data4[6], rguid.Data4[7]);
    for (int i = 0; i < 39; ++i)
        psz[i] = static_cast<WCHAR>(sz[i]);
    return 39;
}
