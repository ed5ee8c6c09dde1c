// A worker-thread class whose lock tells which thread holds it, so that a
// test can see whether another thread has to wait behind that owner.
#pragma once

#include "qv_platform.h"

#include <atomic>

template <class TBase>
class CQvLockOwner : public TBase {
public:
    using TBase::TBase;

    void Lock() override
    {
        TBase::Lock();
        if (m_cDepth++ == 0)
            m_dwOwner.store(GetCurrentThreadId());
    }

    void Unlock() override
    {
        if (--m_cDepth == 0)
            m_dwOwner.store(0);
        TBase::Unlock();
    }

    // The thread that holds the lock, 0 when none does.
    DWORD LockOwner() const { return m_dwOwner.load(); }

private:
    std::atomic<DWORD> m_dwOwner{0};
    int m_cDepth = 0;  // changed only by the thread holding the lock
};
