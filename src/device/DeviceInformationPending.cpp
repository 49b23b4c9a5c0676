// The device information operations of the device are built with their own work; until then
// each answers QXR_NOT_IMPLEMENTED.
#include "device/CardDevice.h"

// The unnamed arguments are ignored and no out buffer is written, so the caller must not read
// text, records or counts after this answer.
QXR CDevice::GetATR(char*) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetDevInfo(DevInfoRecord*) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetAlgCapability(std::uint32_t*, std::uint32_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::SetInfoBlock(const std::uint8_t*, bool) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetInfoBlock(std::uint8_t*, bool) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::SetLabel(const char*) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetLabel(char*) { return QXR_NOT_IMPLEMENTED; }

// The mode is not stored, so nothing in the object changes.
QXR CDevice::SetSNReadMode(std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetSN(char*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetSNAndCustomerID(char*, std::uint16_t*) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetConfigByte(std::uint8_t*) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetTotalRoom(std::uint32_t*) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetAvailableRoom(std::uint32_t*) { return QXR_NOT_IMPLEMENTED; }
