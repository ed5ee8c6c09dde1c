#include "qv_wait.h"

#include <atomic>
#include <memory>
#include <thread>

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

bool QvReturnsWithin(std::function<void()> fn, DWORD dwTimeoutMs)
{
    // Shared with the thread, which may outlive this call.
    struct RUN {
        std::function<void()> fn;
        std::atomic<bool> fDone{false};
    };
    std::shared_ptr<RUN> pRun = std::make_shared<RUN>();
    pRun->fn = std::move(fn);
    std::thread t([pRun] {
        pRun->fn();
        pRun->fDone.store(true);
    });
    if (!QvWaitFor([&] { return pRun->fDone.load(); }, dwTimeoutMs)) {
        t.detach();
        return false;
    }
    t.join();
    return true;
}
