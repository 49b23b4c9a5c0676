// Platform services: what the other folders include of src/platform.
#pragma once

#include "platform/Broadcast.h"
#include "platform/ByteHelpers.h"
#include "platform/CallerCpuThread.h"
#include "platform/Certificate.h"
#include "platform/InProcessSharedPreference.h"
#include "platform/Log.h"
#include "platform/NamedObjects.h"
#include "platform/NSMutex.h"
#include "platform/Registry.h"
#include "platform/SecureMemory.h"
#include "platform/ServiceProcess.h"
#include "platform/StatusCode.h"
#include "platform/TickCount.h"
#include "platform/UILanguage.h"
#include "platform/Uuid.h"
#include "platform/WinError.h"
