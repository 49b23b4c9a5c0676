// The PIN and secure-messaging operations of the device are built with their own work; until then
// each answers QXR_NOT_IMPLEMENTED.
#include "device/CardDevice.h"

QXR CDevice::WriteProtectedKey(STDALGID, const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::ChangeDevAuthKey(const std::uint8_t*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::DevAuth(const std::uint8_t*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetPinTryCounter(std::uint32_t*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::VerifyPIN(const char*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::GetPINInfo(PINInfo*, bool) { return QXR_NOT_IMPLEMENTED; }

int CDevice::IsPINCached() { return 0; }

QXR CDevice::ChangePIN(const char*, const char*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::UnblockPIN(const char*, const char*) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::ClearSecureState() { return QXR_NOT_IMPLEMENTED; }
