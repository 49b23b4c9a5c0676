// The asymmetric operations of the device are built with their own work; until then
// each answers QXR_NOT_IMPLEMENTED.
#include "device/CardDevice.h"

// The parameters are unnamed, so nothing is read or checked: null pointers, zero lengths and
// unknown algorithm identifiers all give QXR_NOT_IMPLEMENTED, never QXR_INVALID_PARAM.
QXR CDevice::GenAsymKeyPair(STDALGID, std::uint16_t, std::uint16_t, std::uint8_t**,
                            std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

// The length pointer is not written, so a caller that sizes its buffer by a first call without
// output gets no length back and has only the status to go by.
QXR CDevice::ExportPublicKey(std::uint16_t, std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::AsymKeyOperation(bool, STDALGID, std::uint16_t, const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::RSASignData(std::uint16_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                         std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

// No command reaches the card, so nothing on it changes.
QXR CDevice::VerifySign(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                        const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::VerifyByKeyFile(std::uint16_t, const std::uint8_t*, std::uint32_t, const std::uint8_t*,
                             std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::RSAVerify(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                       std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::PublicKeyEncrypt(std::uint16_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                              std::uint32_t*, bool) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::AsymDecrypt(std::uint16_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                         std::uint32_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

// None of the output pointers is written; the caller's buffers and lengths keep the values they
// were passed with.
QXR CDevice::ExtPubKeyEncrypt(STDALGID, const std::uint8_t*, std::uint8_t*, std::uint32_t*,
                              std::uint32_t*, std::uint16_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::GenerateAgreementDataWithECC(std::uint8_t*, std::uint32_t, std::uint8_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::GenerateAgreementDataAndKeyWithECC(std::uint8_t*, std::uint32_t*, std::uint32_t,
                                                std::uint16_t, std::uint16_t, const std::uint8_t*,
                                                const std::uint8_t*, std::uint8_t*,
                                                const std::uint8_t*, std::uint32_t,
                                                const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::GenerateKeyWithECC(std::uint8_t*, std::uint32_t*, std::uint32_t, std::uint16_t,
                                std::uint16_t, const std::uint8_t*, std::uint32_t,
                                const std::uint8_t*, const std::uint8_t*, const std::uint8_t*,
                                std::uint32_t, const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

// The blob pointers are never dereferenced, so a null blob gives the same status as a valid one.
QXR CDevice::ExtECCEncrypt(const ECCPUBLICKEYBLOB*, const std::uint8_t*, std::uint32_t,
                           std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::ExtRSAPubKeyOperation(const std::uint8_t*, std::uint32_t, const std::uint8_t*,
                                   std::uint32_t, std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::ExtRSAPriKeyOperation(const std::uint8_t*, std::uint32_t, const std::uint8_t*,
                                   std::uint32_t, std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

// The cipher blob is not read, and the output and its length stay as passed.
QXR CDevice::EccDecrypt(std::uint16_t, const ECCCIPHERBLOB*, std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::EccSignData(std::uint16_t, const std::uint8_t*, std::uint32_t, std::uint8_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::ExtEccSign(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                        std::uint8_t*) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CDevice::ExtECCDecrypt(const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                           const std::uint8_t*, std::uint32_t, const std::uint8_t*, std::uint32_t,
                           std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

// No key is generated, and neither the output nor its length is written.
QXR CDevice::GenExtRSAKey(std::uint32_t, std::uint8_t*, std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}

// Like the other operations here, this answers at once without touching the device or any
// argument.
QXR CDevice::PrivateKeyOperation(std::uint16_t, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                                 std::uint32_t*) {
    return QXR_NOT_IMPLEMENTED;
}
