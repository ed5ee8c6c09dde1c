#include "deliverable.h"

std::string QvDeliverablePath(int nBits)
{
    char sz[MAX_PATH];
    DWORD cch = GetModuleFileNameA(NULL, sz, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH)
        return std::string();
    std::string str(sz, cch);
    size_t iSep = str.find_last_of("\\/");
    if (iSep == std::string::npos)
        return std::string();
    const char chSep = str[iSep];
    str.erase(iSep);  // .../tests
    iSep = str.find_last_of("\\/");
    if (iSep == std::string::npos)
        return std::string();
    str.erase(iSep + 1);  // .../
    return str + "exports" + chSep + "rumblefx" + std::to_string(nBits) + QV_MODULE_SUFFIX;
}
