// The level at which a failed read of the key is logged: a file, container or certificate
// that another program deleted between its listing and its reading is a race its caller
// handles, logged below the error level; any other failure is an error.
#pragma once

#include "platform/StatusCode.h"

// LOG_INF for what the key no longer holds, LOG_ERR for any other failure.
int ReadFailureLogLevel(QXR status);
