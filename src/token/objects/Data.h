// The PKCS#11 data object: a label, an application name, an object identifier and a value,
// kept in a session or in a data-object file of the token's application. A token object
// labelled "CONTAINER" stands for the key container named by its value instead: creating it
// creates the container, destroying it deletes the container.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/SecurePool.h"
#include "token/objects/Storage.h"

class CData final : public CStorage {
public:
    explicit CData(IToken* token) : CStorage(token) {}

    // The length of the value.
    CK_RV GetObjectSize(CK_ULONG* size) const override;
    // A copy lives in memory only, so it is bound to no card file.
    CK_RV Clone(QXK310::CObject** clone) const override;
    // Set, create and copy only. A stored object that is not modifiable refuses to be set;
    // a container object refuses a new label or value.
    CK_RV IsValidateAttribute(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes,
                              CK_ULONG count) const override;
    // Reads the whole template first and applies it only when the card took it: a new
    // token object is written (or its container created), a stored one is written again
    // as a new file that replaces the old one.
    CK_RV SetAttrValue(ObjectAttrOperation code, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                       ContainerKeyBlock* keyBlock) override;
    // The stored object after another process wrote it again: this object takes the values
    // and the card file of rebuilt, made from that file, and keeps its handles.
    void TakeStoredValuesOf(CData&& rebuilt);

protected:
    // By the card file the object is bound to: a container's, or a data-object file.
    CK_RV _RemoveStoredCopy() override;
    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

private:
    // Present once a template named the attribute, even when empty; in the secure pool when
    // the object is private, as its value may be a secret, on the heap when it is public.
    using Buffer = std::optional<CChosenByteVector>;

    struct DataValues {
        StorageValues storage;
        Buffer application;
        Buffer objectId;
        Buffer value;
    };

    CData(const CData& source) = default;

    DataValues _DataValues() const;
    // The byte strings of the template, kept where the values' privacy says; one over the
    // object's limit is refused.
    static CK_RV _ReadBuffers(const CK_ATTRIBUTE* attributes, CK_ULONG count, DataValues* values);
    // The values' byte strings where their privacy says, moved there when it changed.
    static void _PlaceBuffers(DataValues* values);
    // Cannot fail: the values are moved in.
    void _ApplyDataValues(DataValues&& values);
    bool _IsContainerObject() const;
    bool _IsStoredInDataFile() const;

    // The card side, in DataStore.cpp.
    // A new token object: its container, or a new data-object file; *fileId is its binding.
    CK_RV _StoreNew(const DataValues& values, std::uint16_t* fileId);
    CK_RV _CreateContainer(const DataValues& values, std::uint16_t* fileId);
    // The values in a new data-object file, or in one that replaces the file given.
    CK_RV _WriteDataFile(const DataValues& values, std::uint16_t replacedFileId,
                         std::uint16_t* fileId);
    // The stored object with new attributes, in a new file that replaces the old one.
    CK_RV _Rewrite(const DataValues& values, std::uint16_t* fileId);
    CK_RV _DeleteContainer();

    Buffer m_application;
    Buffer m_objectId;
    Buffer m_value;
};
