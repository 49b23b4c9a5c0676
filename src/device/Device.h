// Token device access: what the other folders include of src/device. CDevice is here as
// the base of every transport, the virtual key's formatting device among them.
#pragma once

#include "device/CardDevice.h"
#include "device/CommandBuilder.h"
#include "device/DerItem.h"
#include "device/DeviceFilter.h"
#include "device/DeviceInterface.h"
#include "device/DeviceKeys.h"
#include "device/DeviceLayer.h"
#include "device/DeviceMutexName.h"
#include "device/DeviceRecords.h"
#include "device/EccBlob.h"
#include "device/EccBlobTypes.h"
#include "device/KnownKey.h"
#include "device/SecretBytes.h"
#include "device/WipedBuffer.h"
#include "device/cache/Cache.h"
#include "device/cache/CertificateFile.h"
#include "device/cache/FileInAppCache.h"
#include "device/monitor/DevChangeMonHelper.h"
#include "device/monitor/DeviceEventSource.h"
#include "device/transports/HidEnumeration.h"
