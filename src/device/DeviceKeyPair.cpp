// Key pairs made by the card: stored in a container's key files (the public key is read
// back from its file), or handed out whole; and the export of a stored public key.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "device/CardDevice.h"
#include "device/DeviceCommand.h"
#include "device/KeyFileContent.h"
#include "platform/Log.h"
#include "platform/ScopedLock.h"
#include "softcrypto/RsaPrivateExponent.h"

namespace {

// The first byte of the 80 CE P1=01 data picks the algorithm the card generates.
constexpr std::uint8_t kKeyTypeRSA1024 = 0x00;
constexpr std::uint8_t kKeyTypeRSA2048 = 0x01;
constexpr std::uint8_t kKeyTypeSM2 = 0x80;
// Holds all eight exported items back to back; every append is checked against this size.
constexpr std::uint32_t kWorkBufferSize = 2048;

// The longest content, an RSA-2048 key's, and the first piece of it read.
constexpr std::uint32_t kMaxKeyFileContent = 264;
// A first read of 240 bytes reaches the length byte, and any rest comes in further pieces of at
// most 240 bytes.
constexpr std::uint32_t kKeyFileFirstBlock = 240;

// A tag of 0 means the item's tag is not checked.
struct ExportedItem {
    std::uint8_t tag;
    std::uint32_t length;  // 0: not checked
};

// The items of a pair handed out, by P2; p, q and e are checked, as they make d when the
// card keeps it back.
constexpr ExportedItem kExportedItems[8] = {
    {0, 0}, {'d', 0}, {'p', 1}, {'q', 1}, {0, 0}, {0, 0}, {0, 0}, {'e', 4},
};
// The P2 of the private exponent. If the card answers it with QXR_SW_INCORRECT_P1P2, the exponent
// is rebuilt on the host.
constexpr std::uint32_t kPrivateExponentItem = 1;

// The expected length of an item: 1 stands for half the modulus.
std::uint32_t ExpectedLength(const ExportedItem& item, std::uint32_t modulusLength) {
    // For a 2048-bit key the modulus length is 256, so p and q must each be 128 bytes long.
    return item.length == 1 ? modulusLength / 2 : item.length;
}

}  // namespace

// A file read whole once is answered again while no command of any process could have
// written it since.
QXR CDevice::_ReadPublicKeyFile(std::uint16_t fileId, std::uint8_t** content,
                                std::uint32_t* length) {
    std::vector<std::uint8_t> known;
    // A memo hit returns a fresh copy that the caller frees (ExportPublicKey uses FreeBuffer). An
    // empty memo entry still gets a 1-byte allocation, so the pointer is never null while the
    // length is 0.
    if (_MemoStands() && m_memo.PublicKeyFile(fileId, &known)) {
        *content = new (std::nothrow) std::uint8_t[known.empty() ? 1 : known.size()];
        if (!*content) return QXR_NO_MEMORY;
        std::copy(known.begin(), known.end(), *content);
        *length = static_cast<std::uint32_t>(known.size());
        return QXR_OK;
    }
    QXR status = _ReadKeyFileContent(fileId, &known);
    if (status != QXR_OK) return status;
    *content = new (std::nothrow) std::uint8_t[known.size()];
    if (!*content) return QXR_NO_MEMORY;
    std::copy(known.begin(), known.end(), *content);
    *length = static_cast<std::uint32_t>(known.size());
    // The memo keeps its own record, and the buffer handed out stays the caller's.
    m_memo.KeepPublicKeyFile(fileId, *content, *length);
    return QXR_OK;
}

// The content's length follows from its second byte: the first block read tells how much
// more there is, and the file's unused rest is not read. A file of another form is answered
// as its first block, for the caller to refuse.
QXR CDevice::_ReadKeyFileContent(std::uint16_t fileId, std::vector<std::uint8_t>* content) {
    // The buffer is sized for the longest content, so the reads below never write past it.
    content->assign(kMaxKeyFileContent, 0);
    QXR status = SelectFile(fileId);
    if (status != QXR_OK) return status;
    // received is in/out: the room offered, then the bytes the card returned.
    std::uint32_t received = kKeyFileFirstBlock;
    status = _ReadBinaryBlock(0, content->data(), &received, FILE_TRANSFER_PLAIN);
    if (status != QXR_OK) return status;
    // With fewer than 2 bytes read there is no length byte, wanted stays 0, and the first block is
    // returned as it is.
    const std::uint32_t wanted = received >= 2 ? KeyFileContentLength((*content)[1]) : 0;
    // For example, a content length of 264 needs the first 240 bytes, then one more read of
    // min(240, 24) = 24.
    while (received < wanted) {
        std::uint32_t block = std::min(kKeyFileFirstBlock, wanted - received);
        status =
            _ReadBinaryBlock(received, content->data() + received, &block, FILE_TRANSFER_PLAIN);
        // A wrong-parameters status (read past the file) or an empty block ends the loop without
        // an error. The content is then cut to what arrived.
        if (status == QXR_SW_WRONG_PARAMETERS || (status == QXR_OK && block == 0)) break;
        if (status != QXR_OK) return status;
        received += block;
    }
    content->resize(wanted ? std::min(wanted, received) : received);
    return QXR_OK;
}

// Command 80 CE with P1=01 has the card generate a key pair into the two files. The public file is
// then read back and converted into the caller's format. The new buffer becomes the caller's only
// on success.
QXR CDevice::GenAsymKeyPair(STDALGID algId, std::uint16_t pubFileId, std::uint16_t priFileId,
                            std::uint8_t** publicKey, std::uint32_t* length) {
    // The lock is taken before the argument check and held through generation and read-back, so no
    // other exchange falls between them.
    const CScopedLock<IDevice> held = _HoldExchanges();
    if (!publicKey || !length) return QXR_INVALID_PARAM;
    std::uint8_t keyType;
    std::uint32_t timeMode;
    switch (algId) {
        case STD_ALG_RSA_1024:
            keyType = kKeyTypeRSA1024;
            timeMode = kTimeModeRSA1024Generation;
            break;
        case STD_ALG_RSA_2048:
            keyType = kKeyTypeRSA2048;
            timeMode = kTimeModeRSA2048Generation;
            break;
        case STD_ALG_SM2:
            keyType = kKeyTypeSM2;
            timeMode = kTimeModeSM2Generation;
            break;
        default:
            return QXR_INVALID_PARAM;
    }
    // The private file id comes before the public one, both high byte first.
    const std::uint8_t data[] = {
        keyType, static_cast<std::uint8_t>(priFileId >> 8), static_cast<std::uint8_t>(priFileId),
        static_cast<std::uint8_t>(pubFileId >> 8), static_cast<std::uint8_t>(pubFileId)};
    const QXR status =
        SendCommand(this, {0x80, 0xCE, 0x01, 0x00}, data, sizeof data, nullptr, timeMode);
    if (status != QXR_OK)
        QXLOG_ERR(
            "  GenAsymKeyPair#SendAPDU(80CE. wPriID:0x%04x. wPubID:0x%04x) failed.  rv = "
            "0x%08x",
            priFileId, pubFileId, status);
    if (status != QXR_OK) return status;

    QXR result = SelectFile(pubFileId);
    if (result != QXR_OK) {
        QXLOG_ERR("  GenAsymKeyPair#_SelectFile(%04x) failed.  rv = 0x%08x", pubFileId, result);
        return result;
    }
    std::uint8_t* content = nullptr;
    std::uint32_t contentLength = 0;
    result = _ReadBinaryAfterSelectFile(&content, &contentLength, 1);
    if (result != QXR_OK) {
        QXLOG_ERR("  GenAsymKeyPair#_ReadBinaryAfterSelectFile(%04x) failed.  rv = 0x%08x",
                  pubFileId, result);
        return result;
    }
    // ConvertKeyFile gets contentLength + 2 bytes of room; *length is in/out for it.
    auto* converted = new (std::nothrow) std::uint8_t[contentLength + 2];
    *length = contentLength + 2;
    result = converted ? ConvertKeyFile(content, contentLength, converted, length) : QXR_NO_MEMORY;
    // The raw file content is freed either way. On failure the converted buffer is freed too, so
    // *publicKey is left unchanged.
    FreeBuffer(&content);
    if (result != QXR_OK) {
        FreeBuffer(&converted);
        return result;
    }
    *publicKey = converted;
    return QXR_OK;
}

QXR CDevice::ExportPublicKey(std::uint16_t pubFileId, std::uint8_t* out, std::uint32_t* length) {
    if (!out || !length) return QXR_INVALID_PARAM;
    const CScopedLock<IDevice> held = _HoldExchanges();
    std::uint8_t* content = nullptr;
    std::uint32_t contentLength = 0;
    QXR status = _ReadPublicKeyFile(pubFileId, &content, &contentLength);
    if (status != QXR_OK) return status;
    // The second byte must give a nonzero content length before the first byte is trusted.
    if (contentLength < 2 || KeyFileContentLength(content[1]) == 0) {
        QXLOG_ERR("    The pubkey data length is invalid.");
        status = QXR_KEY_INVALID;
    } else if (content[0] != (content[1] == 0x20 ? 'x' : 'n')) {
        QXLOG_ERR("    The pubkey data is invalid.");
        status = QXR_INVALID_DATA;
    } else {
        status = ConvertKeyFile(content, contentLength, out, length);
    }
    FreeBuffer(&content);
    return status;
}

// The card generates an RSA key and hands out all eight items, each as tag, length and bytes,
// selected by P2 0 to 7. A null out answers only a fixed size and sends no command.
QXR CDevice::GenExtRSAKey(std::uint32_t bits, std::uint8_t* out, std::uint32_t* length) {
    if (!length || (bits != 1024 && bits != 2048)) return QXR_INVALID_PARAM;
    const std::uint8_t sizeByte = bits == 1024 ? 0x00 : 0x01;
    const std::uint32_t timeMode =
        bits == 1024 ? kTimeModeRSA1024Generation : kTimeModeRSA2048Generation;
    const std::uint32_t modulusLength = bits / 8;
    if (!out) {
        *length = bits == 1024 ? 596 : 1172;
        return QXR_OK;
    }
    CWipedBuffer work;
    if (!work.Allocate(kWorkBufferSize)) return QXR_NO_MEMORY;
    std::uint8_t* items = work.Data();
    std::uint32_t total = 0;
    std::uint32_t offsets[8] = {};
    bool exponentWithheld = false;
    for (std::uint8_t p2 = 0; p2 < 8; ++p2) {
        CCardReply reply;
        QXR status = SendCommand(this, {0x80, 0xCE, 0x00, p2}, &sizeByte, 1, &reply, timeMode);
        // The offset is recorded before the item is appended, so offsets[p2] points at that item's
        // tag.
        offsets[p2] = total;
        // Only a refusal for P2=1 is tolerated. The exponent item is then laid out as 'd', the
        // length byte and zeros, to be filled in after the loop. For 1024 bits that is 2 + 128 =
        // 130 bytes.
        if (status == QXR_SW_INCORRECT_P1P2 && p2 == kPrivateExponentItem) {
            if (total + 2 + modulusLength > kWorkBufferSize) return QXR_INVALID_DATA;
            items[total] = 'd';
            items[total + 1] = static_cast<std::uint8_t>(modulusLength);
            std::memset(items + total + 2, 0, modulusLength);
            total += 2 + modulusLength;
            exponentWithheld = true;
            continue;
        }
        if (status != QXR_OK) return status;
        const ExportedItem& expected = kExportedItems[p2];
        // The length comes from the item's second byte, and the reply must hold exactly that many
        // bytes after the two header bytes.
        const std::uint32_t itemLength = reply.Length() >= 2 ? ItemLength(reply.Data()[1]) : 0;
        if (reply.Length() < 2 || reply.Length() != 2 + itemLength ||
            (expected.tag && reply.Data()[0] != expected.tag) ||
            (expected.length && itemLength != ExpectedLength(expected, modulusLength)) ||
            total + reply.Length() > kWorkBufferSize)
            return QXR_INVALID_DATA;
        std::memcpy(items + total, reply.Data(), reply.Length());
        total += reply.Length();
    }
    // This check runs only after all eight commands have been sent, and out is not written when it
    // fails.
    if (*length < total) {
        *length = total;
        return QXR_BUFFER_TOO_SMALL;
    }
    // The withheld exponent is computed in place from p, q and e, which sit 2 bytes past their
    // recorded offsets.
    if (exponentWithheld) {
        const QXR status = ComputeRSAPrivateExponent(items + offsets[kPrivateExponentItem] + 2,
                                                     items + offsets[2] + 2, items + offsets[3] + 2,
                                                     items + offsets[7] + 2, bits);
        if (status != QXR_OK) return status;
    }
    std::memcpy(out, items, total);
    *length = total;
    return QXR_OK;
}
