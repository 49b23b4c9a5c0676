// The level at which the library logs a failed step: what answers the caller's own request
// is no fault of the library or the key and is logged below the error level.
#pragma once

#include "platform/StatusCode.h"

// LOG_INF for a status that answers the caller's own request, LOG_ERR for any other. The
// status is an internal one or an SKF result.
int SKFFailureLogLevel(QXR status);
