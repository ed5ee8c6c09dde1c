// The tests' one wait for a condition that another thread makes true.
#pragma once

#include "qv_platform.h"

#include <functional>

// Generous: a worker, a sink or a reaper only has to get its turn. A deadline
// catches a hang; it is never what a test expects.
const DWORD c_dwQvWaitMs = 20000;

// Polls fn every millisecond until it holds (true) or dwTimeoutMs have
// passed (false).
bool QvWaitFor(const std::function<bool()>& fn, DWORD dwTimeoutMs = c_dwQvWaitMs);

// Runs fn on a thread of its own and answers whether it returned within
// dwTimeoutMs. A call that hangs is left behind (its thread detached, what it
// uses leaked), so that the test can fail instead of hanging with it.
bool QvReturnsWithin(std::function<void()> fn, DWORD dwTimeoutMs = c_dwQvWaitMs);
