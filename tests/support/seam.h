// Sets one of the code's test seams (an atomic function pointer the shipped
// DLL never changes) for the guard's life, and gives it back its earlier
// value afterwards. The seam takes the new value in one step, so a worker
// that reads it meanwhile calls one function or the other, never a torn one.
#pragma once

#include <atomic>

template <class T>
struct QvSeamValue {
    typedef T type;
};

template <class T>
class CQvSeam {
public:
    CQvSeam(std::atomic<T>& seam, typename QvSeamValue<T>::type value) : m_seam(seam), m_prev(seam.exchange(value))
    {
    }
    ~CQvSeam() { m_seam.store(m_prev); }
    CQvSeam(const CQvSeam&) = delete;
    CQvSeam& operator=(const CQvSeam&) = delete;

private:
    std::atomic<T>& m_seam;
    const T m_prev;
};
