// Who the key is: its serial number (record or text form), customer identifier and label.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "device/CardDevice.h"
#include "device/SerialRecord.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"

namespace {

constexpr std::uint32_t kSerialRecordCapacity = 1024;
constexpr std::uint32_t kMinSerialText = 3;
constexpr std::uint32_t kMaxSerialText = 32;
constexpr std::uint32_t kMaxLabelLength = 32;
constexpr std::uint8_t kLabelTag = 0x06;
constexpr std::uint32_t kGetLabelReplyCapacity = 256;
constexpr std::uint32_t kSetLabelReplyCapacity = 64;

}  // namespace

QXR CDevice::SetSNReadMode(std::uint32_t mode) {
    m_dwSNReadMode = mode;
    return QXR_OK;
}

QXR CDevice::GetSN(char* serial, std::uint32_t mode) {
    if (!serial) return QXR_INVALID_PARAM;
    if (mode == SN_READ_MODE_DEFAULT) mode = m_dwSNReadMode;
    if (mode == SN_READ_MODE_RECORD) return _ReadSerialRecord(serial, nullptr);
    if (mode != SN_READ_MODE_TEXT) return QXR_INVALID_PARAM;
    if (!IsNewCOS()) return QXR_NOT_SUPPORTED;
    static constexpr std::uint8_t kSerialText[] = {0x80, 0xB4, 0x00, 0x00, 0x20};
    std::array<std::uint8_t, kSerialRecordCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    const QXR status = SendAPDU(kSerialText, sizeof(kSerialText), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    if (replyLength < kMinSerialText || replyLength > kMaxSerialText) return QXR_INVALID_DATA;
    std::memcpy(serial, reply.data(), replyLength);
    serial[replyLength] = '\0';
    return QXR_OK;
}

QXR CDevice::GetSNAndCustomerID(char* serial, std::uint16_t* customerId) {
    return _ReadSerialRecord(serial, customerId);
}

// The record's TLVs may come in any order: the walk goes on until every value asked for
// was found, so the serial is never reported without being written. A record that cannot be
// walked is not kept; one read from the key is shared with the other opens of it.
QXR CDevice::_ReadSerialRecord(char* serial, std::uint16_t* customerId) {
    if (!serial && !customerId) return QXR_INVALID_PARAM;
    QXR status = QXR_OK;
    if (!m_serialRecord.empty()) {
        status = _WalkSerialRecord(serial, customerId);
    } else {
        const CScopedLock<IDevice> held = _HoldExchanges();
        if (held.Status() == QXR_FAILED) return QXR_FAILED;
        status = _WalkSerialRecord(serial, customerId);
        if (status == QXR_OK) _KeepIdentity();
    }
    if (status == QXR_INVALID_DATA) m_serialRecord.clear();
    return status;
}

QXR CDevice::ConfirmSerialRecord(bool* replaced) {
    if (!replaced) return QXR_INVALID_PARAM;
    return _ConfirmTakenIdentity(replaced);
}

// An identity from the card facts may be what another user wrote there. Listing shows it;
// the key's own answers, asked under one hold, are kept for this open and the next ones.
QXR CDevice::_ConfirmTakenIdentity(bool* replaced) {
    *replaced = false;
    if (!m_bIdentityTaken) return QXR_OK;
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (held.Status() == QXR_FAILED) return QXR_FAILED;
    const std::array<std::uint8_t, 4> takenVersion = m_versionBytes;
    const std::array<std::uint8_t, 4> takenDate = m_compileDate;
    std::vector<std::uint8_t> taken;
    taken.swap(m_serialRecord);
    m_wCOSVersion = 0;
    m_bVersionBytesKnown = false;
    m_bCompileDateKnown = false;
    QXR status = GetCOSVersion(nullptr);
    if (status == QXR_OK) status = _ReadCOSCompileDate();
    _ApplyCOSIdentity();
    char serial[kMaxSerialText + 1] = {};
    if (status == QXR_OK) status = _WalkSerialRecord(serial, nullptr);
    if (status != QXR_OK) {
        m_serialRecord.clear();
        return status;
    }
    m_bIdentityTaken = false;
    *replaced = m_serialRecord != taken;
    if (!*replaced && m_versionBytes == takenVersion && m_compileDate == takenDate) return QXR_OK;
    QXLOG_WRN("%s answers another identity than the one taken for it.", m_devName.c_str());
    _KeepIdentity();
    return QXR_OK;
}

QXR CDevice::_WalkSerialRecord(char* serial, std::uint16_t* customerId) {
    if (m_serialRecord.empty()) {
        static constexpr std::uint8_t kSerialRecord[] = {0x80, 0x32, 0x00, 0x00, 0x31};
        std::array<std::uint8_t, kSerialRecordCapacity> record{};
        std::uint32_t recordLength = record.size();
        const QXR status =
            SendAPDU(kSerialRecord, sizeof(kSerialRecord), record.data(), &recordLength, 1);
        if (status != QXR_OK) return status;
        m_serialRecord.assign(record.begin(), record.begin() + recordLength);
    }
    return ParseSerialRecord(m_serialRecord, serial, customerId);
}

QXR CDevice::SetLabel(const char* label) {
    if (!label) return QXR_INVALID_PARAM;
    const std::size_t length = std::strlen(label);
    if (length == 0 || length > kMaxLabelLength) return QXR_INVALID_PARAM;
    std::uint8_t command[7 + kMaxLabelLength] = {0x80,
                                                 0x30,
                                                 0x00,
                                                 0x03,
                                                 static_cast<std::uint8_t>(length + 2),
                                                 kLabelTag,
                                                 static_cast<std::uint8_t>(length)};
    std::memcpy(command + 7, label, length);
    return _SendCommand(command, static_cast<std::uint32_t>(7 + length), kSetLabelReplyCapacity);
}

// A length byte beyond the reply is refused; one above 32 gives the first 32 characters,
// all a label can hold. The label read last is answered again while no command changed it.
QXR CDevice::GetLabel(char* label) {
    if (!label) return QXR_INVALID_PARAM;
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (held.Status() == QXR_FAILED) return QXR_FAILED;
    std::string known;
    if (_MemoStands() && m_memo.Label(&known)) {
        std::memcpy(label, known.c_str(), known.size() + 1);
        return QXR_OK;
    }
    static constexpr std::uint8_t kGetLabel[] = {0x80, 0x32, 0x00, 0x03, 0x22};
    std::array<std::uint8_t, kGetLabelReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    const QXR status = SendAPDU(kGetLabel, sizeof(kGetLabel), reply.data(), &replyLength, 1);
    if (status != QXR_OK) return status;
    if (replyLength < 1 || reply[0] > replyLength - 1) return QXR_INVALID_DATA;
    const std::uint32_t length = std::min<std::uint32_t>(reply[0], kMaxLabelLength);
    std::memcpy(label, reply.data() + 1, length);
    label[length] = '\0';
    m_memo.KeepLabel(label);
    return QXR_OK;
}
