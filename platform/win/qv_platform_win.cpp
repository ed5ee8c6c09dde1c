// The one helper of qv_platform.h on Windows; everything else is the system's.
#include "qv_platform.h"

const char* QvFindBackslash(const char* psz)
{
    // IsDBCSLeadByte follows the ANSI code page: a lead byte and its trail
    // byte are stepped over together.
    while (*psz != '\0') {
        if (IsDBCSLeadByte(static_cast<BYTE>(*psz))) {
            if (psz[1] == '\0')
                return NULL;
            psz += 2;
            continue;
        }
        if (*psz == '\\')
            return psz;
        ++psz;
    }
    return NULL;
}
