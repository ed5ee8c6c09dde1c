// Helpers that many of the driver's tests share: the driver obtained the way
// DirectInput obtains it, a look at the driver and the stores from inside,
// the clock seam; with them the user settings and the expected report bytes.
#pragma once

#include "QV_FF.h"
#include "ff_records.h"
#include "seam.h"
#include "user_settings.h"

// The process's driver the way DirectInput obtains it: class object, then
// CreateInstance, then the factory released. NULL when any step fails.
IDirectInputEffectDriver* CreateDriver();

// The driver's reference count; 0 while no driver exists.
LONG DriverRefs();

// A copy of the record with the handle; when none has it, a failure of the
// test and a record of zeros without a play state (nState -1).
EFFECT_RECORD Record(FFServer* pServer, DWORD dwHandle);

// Puts the effect code on the test's clock, at dwTick, for the life of the
// object and gives the clock back afterwards.
class CQV_TestClock {
public:
    explicit CQV_TestClock(DWORD dwTick);

    void Set(DWORD dwTick);

private:
    CQvSeam<PFN_FF_TICKCOUNT> m_seam;
};
