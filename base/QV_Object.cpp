#include "QV_Object.h"

CQV_Object::CQV_Object() : m_cRef(0)
{
}

CQV_Object::~CQV_Object()
{
}

LONG CQV_Object::AddRef()
{
    return InterlockedIncrement(&m_cRef);
}

LONG CQV_Object::Release()
{
    // Decide from our own decrement only: a second read could see another
    // thread's change and delete twice or never.
    LONG cRef = InterlockedDecrement(&m_cRef);
    if (cRef == 0)
        delete this;
    return cRef;
}
