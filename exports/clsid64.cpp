// Class identifier of rumblefx64, the server for 64-bit hosts.
#include "clsid.h"
#include "qv_module.h"

const CLSID CLSID_RumbleFx = QV_CLSID_RUMBLEFX64_INIT;
