// Routes the worker-thread framework's seam to a test's function for the
// scope's life.
#pragma once

#include "QV_SrvThread.h"
#include "seam.h"

#include <functional>

class CHookScope {
public:
    typedef std::function<void(CQV_SrvThread*, SRVHOOK_POINT)> FN_HOOK;

    explicit CHookScope(FN_HOOK fn) : m_fn(std::move(fn)), m_seam(g_pfnSrvThreadHook, Thunk) {}
    CHookScope(const CHookScope&) = delete;
    CHookScope& operator=(const CHookScope&) = delete;

private:
    // Holds the test's function while the scope lives; declared before the
    // seam, so the seam is given back before the function goes.
    struct CFunction {
        explicit CFunction(FN_HOOK fn) { Fn() = std::move(fn); }
        ~CFunction() { Fn() = nullptr; }
    };

    static FN_HOOK& Fn()
    {
        static FN_HOOK s_fn;
        return s_fn;
    }
    static void Thunk(CQV_SrvThread* pThread, SRVHOOK_POINT nPoint) { Fn()(pThread, nPoint); }

    CFunction m_fn;
    CQvSeam<PFN_QV_SRVTHREAD_HOOK> m_seam;
};
