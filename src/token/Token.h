// Token model: what the other folders include of src/token.
#pragma once

#include "token/ITokenMgr.h"
#include "token/PKCSObjectChangeEventShareMemory.h"
#include "token/SlotInfoShareMemory.h"
#include "token/TokenDevice.h"
