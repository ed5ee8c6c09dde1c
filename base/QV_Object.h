// Root of the base library's objects: a virtual destructor and a thread-safe
// reference count. Not a COM object: there is no QueryInterface.
#pragma once

#include "qv_platform.h"

class CQV_Object {
public:
    CQV_Object();
    virtual ~CQV_Object();
    // A copy would share what the original owns (a log's critical section, a
    // thread's handle) and free it twice: objects are never copied.
    CQV_Object(const CQV_Object&) = delete;
    CQV_Object& operator=(const CQV_Object&) = delete;

    // Interlocked increment; answers the count after it.
    virtual LONG AddRef();
    // Interlocked decrement; deletes the object when its own decrement gives
    // exactly 0 and answers the count after the decrement (so -1 on a new object,
    // which is not deleted then).
    virtual LONG Release();

protected:
    LONG volatile m_cRef;
};
