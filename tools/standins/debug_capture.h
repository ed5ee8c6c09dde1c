// Collects what the process sends to the debugger output (OutputDebugStringA)
// while the object lives, so that a test can look for a diagnostic text.
//
// Windows: a vectored exception handler sees the debug-print exception that
// OutputDebugStringA raises, on every thread. Natively the layer writes
// debugger output to stderr, so the process's stderr is redirected into a
// temporary file meanwhile; the text is echoed to the real stderr at the end.
// One capture at a time per process.
#pragma once

#include "qv_platform.h"

#include <string>

struct CQV_DebugCaptureState;

class CQvDebugCapture {
public:
    CQvDebugCapture();
    ~CQvDebugCapture();
    CQvDebugCapture(const CQvDebugCapture&) = delete;
    CQvDebugCapture& operator=(const CQvDebugCapture&) = delete;

    // False when the capture could not be set up (Text then stays empty).
    bool IsCapturing() const;
    // Everything captured so far, in order.
    std::string Text();

private:
    CQV_DebugCaptureState* m_pState;
};
