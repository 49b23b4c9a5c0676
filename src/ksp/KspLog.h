// Log lines of the provider shell; they name the shell as their source.
#pragma once

#include "platform/Log.h"

#define KSP_LOG(level, ...)                                                   \
    do {                                                                      \
        CLogChannel* kspLogChannel_ = CLogger::GetInstance()->GetChannel(""); \
        if (kspLogChannel_->BeginLine((level), __LINE__, "QXKSPShell"))       \
            kspLogChannel_->PrintLine(__VA_ARGS__);                           \
    } while (0)
