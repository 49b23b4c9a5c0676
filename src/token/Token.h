// Token model: what the other folders include of src/token.
#pragma once

#include "token/ITokenMgr.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/IObject.h"
#include "token/objects/QXPkcs11Vendor.h"
