// The card side of data objects kept in data-object files: the new object's file, and a
// stored object written again.
#include <cstring>
#include <new>

#include "platform/Log.h"
#include "platform/SecureMemory.h"
#include "token/objects/Data.h"
#include "token/objects/DataObjectCard.h"
#include "token/token/IToken.h"

namespace {

// Only a label of exactly these nine characters makes _StoreNew build a container rather than a
// data-object file.
constexpr char kContainerLabel[] = "CONTAINER";

// An absent buffer gives an empty vector, so a missing field is stored with length 0.
std::vector<std::uint8_t> BufferBytes(const std::optional<CChosenByteVector>& buffer) {
    return buffer ? std::vector<std::uint8_t>(buffer->begin(), buffer->end())
                  : std::vector<std::uint8_t>{};
}

// The file and the content it was built from, wiped once written: the value may be secret.
struct CWrittenContent {
    DataObjectContent content;
    std::vector<std::uint8_t> file;
    // Runs on every return of _WriteDataFile, the failure returns included.
    ~CWrittenContent() {
        SecureZeroMemory(content.value.data(), content.value.size());
        SecureZeroMemory(file.data(), file.size());
    }
};

}  // namespace

CK_RV CData::_StoreNew(const DataValues& values, std::uint16_t* fileId) {
    const auto& label = values.storage.szLabel;
    // strnlen rejects a longer label such as "CONTAINERS" (10, not 9), and memcmp, which also
    // compares the terminator, rejects any other nine characters.
    const bool container = ::strnlen(label.data(), label.size()) == sizeof kContainerLabel - 1 &&
                           std::memcmp(label.data(), kContainerLabel, sizeof kContainerLabel) == 0;
    return container ? _CreateContainer(values, fileId) : _WriteDataFile(values, 0, fileId);
}

CK_RV CData::_WriteDataFile(const DataValues& values, std::uint16_t replacedFileId,
                            std::uint16_t* fileId) {
    CWrittenContent written;
    DataObjectContent& content = written.content;
    std::vector<std::uint8_t>& file = written.file;
    QXR built = QXR_OK;
    try {
        const auto& label = values.storage.szLabel;
        // strnlen stops at the first NUL or at the field's end, so no terminator is stored.
        content.label.assign(label.data(), label.data() + ::strnlen(label.data(), label.size()));
        content.application = BufferBytes(values.application);
        content.objectId = BufferBytes(values.objectId);
        content.value = BufferBytes(values.value);
        content.bPrivate = values.storage.bPrivate ? 1 : 0;
        content.bModifiable = values.storage.bModifiable ? 1 : 0;
        // Allocation failures inside the try become CKR_HOST_MEMORY, and so does any build result
        // other than QXR_OK or QXR_DATA_LEN_RANGE.
        built = BuildDataObjectFile(content, &file);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
    if (built == QXR_DATA_LEN_RANGE) {
        QXLOG_ERR("The data object is too large for its file. rv = 0x%08lx",
                  CKR_ATTRIBUTE_VALUE_INVALID);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (built != QXR_OK) return CKR_HOST_MEMORY;
    IDevice* device = m_pIToken->GetIDevice();
    const bool bPrivate = values.storage.bPrivate;
    // A nonzero replacedFileId replaces that file; 0 writes a new one, as _StoreNew asks.
    return replacedFileId ? ReplaceDataObjectFile(device, replacedFileId, file, bPrivate, fileId)
                          : WriteNewDataObjectFile(device, file, bPrivate, fileId);
}

CK_RV CData::_Rewrite(const DataValues& values, std::uint16_t* fileId) {
    std::uint16_t written = 0;
    // With m_wObjectFID at 0 this writes a new file instead of replacing one; on failure *fileId
    // and the token are left untouched.
    const CK_RV rv = _WriteDataFile(values, m_wObjectFID, &written);
    if (rv != CKR_OK) return rv;
    *fileId = written;
    // The token learns the old and new file ids only after the write has succeeded.
    m_pIToken->NotifyDataObjectMoved(m_wObjectFID, written);
    return CKR_OK;
}
