// The symmetric, random and hash operations of the device are built with their own work; until then
// each answers QXR_NOT_IMPLEMENTED.
#include "device/CardDevice.h"

// Every method here ignores its arguments and returns QXR_NOT_IMPLEMENTED without reaching the
// card. ImportSessionKey leaves the new key id unwritten.
QXR CDevice::ImportSessionKey(std::uint16_t, STDALGID, const std::uint8_t*, std::uint32_t,
                              std::uint16_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::DestroySessionKey(std::uint16_t) { return QXR_NOT_IMPLEMENTED; }

// EncryptInit and DecryptInit check neither the mode nor the IV and send no start command.
QXR CDevice::EncryptInit(std::uint16_t, std::uint32_t, const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

// Encrypt and Decrypt write no length back, even with a null out, so a caller sizing its buffer
// gets only the status.
QXR CDevice::Encrypt(std::uint16_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                     std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

// The one-shot command here checks no IV or block length.
QXR CDevice::SymmEncryptDecrypt(std::uint16_t, bool, const std::uint8_t*, std::uint32_t,
                                const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::DecryptInit(std::uint16_t, std::uint32_t, const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::Decrypt(std::uint16_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                     std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

// Digest and the DigestInit, DigestUpdate and DigestFinal sequence keep no state, so any order of
// calls gives the same status.
QXR CDevice::Digest(STDALGID, const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::DigestInit(STDALGID) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::DigestUpdate(const std::uint8_t*, std::uint32_t) { return QXR_NOT_IMPLEMENTED; }

QXR CDevice::DigestFinal(const std::uint8_t*, std::uint32_t, std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

// The EPS key import and cipher write no key and no output.
QXR CDevice::EPSImportSymmKey(std::uint32_t, bool, const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::EPSEncryptAndDecrypt(bool, std::uint32_t, std::uint32_t, bool, const std::uint8_t*,
                                  std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                                  std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

// This SymmDataBlock leaves the block buffers and the block mode as they were.
QXR CDevice::SymmDataBlock(std::uint16_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                           std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}
