// Token model: what the other folders include of src/token.
#pragma once

#include "token/ITokenMgr.h"
