// Where the deliverables of this build lie: beside the test program in the
// build tree, .../tests/rumblefx_tests[.exe] gives .../exports/rumblefxNN<suffix>.
#pragma once

#include "qv_platform.h"

#include <string>

// The width of the deliverable this program can load: its own.
const int c_nQvDeliverableBits = sizeof(void*) == 8 ? 64 : 32;

// The full path of the deliverable of the given width; "" when the program's
// own path can't be had.
std::string QvDeliverablePath(int nBits = c_nQvDeliverableBits);
