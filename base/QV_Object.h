// Root of the base library's objects: a virtual destructor and a thread-safe
// reference count. Not a COM object: there is no QueryInterface.
#pragma once

#include "qv_platform.h"

class CQV_Object {
public:
    CQV_Object();
    virtual ~CQV_Object();

    // Interlocked increment; answers the count after it.
    virtual LONG AddRef();
    // Interlocked decrement; deletes the object when its own decrement gives
    // exactly 0 and answers the count after the decrement (so -1 on a new object,
    // which is not deleted then).
    virtual LONG Release();

protected:
    LONG volatile m_cRef;
};
