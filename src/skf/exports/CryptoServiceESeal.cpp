// The e-seal exports: seal data and the two key indexes of an application. They answer their
// own QXR_EPS_ codes unmapped for handles, arguments and the login; card and object statuses
// are mapped as everywhere else. All of them need the application's user PIN.
#include <cstddef>
#include <cstring>

#include "skf/frame/SKFExportFrame.h"
#include "skf/frame/StatusMap.h"

namespace {

// The two key indexes the e-seal exports accept. IsESealKeyIndex refuses any other value, and
// CardKeySlot turns A2 into 0 and A6 into 1.
constexpr ULONG kESealKeyA2 = 0xA2;
constexpr ULONG kESealKeyA6 = 0xA6;
// The SM4 block size in bytes. Input and seal data lengths must be whole multiples of it, and the
// IV, the diversification component and the MAC are one block each.
constexpr ULONG kBlock = 16;
// Upper bound on the seal data EPS_WriteESealData accepts: 32768 bytes, which is 2048 blocks.
constexpr ULONG kMaxSealData = 32768;
// The deciphered e-seal key must be exactly this long. kMaxDecryptedKey only sizes the buffer
// ECCDecrypt writes into.
constexpr ULONG kESealKeyLength = 16;
constexpr std::size_t kMaxDecryptedKey = 256;
// Mode values for the card's EPSEncryptAndDecrypt, chosen by IsECB: SGD_SM4_ECB maps to 2,
// SGD_SM4_CBC to 1.
constexpr std::uint32_t kCardModeECB = 2;
constexpr std::uint32_t kCardModeCBC = 1;

bool IsESealKeyIndex(ULONG ulKeyIndex) {
    return ulKeyIndex == kESealKeyA2 || ulKeyIndex == kESealKeyA6;
}

// Zero is refused. For example 0 and 20 fail, while 16 and 32 pass.
bool IsWholeBlocks(ULONG ulLength) { return ulLength != 0 && ulLength % kBlock == 0; }

// The handle check that comes before anything else; a failure is the e-seal code of the
// handle's kind.
template <class T>
ULONG FindESealObject(const char* szExport, HANDLE handle, ULONG ulInvalid, CSKeyRef<T>* object) {
    using Lookup = skf_frame_detail::HandleLookup<T>;
    // The manager's lookup is reached through a member-function pointer chosen by T, so one
    // function serves applications and containers. A failed lookup's own result is dropped and
    // ulInvalid is returned instead.
    if ((CKeyObjectManager::GetInstance()->*Lookup::kLookup)(handle, object) == SAR_OK)
        return SAR_OK;
    skf_frame_detail::LogLookupFailure(Lookup::kName, szExport, ulInvalid);
    return ulInvalid;
}

// The user PIN of the application verified through this handle.
ULONG CheckESealUser(const CSKeyApplication& application) {
    // Any failure of the rights check is logged with its own code, then reported as
    // QXR_EPS_NOT_LOGGED_IN whatever that code was.
    const ULONG ulResult = application.CheckOperationRights(SECURE_USER_ACCOUNT);
    if (ulResult == SAR_OK) return SAR_OK;
    SKF_LOG(LOG_ERR, "CheckOperationRights failed! usrv = 0x%08x.", ulResult);
    return QXR_EPS_NOT_LOGGED_IN;
}

ULONG LoggedResult(const char* szFormat, QXR usrv) {
    // Only QXR_OK is silent. Every other status is logged and mapped, with no 6A 80 special case.
    if (usrv == QXR_OK) return SAR_OK;
    SKF_LOG(LOG_ERR, szFormat, usrv);
    return ConvertUsrvToSAR(usrv);
}

enum class ESealCipher { Encrypt, Decrypt, Mac };

// The arguments of EPS_Encrypt, EPS_Decrypt and EPS_Mac.
struct ESealCipherCall {
    // Selects the operation. Mac runs as encryption and keeps only the last block of the output.
    ESealCipher kind;
    ULONG ulKeyIndex;
    ULONG ulAlgId;
    const BYTE* pbIVData;
    ULONG ulIVLen;
    ULONG ulDivCount;
    const BYTE* pbDivComponent;
    ULONG ulDivComponentLen;
    const BYTE* pbInputData;
    ULONG ulInputLen;
    BYTE* pbOutputData;
    // In: the capacity of pbOutputData. Out: the bytes written, or the needed size when
    // pbOutputData is null.
    ULONG* pulOutputDataLen;

    bool IsECB() const { return ulAlgId == SGD_SM4_ECB; }
    // A MAC is computed by encrypting, so only Decrypt runs the cipher backwards.
    bool Encrypts() const { return kind != ESealCipher::Decrypt; }
    // A MAC is one block whatever the input; encryption and decryption give as many bytes as they
    // take. For 48 input bytes: 48 for Encrypt or Decrypt, 16 for Mac.
    ULONG OutputLength() const { return kind == ESealCipher::Mac ? kBlock : ulInputLen; }
};

// The checks run in a fixed order, and the first failure wins with its own e-seal code. The order
// is key index, algorithm, input pointer, input length, output length pointer, then the IV (CBC
// only) and the diversification component (only when ulDivCount is non-zero).
ULONG CheckCipherArguments(const char* szExport, const ESealCipherCall& call) {
    if (!IsESealKeyIndex(call.ulKeyIndex)) {
        SKF_LOG(LOG_ERR, "%s-ulKeyIndex is invalid. ulKeyIndex=0x%08x.", szExport, call.ulKeyIndex);
        return QXR_EPS_INVALID_KEY_INDEX;
    }
    if (call.ulAlgId != SGD_SM4_ECB && call.ulAlgId != SGD_SM4_CBC) {
        SKF_LOG(LOG_ERR, "%s-ulAlgId is invalid.", szExport);
        return QXR_EPS_INVALID_PARAM;
    }
    if (!call.pbInputData) {
        SKF_LOG(LOG_ERR, "%s-pbInputData is invalid. pbInputData is NULL.", szExport);
        return QXR_EPS_INVALID_PARAM;
    }
    if (!IsWholeBlocks(call.ulInputLen)) {
        SKF_LOG(LOG_ERR, "%s-ulInputLen is invalid. ulInputLen=0x%08x.", szExport, call.ulInputLen);
        return QXR_EPS_INVALID_LENGTH;
    }
    if (!call.pulOutputDataLen) {
        SKF_LOG(LOG_ERR, "%s-pulOutputDataLen is invalid. pulOutputDataLen is NULL.", szExport);
        return QXR_EPS_INVALID_LENGTH;
    }
    // In ECB mode the IV pointer and IV length are not looked at.
    if (!call.IsECB() && !call.pbIVData) {
        SKF_LOG(LOG_ERR, "%s-pbIVData is invalid. pbIVData is NULL.", szExport);
        return QXR_EPS_INVALID_PARAM;
    }
    if (!call.IsECB() && call.ulIVLen != kBlock) {
        SKF_LOG(LOG_ERR, "%s-ulIVLen is invalid. ulIVLen=0x%08x.", szExport, call.ulIVLen);
        return QXR_EPS_INVALID_LENGTH;
    }
    // With ulDivCount zero the component is ignored. Otherwise it must be present and exactly one
    // 16-byte block.
    if (call.ulDivCount != 0 && !call.pbDivComponent) {
        SKF_LOG(LOG_ERR, "%s-pbDivComponent is invalid. pbDivComponent is NULL.", szExport);
        return QXR_EPS_INVALID_PARAM;
    }
    if (call.ulDivCount != 0 && call.ulDivComponentLen != kBlock) {
        SKF_LOG(LOG_ERR, "%s-ulDivComponentLen is invalid. ulDivComponentLen=0x%08x.", szExport,
                call.ulDivComponentLen);
        return QXR_EPS_INVALID_LENGTH;
    }
    return SAR_OK;
}

// The input through the card's cipher under the key index, into work.
ULONG RunOnCard(CSKeyApplication& application, const ESealCipherCall& call, CWipedBuffer& work) {
    // length receives the card's output length. The caller copies from work by ulInputLen, not by
    // this value.
    std::uint32_t length = call.ulInputLen;
    // ECB passes no IV and a zero IV length to the card. The encrypt flag is true for both Encrypt
    // and Mac.
    const QXR usrv = application.GetSKDevice()->GetIDevice()->EPSEncryptAndDecrypt(
        false, call.ulKeyIndex, call.IsECB() ? kCardModeECB : kCardModeCBC, call.Encrypts(),
        call.IsECB() ? nullptr : call.pbIVData, call.IsECB() ? 0 : call.ulIVLen, call.pbInputData,
        call.ulInputLen, work.Data(), &length);
    return LoggedResult("ESealEncryptAndDecrypt failed. usrv=0x%08x", usrv);
}

// The diversified key: the component enciphered ulDivCount times by the card under the key
// index, with the call's mode and IV.
ULONG DiversifyKey(CSKeyApplication& application, const ESealCipherCall& call,
                   CSecretBytes<kBlock>& key) {
    // The component is copied into the key buffer, then enciphered in place once per round under
    // the card key of ulKeyIndex. For example, ulDivCount 2 gives E(E(component)). The only caller
    // comes here only when ulDivCount is non-zero.
    std::memcpy(key.Data(), call.pbDivComponent, kBlock);
    IDevice* card = application.GetSKDevice()->GetIDevice();
    for (ULONG round = 0; round < call.ulDivCount; ++round) {
        std::uint32_t length = kBlock;
        // The direction is always encrypt, whatever the call's kind; only the mode and the IV
        // follow the call.
        const QXR usrv = card->EPSEncryptAndDecrypt(
            false, call.ulKeyIndex, call.IsECB() ? kCardModeECB : kCardModeCBC, true,
            call.IsECB() ? nullptr : call.pbIVData, call.IsECB() ? 0 : call.ulIVLen, key.Data(),
            kBlock, key.Data(), &length);
        if (usrv != QXR_OK) return LoggedResult("EPSEncryptAndDecrypt failed. usrv=0x%08x", usrv);
    }
    return SAR_OK;
}

// The input through SM4 in software under the diversified key, into work.
ULONG RunDiversified(CSKeyApplication& application, const ESealCipherCall& call,
                     CWipedBuffer& work) {
    CSecretBytes<kBlock> divKey;
    ULONG ulResult = DiversifyKey(application, call, divKey);
    if (ulResult != SAR_OK) return ulResult;
    auto key =
        CSKeyRef<CSKeySymmKey>::Adopt(new CSKeySymmKey(application.GetSKDevice(), call.ulAlgId));
    const bool bDecrypt = call.kind == ESealCipher::Decrypt;
    ulResult =
        LoggedResult(bDecrypt ? "SetSymKey failed. usrv=0x%08x" : "SetSymKey failed. usrv = 0x%08x",
                     key->SetSymKey(divKey.Data()));
    if (ulResult != SAR_OK) return ulResult;
    BLOCKCIPHERPARAM param{};
    // For ECB the IV stays zeroed; IVLen is set to one block in both modes.
    if (!call.IsECB()) std::memcpy(param.IV, call.pbIVData, kBlock);
    param.IVLen = kBlock;
    // Mac takes the encrypt path here, because bDecrypt is false for it.
    ulResult = LoggedResult(
        bDecrypt ? "DecryptInit failed. usrv = 0x%08x" : "EncryptInit failed. usrv = 0x%08x",
        bDecrypt ? key->DecryptInit(&param) : key->EncryptInit(&param));
    if (ulResult != SAR_OK) return ulResult;
    std::uint32_t length = call.ulInputLen;
    const QXR usrv = bDecrypt
                         ? key->Decrypt(call.pbInputData, call.ulInputLen, work.Data(), &length)
                         : key->Encrypt(call.pbInputData, call.ulInputLen, work.Data(), &length);
    if (usrv == QXR_OK) return SAR_OK;
    SKF_LOG(LOG_ERR, bDecrypt ? "Decrypt failed. usrv = 0x%08x" : "Encrypt failed. usrv = 0x%08x",
            usrv);
    // A data-length-range status from the cipher becomes SAR_INDATALENERR; all other statuses are
    // mapped.
    return usrv == QXR_DATA_LEN_RANGE ? SAR_INDATALENERR : ConvertUsrvToSAR(usrv);
}

ULONG RunESealCipher(const char* szExport, HAPPLICATION hApplication, const ESealCipherCall& call) {
    // The handle is resolved and the arguments are checked before any lock is taken, so these
    // failures never reach the card.
    CSKeyRef<CSKeyApplication> found;
    ULONG ulResult = FindESealObject(szExport, hApplication, QXR_EPS_INVALID_APPLICATION, &found);
    if (ulResult != SAR_OK) return ulResult;
    if ((ulResult = CheckCipherArguments(szExport, call)) != SAR_OK) return ulResult;
    auto operation = [&](CSKeyApplication& application) -> ULONG {
        const ULONG ulNeeded = call.OutputLength();
        // A null output buffer makes this a size query. The needed length is returned before the
        // login check, so a size query works without the user PIN.
        if (!call.pbOutputData) {
            *call.pulOutputDataLen = ulNeeded;
            return SAR_OK;
        }
        // A buffer that is too small fails with QXR_EPS_INVALID_LENGTH and leaves
        // *pulOutputDataLen unchanged. The caller learns the size only from a size query.
        if (*call.pulOutputDataLen < ulNeeded) {
            if (call.kind == ESealCipher::Mac)
                SKF_LOG(LOG_ERR, "%s-ulInputLen is invalid. *pulOutputDataLen=0x%08x.", szExport,
                        *call.pulOutputDataLen);
            else
                SKF_LOG(LOG_ERR,
                        "%s-ulInputLen is invalid. *pulOutputDataLen=0x%08x, ulInputLen=0x%08x.",
                        szExport, *call.pulOutputDataLen, call.ulInputLen);
            return QXR_EPS_INVALID_LENGTH;
        }
        // The user PIN is checked only once the call will really run the cipher.
        if (const ULONG ulUser = CheckESealUser(application)) return ulUser;
        CWipedBuffer work;
        // work holds the whole cipher output, ulInputLen bytes, even for a MAC.
        if (!work.Allocate(call.ulInputLen)) return SAR_MEMORYERR;
        // With no diversification, the card's key index does the work. Otherwise the data runs
        // through a key derived from that index.
        const ULONG ulCipher = call.ulDivCount == 0 ? RunOnCard(application, call, work)
                                                    : RunDiversified(application, call, work);
        if (ulCipher != SAR_OK) return ulCipher;
        // Only the last ulNeeded bytes are copied. For Mac over 48 bytes that starts at offset 32,
        // the final block; for Encrypt and Decrypt it starts at offset 0 and covers all of it.
        std::memcpy(call.pbOutputData, work.Data() + call.ulInputLen - ulNeeded, ulNeeded);
        *call.pulOutputDataLen = ulNeeded;
        return SAR_OK;
    };
    // The operation runs under the frame's lock on the found application, with
    // SKFSwitch::Application.
    return skf_frame_detail::RunLocked(szExport, *found, operation, SKFSwitch::Application);
}

// The byte the card tells the two keys apart by.
std::uint32_t CardKeySlot(ULONG ulKeyIndex) { return ulKeyIndex == kESealKeyA2 ? 0 : 1; }

// The key deciphered with the container's SM2 encryption pair and written to the card twice,
// as the key of record 30 and of record 31 of the index.
ULONG ImportESealKey(CSKeyContainer& container, ULONG ulKeyIndex, const ECCCIPHERBLOB* blob) {
    // The application is reached through the container, and the user PIN is checked before the
    // container type is read.
    CSKeyApplication& application = *container.GetSKeyApplication();
    if (const ULONG ulUser = CheckESealUser(application)) return ulUser;
    ULONG type = 0;
    ULONG ulResult =
        LoggedResult("GetContainerType Failed. usrv = 0x%08x", container.GetContainerType(&type));
    if (ulResult != SAR_OK) return ulResult;
    // Any container type other than SM2 gives SAR_KEYINFOTYPEERR before anything is deciphered.
    if (type != CONTAINER_TYPE_SM2) return SAR_KEYINFOTYPEERR;
    CSecretBytes<kMaxDecryptedKey> key;
    // length starts at the buffer's full size and comes back as the deciphered length, which must
    // then be exactly 16.
    ULONG length = key.Size();
    ulResult = LoggedResult("ECCDecrypt failed. usrv=0x%08x",
                            container.ECCDecrypt(blob, key.Data(), &length, false));
    if (ulResult != SAR_OK) return ulResult;
    if (length != kESealKeyLength) {
        SKF_LOG(LOG_ERR, "pSKeyApplication ECCDecrypt ulDataLen is invalid. ulResult=0x%08x",
                QXR_EPS_INVALID_LENGTH);
        return QXR_EPS_INVALID_LENGTH;
    }
    IDevice* card = container.GetSKDevice()->GetIDevice();
    // There are two imports, the first with bFirst true. A failure in the second returns with the
    // first already written to the card.
    for (const bool bFirst : {true, false}) {
        ulResult = LoggedResult(
            "EPSImportSymmKey failed. usrv=0x%08x",
            card->EPSImportSymmKey(CardKeySlot(ulKeyIndex), bFirst, key.Data(), kESealKeyLength));
        if (ulResult != SAR_OK) return ulResult;
    }
    return SAR_OK;
}

ULONG ReadSealData(CSKeyApplication& application, ULONG ulKeyIndex, BYTE* pbData,
                   ULONG* pulDataLen) {
    // The file size is read before the user check, and the read buffer is sized to it.
    std::uint32_t size = 0;
    ULONG ulResult = LoggedResult("pSKeyApplication GetFileInfo failed. rv=0x%08x",
                                  application.GetESealFileSize(&size));
    if (ulResult != SAR_OK) return ulResult;
    if ((ulResult = CheckESealUser(application)) != SAR_OK) return ulResult;
    CWipedBuffer data;
    if (!data.Allocate(size)) return SAR_MEMORYERR;
    std::uint32_t length = size;
    ulResult = LoggedResult("pSKeyApplication ReadESealFile failed. rv=0x%08x",
                            application.ReadESealFile(true, ulKeyIndex, data.Data(), &length));
    if (ulResult != SAR_OK) return ulResult;
    // A null pbData makes this a size query, yet the file is still read in full; *pulDataLen gets
    // the length read.
    if (pbData) {
        // A buffer that is too small returns QXR_EPS_BUFFER_TOO_SMALL and leaves *pulDataLen
        // unchanged.
        if (*pulDataLen < length) {
            SKF_LOG(LOG_ERR, "EPS_ReadESealData-ulDataLen is invalid. ulResult=0x%08x",
                    QXR_EPS_BUFFER_TOO_SMALL);
            return QXR_EPS_BUFFER_TOO_SMALL;
        }
        std::memcpy(pbData, data.Data(), length);
    }
    *pulDataLen = length;
    return SAR_OK;
}

}  // namespace

ULONG DEVAPI EPS_ImportSymmKey(HCONTAINER hContainer, ULONG ulKeyIndex, BYTE* pbEncData,
                               ULONG ulEncDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        CSKeyRef<CSKeyContainer> found;
        // The container lookup comes first, so a bad handle is reported ahead of a bad key index
        // or pointer.
        const ULONG ulResult =
            FindESealObject(szExport, hContainer, QXR_EPS_INVALID_CONTAINER, &found);
        if (ulResult != SAR_OK) return ulResult;
        if (!IsESealKeyIndex(ulKeyIndex)) {
            SKF_LOG(LOG_ERR, "EPS_ImportSymmKey-ulKeyIndex is invalid. ulKeyIndex=0x%08x.",
                    ulKeyIndex);
            return QXR_EPS_INVALID_KEY_INDEX;
        }
        if (!pbEncData) {
            SKF_LOG(LOG_ERR, "EPS_ImportSymmKey-pbEncData is invalid. pbEncData is NULL.");
            return QXR_EPS_INVALID_PARAM;
        }
        // pbEncData is taken as an ECCCIPHERBLOB. EccCipherBlobFits judges it against ulEncDataLen
        // before anything inside it is used.
        const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbEncData);
        if (!EccCipherBlobFits(blob, ulEncDataLen)) {
            SKF_LOG(LOG_ERR, "EPS_ImportSymmKey-ulEncDataLen is invalid. ulEncDataLen=0x%08x.",
                    ulEncDataLen);
            return QXR_EPS_INVALID_LENGTH;
        }
        auto operation = [&](CSKeyContainer& container) {
            return ImportESealKey(container, ulKeyIndex, blob);
        };
        const ULONG ulImport =
            skf_frame_detail::RunLocked(szExport, *found, operation, SKFSwitch::Application);
        // A SAR_USER_NOT_LOGGED_IN from inside the locked run is turned into the e-seal code, as
        // CheckESealUser does for its own failure.
        return ulImport == SAR_USER_NOT_LOGGED_IN ? QXR_EPS_NOT_LOGGED_IN : ulImport;
    });
}

ULONG DEVAPI EPS_WriteESealData(HAPPLICATION hApplication, BYTE* pbData, ULONG ulDataSize) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        CSKeyRef<CSKeyApplication> found;
        const ULONG ulResult =
            FindESealObject(szExport, hApplication, QXR_EPS_INVALID_APPLICATION, &found);
        if (ulResult != SAR_OK) return ulResult;
        if (!pbData) {
            SKF_LOG(LOG_ERR, "EPS_WriteESealData-pbData is invalid. pbData is NULL.");
            return QXR_EPS_INVALID_PARAM;
        }
        // Zero, or a length that is not a multiple of 16, gives QXR_EPS_INVALID_LENGTH. Whole
        // blocks above 32768 give QXR_EPS_DATA_TOO_LONG. For example, 20 is invalid, 32784 is too
        // long and 32768 is accepted.
        if (!IsWholeBlocks(ulDataSize) || ulDataSize > kMaxSealData) {
            SKF_LOG(LOG_ERR, "EPS_WriteESealData-ulDataSize is invalid. ulDataSize=0x%08x.",
                    ulDataSize);
            return IsWholeBlocks(ulDataSize) ? QXR_EPS_DATA_TOO_LONG : QXR_EPS_INVALID_LENGTH;
        }
        auto operation = [&](CSKeyApplication& application) -> ULONG {
            // The login is checked inside the lock, just before the seal file is created from the
            // data.
            if (const ULONG ulUser = CheckESealUser(application)) return ulUser;
            return LoggedResult("pSKeyApplication CreateESealFile failed. usrv=0x%08x",
                                application.CreateESealFile(pbData, ulDataSize));
        };
        return skf_frame_detail::RunLocked(szExport, *found, operation, SKFSwitch::Application);
    });
}

ULONG DEVAPI EPS_ReadESealData(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulKeyAlgId,
                               BYTE* pbData, ULONG* pulDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) -> ULONG {
        CSKeyRef<CSKeyApplication> found;
        const ULONG ulResult =
            FindESealObject(szExport, hApplication, QXR_EPS_INVALID_APPLICATION, &found);
        if (ulResult != SAR_OK) return ulResult;
        // Here the argument checks run inside the lock, after the handle lookup. The application
        // is made current by hand only once they pass, which is why RunLocked gets
        // SKFSwitch::None.
        auto operation = [&](CSKeyApplication& application) -> ULONG {
            if (!IsESealKeyIndex(ulKeyIndex)) {
                SKF_LOG(LOG_ERR, "EPS_ReadESealData-ulKeyIndex is invalid. ulKeyIndex=0x%08x.",
                        ulKeyIndex);
                return QXR_EPS_INVALID_KEY_INDEX;
            }
            // Only SM4 ECB is accepted; ulKeyAlgId is not used beyond this check.
            if (ulKeyAlgId != SGD_SM4_ECB) {
                SKF_LOG(LOG_ERR, "EPS_ReadESealData-ulKeyAlgId is invalid.");
                return QXR_EPS_INVALID_PARAM;
            }
            if (!pulDataLen) {
                SKF_LOG(LOG_ERR, "EPS_ReadESealData-ulDataLen is invalid. ulDataLen = NULL.");
                return QXR_EPS_INVALID_LENGTH;
            }
            ULONG ulSwitch = skf_frame_detail::SwitchToApplication(application);
            if (ulSwitch != SAR_OK) return ulSwitch;
            return ReadSealData(application, ulKeyIndex, pbData, pulDataLen);
        };
        return skf_frame_detail::RunLocked(szExport, *found, operation, SKFSwitch::None);
    });
}

ULONG DEVAPI EPS_Encrypt(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgId, BYTE* pbIVData,
                         ULONG ulIVLen, ULONG ulDivCount, BYTE* pbDivComponent,
                         ULONG ulDivComponentLen, BYTE* pbInputData, ULONG ulInputLen,
                         BYTE* pbOutputData, ULONG* pulOutputDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        // The braced list fills ESealCipherCall in field order, so its order must match the
        // struct's fields.
        return RunESealCipher(szExport, hApplication,
                              {ESealCipher::Encrypt, ulKeyIndex, ulAlgId, pbIVData, ulIVLen,
                               ulDivCount, pbDivComponent, ulDivComponentLen, pbInputData,
                               ulInputLen, pbOutputData, pulOutputDataLen});
    });
}

ULONG DEVAPI EPS_Decrypt(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgId, BYTE* pbIVData,
                         ULONG ulIVLen, ULONG ulDivCount, BYTE* pbDivComponent,
                         ULONG ulDivComponentLen, BYTE* pbInputData, ULONG ulInputLen,
                         BYTE* pbOutputData, ULONG* pulOutputDataLen) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        return RunESealCipher(szExport, hApplication,
                              {ESealCipher::Decrypt, ulKeyIndex, ulAlgId, pbIVData, ulIVLen,
                               ulDivCount, pbDivComponent, ulDivComponentLen, pbInputData,
                               ulInputLen, pbOutputData, pulOutputDataLen});
    });
}

ULONG DEVAPI EPS_Mac(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgId, BYTE* pbIVData,
                     ULONG ulIVLen, ULONG ulDivCount, BYTE* pbDivComponent, ULONG ulDivComponentLen,
                     BYTE* pbInputData, ULONG ulInputLen, BYTE* pbMacData, ULONG* pulMacLen) {
    return RunSKFExport(__func__, [&](const char* szExport) {
        // pbMacData and pulMacLen take the output slots; a MAC is one 16-byte block.
        return RunESealCipher(
            szExport, hApplication,
            {ESealCipher::Mac, ulKeyIndex, ulAlgId, pbIVData, ulIVLen, ulDivCount, pbDivComponent,
             ulDivComponentLen, pbInputData, ulInputLen, pbMacData, pulMacLen});
    });
}
