#include "token/token/DeviceIdentity.h"

#include <cstring>

#include "platform/Log.h"
#include "token/token/TokenDevice.h"
#include "token/token/TokenKeyFormat.h"

static_assert(QXK_CUSTOMER_ID >= 0 && QXK_CUSTOMER_ID <= 0xFFFF,
              "QXK_CUSTOMER_ID is a 16-bit customer identifier");

std::uint16_t ExpectedCustomerID() { return QXK_CUSTOMER_ID; }

bool CheckCustomerID(std::uint16_t customerId) { return customerId == ExpectedCustomerID(); }

QXR CheckDeviceSupportPKCS11AndCSP(const char* devicePath, int* pkcs11, int* csp) {
    UniqueDevice device;
    QXR status = OpenTokenDevice(devicePath, 0, 0, &device);
    if (status != QXR_OK) {
        QXLOG(status == QXR_FACTS_OUT_OF_REACH ? LOG_WRN : LOG_ERR,
              "CheckDeviceSupportPKCS11AndCSP:Call IDevice::CreateIDevice failed. usrv = 0x%08x",
              status);
        return status;
    }
    // The serial number may be a hint from the card facts, which the key corrects at the
    // format record's read: the key is then listed by the serial number it tells.
    char serial[kSerialTextSize] = {};
    FormatInfo format{};
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::uint16_t customerId = 0;
        status = device->GetSNAndCustomerID(serial, &customerId);
        if (status != QXR_OK) {
            QXLOG_ERR(
                "CheckDeviceSupportPKCS11AndCSP:Call GetSNAndCustomerID Failed. usrv = 0x%08x",
                status);
            return status;
        }
        if (!CheckCustomerID(customerId)) {
            QXLOG_WRN(
                "CheckDeviceSupportPKCS11AndCSP:CheckCustomerID return FALSE. Device "
                "CustomerID:%d. ExpectCustomerID:%d",
                customerId, ExpectedCustomerID());
            return QXR_NOT_SUPPORTED;
        }
        // A record found with a fill marker other than the two known ones is not copied
        // out and reads as unformatted. While another process keeps the key, a key whose
        // record this user has not read is listed for both sides: a call that needs the key
        // finds out.
        const auto serialLength =
            static_cast<std::uint32_t>(::strnlen(serial, sizeof(serial) - 1));
        status = CTokenKeyFormat::__UpdateFormatShareMem(device.get(), serial, serialLength,
                                                         &format, kListingHoldWaitMs);
        if (status != QXR_DEVICE_REMOVED) break;
    }
    if (status == QXR_MUTEX_FAILED) {
        QXLOG_WRN("CheckDeviceSupportPKCS11AndCSP. %s is held by another process.", devicePath);
        if (pkcs11) *pkcs11 = 1;
        if (csp) *csp = 1;
        return QXR_OK;
    }
    if (status != QXR_OK && status != QXR_NOT_SUPPORTED) {
        QXLOG_ERR("CheckDeviceSupportPKCS11AndCSP:__UpdateFormatShareMem failed. usrv = 0x%08x",
                  status);
        return status;
    }
    if (!IsFormatted(format)) {
        QXLOG_ERR("CheckDeviceSupportPKCS11AndCSP. Device is not formated. usrv = 0x%08x",
                  QXR_DEVICE_NOT_FORMATTED);
        return QXR_DEVICE_NOT_FORMATTED;
    }
    if ((format.interfaces & API_TYPE_PKCS11) && pkcs11) *pkcs11 = 1;
    if ((format.interfaces & API_TYPE_CSP) && csp) *csp = 1;
    return status;
}
