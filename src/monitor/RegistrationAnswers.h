// The level at which the monitor logs a failed step of a key's registration: a container or
// certificate that another program took off the key between its listing and its reading is
// no fault of the monitor or the key and is logged below the error level.
#pragma once

#include "platform/StatusCode.h"

// LOG_INF for a container or certificate the key no longer holds, LOG_ERR for any other.
int RegistrationFailureLogLevel(QXR status);
