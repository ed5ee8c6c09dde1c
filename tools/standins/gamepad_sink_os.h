// What each OS file of the gamepad sink supplies to the shared part.
#pragma once

#include "gamepad_sink.h"

// Creates the endpoint, writes its path into pszPath and starts the reader,
// which calls pSink->Record for each report. NULL when it cannot be made.
CQV_SinkEndpoint* QvSinkEndpointOpen(CQvGamepadSink* pSink, char* pszPath, size_t cchPath);
// Removes the endpoint so that its path no longer opens, stops the reader,
// joins it and frees the endpoint.
void QvSinkEndpointClose(CQV_SinkEndpoint* pEndpoint);
