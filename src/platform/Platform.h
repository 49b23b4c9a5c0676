// Platform services: what the other folders include of src/platform.
#pragma once

#include "platform/ByteHelpers.h"
#include "platform/InProcessSharedPreference.h"
#include "platform/NSMutex.h"
#include "platform/Registry.h"
#include "platform/SecureMemory.h"
#include "platform/StatusCode.h"
#include "platform/WinError.h"
