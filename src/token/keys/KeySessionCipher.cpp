// The session key's encryption and decryption in the two flavours: PKCS#11 sessions (a
// final with data is a single-part operation; decryption holds the last block back for
// the padding check) and the CryptoAPI (whole blocks; the last piece is deciphered in
// place).
#include <limits>

#include "platform/Log.h"
#include "token/keys/KeySession.h"

namespace {

// Tolerates a null length, so error paths can clear it before the pointer is checked.
void ClearLength(std::uint32_t* length) {
    if (length) *length = 0;
}

// Sizes are computed in 64 bits; one that does not fit the 32-bit output, e.g. 0xFFFFFFF0 buffered
// plus 0x20 new bytes, gives QXR_DATA_LEN_RANGE and leaves *outLength as it was.
QXR ReportLength(std::uint64_t length, std::uint32_t* outLength) {
    if (length > std::numeric_limits<std::uint32_t>::max()) return QXR_DATA_LEN_RANGE;
    *outLength = static_cast<std::uint32_t>(length);
    return QXR_OK;
}

// Logs success at debug level and failures at error level.
QXR LogDecryptExit(const char* name, QXR status) {
    if (status == QXR_OK)
        QXLOG_DBG("Exit %s. rv = 0x%08x", name, status);
    else
        QXLOG_ERR("Exit %s. rv = 0x%08x", name, status);
    return status;
}

}  // namespace

QXR CKeySession::EncryptInit(std::uint32_t forCSP) {
    static constexpr char kName[] = "CKeySession::EncryptInit";
    QXLOG_DBG("Enter %s. bUsingForCSP=%d", kName, static_cast<int>(forCSP));
    if (!m_bInit) {
        QXLOG_ERR(
            "CKeySession::EncryptInit return QXR_KEY_OPERATION_NOT_INITIALIZED. m_bInit is "
            "False!");
        return QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    // Starting an encryption ends any decryption under way, so the key runs one operation at a
    // time; the started flag follows the engine's result.
    const QXR status = m_pEngine->EncryptInit();
    m_bEncryptStarted = status == QXR_OK;
    m_bDecryptStarted = false;
    if (status != QXR_OK) QXLOG_ERR("CKeySession::EncryptInit failed. rv = 0x%08x", status);
    QXLOG_DBG("Exit %s. rv = 0x%08x", kName, status);
    return status;
}

QXR CKeySession::EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                               std::uint32_t* outLength, std::uint32_t) {
    if (!m_bInit) {
        QXLOG_ERR(
            "CKeySession::EncryptUpdate return QXR_KEY_OPERATION_NOT_INITIALIZED. m_bInit "
            "is False!");
        return QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    if (!m_bEncryptStarted) {
        ClearLength(outLength);
        QXLOG_ERR(
            "CKeySession::EncryptUpdate return QXR_KEY_OPERATION_NOT_INITIALIZED. "
            "m_bInitEncrypt is False!");
        return QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    // Missing or empty input ends the operation, so a new EncryptInit is needed.
    if (!in || !inLength || !outLength) {
        ClearLength(outLength);
        m_bEncryptStarted = false;
        QXLOG_ERR("CKeySession::EncryptUpdate return failed. pbIn == NULL or dwInLen == 0");
        return QXR_INVALID_PARAM;
    }
    // A null out asks only for the length and keeps the operation: stream mode gives inLength,
    // other modes the whole blocks of buffered plus new bytes, e.g. 5 buffered and 40 new with
    // 16-byte blocks give 45 - 13 = 32.
    if (!out) {
        const std::uint32_t block = m_pEngine->GetBlockLen();
        const std::uint64_t total = std::uint64_t{m_pEngine->GetBufferedLen()} + inLength;
        return ReportLength(
            m_pEngine->GetMode() == SYMM_MODE_STREAM ? inLength : total - total % block, outLength);
    }
    const QXR status = m_pEngine->EncryptUpdate(in, inLength, out, outLength);
    // An engine failure ends the operation.
    if (status != QXR_OK) {
        m_bEncryptStarted = false;
        QXLOG_ERR(
            "CKeySession::EncryptUpdate return failed. m_pISymmBase->EncryptUpdate return "
            "0x%08x",
            status);
    }
    return status;
}

QXR CKeySession::EncryptFinal(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                              std::uint32_t* outLength, std::uint32_t forCSP) {
    static constexpr char kName[] = "CKeySession::EncryptFinal";
    if (!m_bInit) {
        QXLOG_ERR(
            "CKeySession::EncryptFinal return QXR_KEY_OPERATION_NOT_INITIALIZED. m_bInit "
            "is False!");
        return QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    if (!m_bEncryptStarted) {
        ClearLength(outLength);
        QXLOG_ERR(
            "CKeySession::EncryptFinal return QXR_KEY_OPERATION_NOT_INITIALIZED. "
            "m_bInitEncrypt is False!");
        return QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    QXR status = QXR_OK;
    // Input may be null only with a zero length.
    if (!outLength || (!in && inLength)) {
        status = QXR_INVALID_PARAM;
    } else if (!forCSP && in && inLength) {
        status = m_pEngine->Encrypt(in, inLength, out, outLength);
    } else {
        status = _EncryptRest(in, inLength, out, outLength);
    }
    // A length query keeps the operation.
    if (status == QXR_OK && !out) return QXR_OK;
    // Every other outcome, success with output or any failure, ends the operation.
    m_bEncryptStarted = false;
    QXLOG_DBG("Exit %s. rv = 0x%08x", kName, status);
    return status;
}

// The end of a multi-part encryption, or the CryptoAPI's last piece: the data through an
// update, then the engine's final behind it in the room left.
QXR CKeySession::_EncryptRest(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                              std::uint32_t* outLength) {
    const std::uint32_t padding = m_pEngine->GetPaddingType();
    const std::uint32_t mode = m_pEngine->GetMode();
    const std::uint32_t block = m_pEngine->GetBlockLen();
    const std::uint64_t total = std::uint64_t{m_pEngine->GetBufferedLen()} + inLength;
    // Without padding, a block mode needs whole blocks in total: 5 buffered and 20 new bytes with
    // a 16-byte block make 25 and are refused with kSymmDataLenRange.
    if (padding == SYMM_PADDING_NONE && mode != SYMM_MODE_STREAM && total % block) {
        *outLength = 0;
        QXLOG_ERR(
            "CKeySession::EncryptFinal failed. PaddingType=dwPaddingType. EncryptDataSize "
            "is not correct. dwInLen + dwReservedDataSize=0x%08x",
            static_cast<std::uint32_t>(total));
        return kSymmDataLenRange;
    }
    // Padding types above SYMM_PADDING_BLOCK are refused.
    if (padding > SYMM_PADDING_BLOCK) {
        QXLOG_ERR(
            "CKeySession::EncryptFinal failed. PaddingType is incorrect! dwPaddingType=0x%02x",
            padding);
        return QXR_INVALID_PARAM;
    }
    // The length query gives inLength in stream mode, else the whole blocks of total plus the
    // padding type times the block length, e.g. 45 bytes with 16-byte blocks give 32 plus padding
    // * 16.
    if (!out) {
        return ReportLength(
            mode == SYMM_MODE_STREAM ? inLength : total - total % block + padding * block,
            outLength);
    }
    // The caller's room is shared: the update writes first bytes at out, the final gets room -
    // first directly behind them, and *outLength changes only when both succeed.
    const std::uint32_t room = *outLength;
    std::uint32_t first = room;
    QXR status = m_pEngine->EncryptUpdate(in, inLength, out, &first);
    if (status != QXR_OK) {
        QXLOG_ERR("CKeySession::EncryptFinal failed. m_pISymmBase->EncryptUpdate return 0x%08x",
                  status);
        return status;
    }
    std::uint32_t second = room - first;
    status = m_pEngine->EncryptFinal(out + first, &second);
    if (status != QXR_OK) {
        QXLOG_ERR("CKeySession::EncryptFinal failed. m_pISymmBase->EncryptFinal return 0x%08x",
                  status);
        return status;
    }
    *outLength = first + second;
    return QXR_OK;
}

QXR CKeySession::DecryptInit(std::uint32_t) {
    static constexpr char kName[] = "CKeySession::DecryptInit";
    QXLOG_DBG("Enter %s.", kName);
    if (!m_bInit) {
        QXLOG_ERR("CKeySession::DecryptInit. m_bInit is FALSE.");
        return QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    // Starting a decryption likewise ends any encryption under way.
    const QXR status = m_pEngine->DecryptInit();
    m_bEncryptStarted = false;
    m_bDecryptStarted = status == QXR_OK;
    if (status != QXR_OK)
        QXLOG_ERR("CKeySession::DecryptInit failed. m_pISymmBase->DecryptInit return 0x%08x.",
                  status);
    QXLOG_DBG("Exit %s. rv = 0x%08x", kName, status);
    return status;
}

QXR CKeySession::DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                               std::uint32_t* outLength, std::uint32_t forCSP) {
    static constexpr char kName[] = "CKeySession::DecryptUpdate";
    QXLOG_DBG("Enter %s.bUsingForCSP:%d", kName, static_cast<int>(forCSP));
    if (!m_bInit) return LogDecryptExit(kName, QXR_KEY_OPERATION_NOT_INITIALIZED);
    if (!m_bDecryptStarted) {
        ClearLength(outLength);
        return LogDecryptExit(kName, QXR_KEY_OPERATION_NOT_INITIALIZED);
    }
    // Any failure, parameter errors included, ends the decryption; success, a length query
    // included, keeps it.
    const QXR status = forCSP ? _DecryptUpdateForCSP(in, inLength, out, outLength)
                              : _DecryptUpdateForP11(in, inLength, out, outLength);
    if (status != QXR_OK) m_bDecryptStarted = false;
    return LogDecryptExit(kName, status);
}

QXR CKeySession::_DecryptUpdateForCSP(const std::uint8_t* in, std::uint32_t inLength,
                                      std::uint8_t* out, std::uint32_t* outLength) {
    // The CryptoAPI flavour has no length query: out is required.
    if (!in || !inLength || !out || !outLength) {
        ClearLength(outLength);
        return QXR_INVALID_PARAM;
    }
    // Input must be whole blocks, e.g. 32 bytes with a 16-byte block; 20 gives QXR_INVALID_DATA
    // with *outLength cleared.
    if (inLength % m_pEngine->GetBlockLen()) {
        *outLength = 0;
        return QXR_INVALID_DATA;
    }
    const QXR status = m_pEngine->DecryptUpdate(in, inLength, out, outLength, false);
    if (status != QXR_OK)
        QXLOG_ERR("DecryptUpdateForCSP failed. DecryptUpdate return 0x%08x", status);
    return status;
}

QXR CKeySession::_DecryptUpdateForP11(const std::uint8_t* in, std::uint32_t inLength,
                                      std::uint8_t* out, std::uint32_t* outLength) {
    if (!in || !inLength || !outLength) {
        ClearLength(outLength);
        return QXR_INVALID_PARAM;
    }
    // In the length query, block padding with a block-multiple total holds the last block back:
    // with 16-byte blocks, 32 bytes report 16 and 40 report 32. A nonzero inLength makes such a
    // total at least one block, so whole - block stays at or above zero.
    if (!out) {
        const std::uint32_t block = m_pEngine->GetBlockLen();
        const std::uint32_t padding = m_pEngine->GetPaddingType();
        const std::uint64_t total = std::uint64_t{m_pEngine->GetBufferedLen()} + inLength;
        const std::uint64_t whole = total - total % block;
        if (padding == SYMM_PADDING_BLOCK)
            return ReportLength(total % block ? whole : whole - block, outLength);
        // Without padding, stream mode gives inLength and other modes all whole blocks; another
        // padding type cannot be sized and gives QXR_FAILED.
        if (padding == SYMM_PADDING_NONE)
            return ReportLength(m_pEngine->GetMode() == SYMM_MODE_STREAM ? inLength : whole,
                                outLength);
        QXLOG_ERR("DecryptUpdateForP11 failed. dwPaddingType = 0x%08x. Calc dwOutLen failed.",
                  padding);
        return QXR_FAILED;
    }
    const QXR status = m_pEngine->DecryptUpdate(in, inLength, out, outLength, true);
    if (status != QXR_OK)
        QXLOG_ERR("DecryptUpdateForP11 failed. DecryptUpdate return 0x%08x", status);
    return status;
}

QXR CKeySession::DecryptFinal(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                              std::uint32_t* outLength, std::uint32_t forCSP) {
    static constexpr char kName[] = "CKeySession::DecryptFinal";
    QXLOG_DBG("Enter %s.bUsingForCSP:%d", kName, static_cast<int>(forCSP));
    if (!m_bInit) return LogDecryptExit(kName, QXR_KEY_OPERATION_NOT_INITIALIZED);
    if (!m_bDecryptStarted) {
        ClearLength(outLength);
        return LogDecryptExit(kName, QXR_KEY_OPERATION_NOT_INITIALIZED);
    }
    QXR status = QXR_OK;
    // The CryptoAPI finishes in place; PKCS#11 with data decrypts in one part through Decrypt, and
    // PKCS#11 without data finishes what the updates held back.
    if (forCSP)
        status = _DecryptFinalForCSP(in, inLength, out, outLength);
    else if (in && inLength)
        status = m_pEngine->Decrypt(in, inLength, out, outLength);
    else
        status = _DecryptFinalForP11(in, inLength, out, outLength);
    // A length query keeps the operation.
    if (status == QXR_OK && !out) return LogDecryptExit(kName, QXR_OK);
    // As in EncryptFinal, everything but a successful length query ends the operation.
    m_bDecryptStarted = false;
    return LogDecryptExit(kName, status);
}

// In place: the ciphertext is read from out, over *outLength bytes.
QXR CKeySession::_DecryptFinalForCSP(const std::uint8_t* in, std::uint32_t inLength,
                                     std::uint8_t* out, std::uint32_t* outLength) {
    // in must be given and whole blocks long, e.g. 16 or 32 bytes for a 16-byte block, though the
    // bytes deciphered are those already in out.
    if (!in || !inLength || !out || !outLength) return QXR_INVALID_PARAM;
    if (inLength % m_pEngine->GetBlockLen()) return QXR_INVALID_DATA;
    const QXR status = m_pEngine->DecryptFinal(out, outLength, false);
    if (status != QXR_OK)
        QXLOG_ERR("DecryptFinalForCSP failed. m_pISymmBase->DecryptFinal return 0x%08x.", status);
    return status;
}

// The end of a multi-part decryption: what the updates held back.
QXR CKeySession::_DecryptFinalForP11(const std::uint8_t* in, std::uint32_t inLength,
                                     std::uint8_t* out, std::uint32_t* outLength) {
    // Reached only when in is null or inLength is 0, so past this check inLength is 0 and total is
    // the buffered bytes alone.
    if (!outLength || (!in && inLength)) return QXR_INVALID_PARAM;
    if (m_pEngine->GetPaddingType() > SYMM_PADDING_BLOCK) return QXR_INVALID_PARAM;
    const std::uint32_t block = m_pEngine->GetBlockLen();
    const std::uint64_t total = std::uint64_t{m_pEngine->GetBufferedLen()} + inLength;
    // Outside stream mode the buffered bytes must be whole blocks, e.g. 16 or 32 with a 16-byte
    // block; 20 gives kSymmDataLenRange with *outLength cleared.
    if (m_pEngine->GetMode() != SYMM_MODE_STREAM && total % block) {
        *outLength = 0;
        return kSymmDataLenRange;
    }
    // The length query reports total rounded down to whole blocks.
    if (!out) return ReportLength(total - total % block, outLength);
    const QXR status = m_pEngine->DecryptFinal(out, outLength, true);
    if (status != QXR_OK)
        QXLOG_ERR("DecryptFinalForP11 failed. DecryptFinal return 0x%08x", status);
    return status;
}
