// Token device access: what the other folders include of src/device.
#pragma once

#include "device/CardDevice.h"
#include "device/CommandBuilder.h"
#include "device/DeviceFilter.h"
#include "device/DeviceInterface.h"
#include "device/DeviceKeys.h"
#include "device/DeviceLayer.h"
#include "device/DeviceLock.h"
#include "device/DeviceRecords.h"
#include "device/EccBlob.h"
#include "device/cache/Cache.h"
#include "device/cache/FileInAppCache.h"
#include "device/monitor/DevChangeMonHelper.h"
