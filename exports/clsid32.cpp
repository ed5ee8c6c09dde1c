// Class identifier of rumblefx32, the server for 32-bit hosts.
#include "clsid.h"
#include "qv_module.h"

const CLSID CLSID_RumbleFx = QV_CLSID_RUMBLEFX32_INIT;
