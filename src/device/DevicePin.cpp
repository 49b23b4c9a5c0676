// PINs: verification in both command forms, change, unblock, their try counters, whether
// the card holds the user's login (kept in the card facts by the exchange), and the rule by
// which a PIN a process kept goes to the card again.
#include <array>
#include <cstring>

#include "device/ApduWriter.h"
#include "device/CardDevice.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "softcrypto/SoftCrypto.h"

namespace {

constexpr std::uint32_t kLegacyCipherLength = 8;
constexpr std::uint32_t kNewCOSCipherLength = 16;
// The new PIN travels in a block of its length byte, 00, the text and 80: 16 or 32 bytes.
constexpr std::uint32_t kMaxNewCOSPINLength = 29;
constexpr std::uint32_t kShortPINBlock = 16;
constexpr std::uint32_t kLongPINBlock = 32;
constexpr std::uint32_t kUnblockBlockLength = 56;
constexpr std::uint32_t kUnblockDigestOffset = 2;
constexpr std::uint32_t kUnblockPaddingOffset = 50;
constexpr std::uint8_t kUnblockBlockTag = 0x11;

bool IsUser(std::uint32_t pinType) { return pinType != PIN_TYPE_SO; }

// P2 of the legacy commands and of PIN information: 00 user, 01 SO. The newest COS
// numbers them the other way round.
std::uint8_t LegacyP2(std::uint32_t pinType) { return IsUser(pinType) ? 0x00 : 0x01; }
std::uint8_t NewCOSP2(std::uint32_t pinType) { return IsUser(pinType) ? 0x01 : 0x00; }

std::uint32_t TextLength(const char* text) { return static_cast<std::uint32_t>(std::strlen(text)); }

bool FitsNewCOSBlock(const char* pin) { return TextLength(pin) <= kMaxNewCOSPINLength; }

QXR LockedWhenBlocked(QXR status) {
    return status == QXR_SW_AUTH_BLOCKED ? QXR_PIN_LOCKED : status;
}

}  // namespace

QXR CDevice::VerifyPIN(const char* pin, std::uint32_t pinType) {
    return _AsTheKeyHasIt([&]() -> QXR {
        const CScopedLock<IDevice> held = _HoldExchanges();
        if (!pin) return QXR_INVALID_PARAM;
        if (QXR status = _ConfirmCOSForms()) return status;
        if (!IsUser(pinType) && IsLegacyCOS()) {
            QXR status = _CheckPINLocked(PIN_TYPE_SO, nullptr);
            if (status != QXR_OK) return status;
        }
        return _VerifyPIN(pin, pinType);
    });
}

// The COS version and compile date choose the command forms and the cipher: taken from the
// card facts, they are the key's own answers first.
QXR CDevice::_ConfirmCOSForms() {
    bool replaced = false;
    return _ConfirmTakenIdentity(&replaced);
}

QXR CDevice::_VerifyPIN(const char* pin, std::uint32_t pinType) {
    const bool user = IsUser(pinType);
    std::uint16_t dfId = 0;
    if (IsNewCOS() && _CurrentDF(&dfId) != QXR_OK) return QXR_DEVICE_ERROR;

    CCardKey pinKey;
    QXR status = MakePINKey(pin, TextLength(pin), &pinKey);
    if (status != QXR_OK) return status;
    CommandChallenge challenge;
    status = _GetCommandChallenge(&challenge);
    if (status != QXR_OK) {
        QXLOG_ERR("   _VerifyPIN#GetChallenge failed. rv=0x%08x", status);
        return status;
    }
    const STDALGID algId = IsNewCOS() ? STD_ALG_SM4 : STD_ALG_3DES_112;
    const std::uint32_t cipherLength = IsNewCOS() ? kNewCOSCipherLength : kLegacyCipherLength;
    std::uint8_t cryptogram[kNewCOSCipherLength];
    status = SoftSymmEncrypt(algId, pinKey.Data(), pinKey.Size(), challenge.data(), cipherLength,
                             cryptogram, nullptr);
    if (status != QXR_OK) {
        QXLOG_ERR("   _VerifyPIN#EnCrypt(AlgID:0x%04x) failed. rv=0x%08x", algId, status);
        return status;
    }

    std::uint8_t command[32];
    std::uint32_t length = 0;
    if (IsNewCOS()) {
        const std::uint8_t p2 = NewCOSP2(pinType);
        CApduWriter(command, sizeof(command))
            .Bytes("\x80\x18\x00", 3)
            .Byte(p2)
            .Byte(0x19)
            .Bytes("\x80\x18\x00", 3)
            .Byte(p2)
            .Bytes("\x00\x00\x12", 3)
            .Word(dfId)
            .Bytes(cryptogram, kNewCOSCipherLength)
            .Finish(&length);
    } else {
        CApduWriter(command, sizeof(command))
            .Bytes("\x04\x20\x00", 3)
            .Byte(LegacyP2(pinType))
            .Byte(kLegacyCipherLength)
            .Bytes(cryptogram, kLegacyCipherLength)
            .Finish(&length);
        status = _AppendMAC(STD_ALG_3DES_112, pinKey, challenge, command, &length, 0);
        if (status != QXR_OK) {
            QXLOG_ERR("   _VerifyPIN#_CalculateMAC failed. rv=0x%08x", status);
            return status;
        }
        command[4] = 0x0C;
    }
    status = LockedWhenBlocked(_SendCommand(command, length));
    if (status != QXR_OK) {
        // A wrong or locked PIN is the caller's answer, no fault of the key.
        const QXR answer = PinVerifyStatus(status);
        QXLOG(answer == QXR_PIN_INCORRECT || answer == QXR_PIN_LOCKED ? LOG_INF : LOG_ERR,
              "   _VerifyPIN#SendAPDU(bUser:%d) failed. rv=0x%08x", user ? 1 : 0, status);
        return status;
    }
    return QXR_OK;
}

std::uint64_t CDevice::PINChangeMark(std::uint32_t pinType) {
    return m_cardFacts.PINChangeMark(IsUser(pinType));
}

QXR CDevice::VerifyKeptPIN(const char* pin, std::uint32_t pinType, std::uint64_t mark) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (!pin) return QXR_INVALID_PARAM;
    if (QXR status = _ConfirmCOSForms()) return status;
    if (QXR status = MaySendKeptPIN(pinType, mark)) return status;
    const QXR status = _VerifyPIN(pin, pinType);
    // A change went past the count: every copy kept at it is stale, and none costs another try.
    const QXR answer = PinVerifyStatus(status);
    if (answer == QXR_PIN_INCORRECT || answer == QXR_PIN_LOCKED)
        m_cardFacts.NotePINChange(IsUser(pinType));
    return status;
}

// A count of changes that only this user writes, in the facts the mark was taken of, tells
// the whole story: a try counter below its maximum then is a typo, which the kept PIN gives
// back. Where another user may write the count, or the facts were made afresh since the mark
// or are missing, the counter is the card's own word and is asked too, so that neither a
// count written back nor a change that went past the facts makes a stale PIN spend a try.
QXR CDevice::MaySendKeptPIN(std::uint32_t pinType, std::uint64_t mark) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    const std::uint64_t now = m_cardFacts.PINChangeMark(IsUser(pinType));
    const bool bSameFacts = CCardFacts::OfSameFacts(now, mark);
    if (bSameFacts && now != mark) {
        QXLOG_INF("The PIN was changed since the kept one was verified: it is not sent.");
        return QXR_KEPT_PIN_STALE;
    }
    if (bSameFacts && m_cardFacts.OnlyOwnUserWrites()) return QXR_OK;
    PINInfo info;
    const QXR status = GetPINInfo(&info, IsUser(pinType));
    if (status != QXR_OK) return status;
    if (info.maxTries != 0 && info.remainingTries == info.maxTries) return QXR_OK;
    QXLOG_INF("The PIN has %u of %u tries left: the kept one is not sent.", info.remainingTries,
              info.maxTries);
    return QXR_KEPT_PIN_STALE;
}

QXR CDevice::_NotePINChange(QXR status, std::uint32_t pinType) {
    if (status == QXR_OK) m_cardFacts.NotePINChange(IsUser(pinType));
    return status;
}

QXR CDevice::ChangePIN(const char* oldPin, const char* newPin, std::uint32_t pinType) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    return _NotePINChange(_ChangePIN(oldPin, newPin, pinType), pinType);
}

QXR CDevice::_ChangePIN(const char* oldPin, const char* newPin, std::uint32_t pinType) {
    if (!oldPin || !newPin) return QXR_INVALID_PARAM;
    if (QXR status = _ConfirmCOSForms()) return status;
    std::uint16_t dfId = 0;
    if (IsNewCOS()) {
        if (!FitsNewCOSBlock(newPin)) return QXR_PIN_LEN_RANGE;
        if (_CurrentDF(&dfId) != QXR_OK) return QXR_DEVICE_ERROR;
    }
    QXR status;
    if (!IsUser(pinType) && IsLegacyCOS()) {
        status = _CheckPINLocked(PIN_TYPE_SO, nullptr);
        if (status != QXR_OK) return status;
    }
    CCardKey oldKey;
    status = MakePINKey(oldPin, TextLength(oldPin), &oldKey);
    if (status != QXR_OK) return status;
    if (IsNewCOS()) return _SendNewCOSPINBlock(0x16, NewCOSP2(pinType), dfId, oldKey, newPin);

    CommandChallenge challenge;
    status = _GetCommandChallenge(&challenge);
    if (status != QXR_OK) return status;
    CCardKey newKey;
    status = MakePINKey(newPin, TextLength(newPin), &newKey);
    if (status != QXR_OK) return status;
    std::uint8_t command[33];
    std::memcpy(command, "\x84\x5E\x01", 3);
    command[3] = LegacyP2(pinType);
    command[4] = 0x18;
    status = SoftSymmEncrypt(STD_ALG_3DES_112, oldKey.Data(), oldKey.Size(), challenge.data(),
                             kLegacyCipherLength, command + 5, nullptr);
    if (status == QXR_OK)
        status = SoftSymmEncrypt(STD_ALG_3DES_112, oldKey.Data(), oldKey.Size(), newKey.Data(),
                                 newKey.Size(), command + 5 + kLegacyCipherLength, nullptr);
    std::uint32_t length = 5 + kLegacyCipherLength + kCardKeyLength;
    if (status == QXR_OK)
        status = _AppendMAC(STD_ALG_3DES_112, oldKey, challenge, command, &length, 0);
    if (status != QXR_OK) return status;
    command[4] = 0x1C;
    return LockedWhenBlocked(_SendCommand(command, length));
}

QXR CDevice::UnblockPIN(const char* soPin, const char* newUserPin) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    return _NotePINChange(_UnblockPIN(soPin, newUserPin), PIN_TYPE_USER);
}

QXR CDevice::_UnblockPIN(const char* soPin, const char* newUserPin) {
    if (!soPin || !newUserPin) return QXR_INVALID_PARAM;
    if (QXR status = _ConfirmCOSForms()) return status;
    std::uint16_t dfId = 0;
    if (IsNewCOS()) {
        if (!FitsNewCOSBlock(newUserPin)) return QXR_PIN_LEN_RANGE;
        if (_CurrentDF(&dfId) != QXR_OK) return QXR_DEVICE_ERROR;
    }
    QXR status;
    if (IsLegacyCOS()) {
        std::uint32_t remaining = 0;
        status = _CheckPINLocked(PIN_TYPE_SO, &remaining);
        if (status != QXR_OK) return status;
        // A wrong SO PIN in the unblock would spend the last try without saying so.
        if (remaining == 1) {
            status = _VerifyPIN(soPin, PIN_TYPE_SO);
            if (status != QXR_OK) return status;
        }
    }
    CCardKey soKey;
    status = MakePINKey(soPin, TextLength(soPin), &soKey);
    if (status != QXR_OK) return status;
    if (IsNewCOS()) {
        status = _SendNewCOSPINBlock(0x1A, 0x00, dfId, soKey, newUserPin);
    } else {
        CommandChallenge challenge;
        status = _GetCommandChallenge(&challenge);
        if (status != QXR_OK) return status;
        CSecretBytes<kUnblockBlockLength> block;
        block[0] = kUnblockBlockTag;
        ISoftHash* engine = nullptr;
        status = CreateISoftHash(STD_ALG_SHA1, &engine);
        if (status != QXR_OK) return status;
        SoftHashPtr sha1(engine);
        sha1->Update(reinterpret_cast<const std::uint8_t*>(newUserPin), TextLength(newUserPin));
        sha1->Final(block.Data() + kUnblockDigestOffset);
        block[kUnblockPaddingOffset] = 0x80;
        std::uint8_t command[5 + kUnblockBlockLength + 4] = {0x84, 0x24, 0x00, 0x01, 0x38};
        status = SoftSymmEncrypt(STD_ALG_3DES_112, soKey.Data(), soKey.Size(), block.Data(),
                                 block.Size(), command + 5, nullptr);
        std::uint32_t length = 5 + kUnblockBlockLength;
        if (status == QXR_OK)
            status = _AppendMAC(STD_ALG_3DES_112, soKey, challenge, command, &length, 0);
        if (status != QXR_OK) return status;
        command[4] = 0x3C;
        status = _SendCommand(command, length);
    }
    if (status == QXR_SW_AUTH_BLOCKED || status == QXR_SW_APP_LOCKED) return QXR_PIN_LOCKED;
    if (status == QXR_OK && IsLegacyCOS()) _CheckSORetryCount(soPin);
    return status;
}

// 84 ins 00 p2 Lc, then the same header with 00 00 L, the DF id, the block enciphered under
// key and the MAC over everything from the inner header on.
QXR CDevice::_SendNewCOSPINBlock(std::uint8_t ins, std::uint8_t p2, std::uint16_t dfId,
                                 const CCardKey& key, const char* newPin) {
    const CScopedLock<IDevice> held = _HoldExchanges();
    CommandChallenge challenge;
    QXR status = _GetCommandChallenge(&challenge);
    if (status != QXR_OK) return status;
    const std::uint32_t pinLength = TextLength(newPin);
    const std::uint32_t blockLength =
        pinLength + 2 < kShortPINBlock ? kShortPINBlock : kLongPINBlock;
    CSecretBytes<kLongPINBlock> block;
    block[0] = static_cast<std::uint8_t>(pinLength);
    std::memcpy(block.Data() + 2, newPin, pinLength);
    block[2 + pinLength] = 0x80;
    std::uint8_t enciphered[kLongPINBlock];
    status = SoftSymmEncrypt(STD_ALG_SM4, key.Data(), key.Size(), block.Data(), blockLength,
                             enciphered, nullptr);
    if (status != QXR_OK) return status;
    const std::uint8_t header[] = {0x84, ins, 0x00, p2};
    std::uint8_t command[5 + 7 + 2 + kLongPINBlock + 4];
    std::uint32_t length = 0;
    CApduWriter(command, sizeof(command))
        .Bytes(header, sizeof(header))
        .Byte(static_cast<std::uint8_t>(blockLength + 13))
        .Bytes(header, sizeof(header))
        .Bytes("\x00\x00", 2)
        .Byte(static_cast<std::uint8_t>(blockLength + 6))
        .Word(dfId)
        .Bytes(enciphered, blockLength)
        .Finish(&length);
    status = _AppendMAC(STD_ALG_SM4, key, challenge, command, &length, 5);
    if (status != QXR_OK) return status;
    return LockedWhenBlocked(_SendCommand(command, length));
}

QXR CDevice::_CheckPINLocked(std::uint32_t pinType, std::uint32_t* remaining) {
    PINInfo info;
    QXR status = GetPINInfo(&info, IsUser(pinType));
    if (status != QXR_OK) {
        QXLOG_ERR("GetPINInfo failed. usrv = 0x%08x", status);
        return status;
    }
    if (remaining) *remaining = info.remainingTries;
    if (info.remainingTries == 0) {
        QXLOG_INF("_CheckPINLocked failed. PIN(%d) is locked! usrv = 0x%08x", pinType, 0);
        return QXR_PIN_LOCKED;
    }
    if (info.remainingTries > info.maxTries) {
        QXLOG_ERR("_CheckPINLocked failed. PIN(%d) is locked(%d,%d)! usrv = 0x%08x", pinType,
                  info.remainingTries, info.maxTries, 0);
        return QXR_PIN_LOCKED;
    }
    return QXR_OK;
}

// A legacy COS leaves the SO counter where the unblock left it; a verify puts it back to
// the maximum, and the SO is logged out again.
QXR CDevice::_CheckSORetryCount(const char* soPin) {
    PINInfo info;
    QXR status = GetPINInfo(&info, false);
    if (status != QXR_OK) {
        QXLOG_ERR("_CheckSORetryCount-GetPINInfo failed. usrv = 0x%08x", status);
        return status;
    }
    if (info.remainingTries >= info.maxTries) return QXR_OK;
    status = _VerifyPIN(soPin, PIN_TYPE_SO);
    if (status == QXR_OK) ClearSecureState();
    return status;
}

QXR CDevice::GetPINInfo(PINInfo* info, bool user) {
    if (!info) return QXR_INVALID_PARAM;
    const std::uint8_t command[] = {0x00, 0x20, 0x00, static_cast<std::uint8_t>(user ? 0 : 1),
                                    0x00};
    std::array<std::uint8_t, kDefaultReplyCapacity> reply{};
    std::uint32_t replyLength = reply.size();
    QXR status = SendAPDU(command, sizeof(command), reply.data(), &replyLength, 1);
    if (status == QXR_OK && replyLength < 2) status = QXR_INVALID_DATA;
    if (status != QXR_OK) {
        QXLOG_ERR("  GetPINInfo failed! rv = 0x%08x.", status);
        return status;
    }
    info->maxTries = reply[0] >> 4;
    info->remainingTries = reply[0] & 0x0F;
    info->changed = reply[1] >> 7;
    return QXR_OK;
}

QXR CDevice::GetPinTryCounter(std::uint32_t* remaining, std::uint32_t pinType) {
    if (!remaining) return QXR_INVALID_PARAM;
    PINInfo info;
    const QXR status = GetPINInfo(&info, IsUser(pinType));
    *remaining = status == QXR_OK ? info.remainingTries : 0;
    return status;
}

int CDevice::IsPINCached() {
    const bool loggedIn = m_cardFacts.UserLoggedIn();
    if (loggedIn && _HoldsKey()) m_bReliedOnLogin = true;
    return loggedIn ? 1 : 0;
}

QXR CDevice::ClearSecureState() {
    static constexpr std::uint8_t kClear[] = {0x80, 0xC2, 0x00, 0x00, 0x00};
    return _SendCommand(kClear, sizeof(kClear));
}
