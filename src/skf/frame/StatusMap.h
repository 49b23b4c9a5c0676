// The one translation of internal status codes into SKF results.
#pragma once

#include "platform/StatusCode.h"
#include "skf/SKF.h"

// Card status words and library codes with an SKF meaning become that result; SKF results
// pass unchanged; every other status becomes SAR_UNKNOWNERR. Never fails.
ULONG ConvertUsrvToSAR(QXR usrv);
