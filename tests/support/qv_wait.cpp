#include "qv_wait.h"

bool QvWaitFor(const std::function<bool()>& fn, DWORD dwTimeoutMs)
{
    const DWORD dwStart = GetTickCount();
    while (!fn()) {
        if (GetTickCount() - dwStart >= dwTimeoutMs)
            return false;
        Sleep(1);
    }
    return true;
}
