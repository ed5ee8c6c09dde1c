// Routes the worker-thread framework's seam to a test's function for the
// scope's life.
#pragma once

#include "QV_SrvThread.h"

#include <functional>

class CHookScope {
public:
    explicit CHookScope(std::function<void(CQV_SrvThread*, SRVHOOK_POINT)> fn)
    {
        Fn() = std::move(fn);
        g_pfnSrvThreadHook.store(Thunk);
    }
    ~CHookScope()
    {
        g_pfnSrvThreadHook.store(NULL);
        Fn() = nullptr;
    }
    CHookScope(const CHookScope&) = delete;
    CHookScope& operator=(const CHookScope&) = delete;

private:
    static std::function<void(CQV_SrvThread*, SRVHOOK_POINT)>& Fn()
    {
        static std::function<void(CQV_SrvThread*, SRVHOOK_POINT)> s_fn;
        return s_fn;
    }
    static void Thunk(CQV_SrvThread* pThread, SRVHOOK_POINT nPoint) { Fn()(pThread, nPoint); }
};
