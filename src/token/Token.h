// Token model: what the other folders include of src/token.
#pragma once

#include "token/CSPContainerName.h"
#include "token/DeviceIdentity.h"
#include "token/FormatInfo.h"
#include "token/IToken.h"
#include "token/ITokenMgr.h"
#include "token/LibraryAttach.h"
#include "token/PKCSObjectChangeEventShareMemory.h"
#include "token/SKFPublicKey.h"
#include "token/SlotInfoShareMemory.h"
#include "token/TokenCaches.h"
#include "token/TokenDevice.h"
#include "token/TokenFactory.h"
#include "token/TokenKeyFormat.h"
#include "token/objects/AttributeMap.h"
#include "token/objects/IObject.h"
#include "token/objects/QXPkcs11Vendor.h"
