// What the container objects share: the binding to a token and to one record, the answers
// to the provider parameters, and the state of their enumerations.
#pragma once

#include <cstdint>

#include "token/container/ContainerLayout.h"
#include "token/container/IContainer.h"

// The record index of a container object bound to no record (a verification context).
inline constexpr std::uint8_t kNoContainerIndex = 255;

// Whether the record's name field equals name over its 64 bytes.
bool RecordHasName(const ContainerInfoRecord& record, const char* name);
// Empties the record and puts name (cut to 64 bytes) into its name field.
void ResetRecord(ContainerInfoRecord* record, const char* name);
// A free record that still holds a name or a pair's bytes: a container creation or deletion,
// a pair generation, a key import or a key deletion wrote it and did not finish, and the
// files at its index belong to no container. A record that names a certificate is not taken
// for one.
bool IsUnfinishedRecord(const ContainerInfoRecord& record);
// Whether a container's key pair may hold a key of the algorithm: RSA-1024, RSA-2048, SM2.
inline bool IsKeyPairAlgorithm(STDALGID algId) {
    return algId == STD_ALG_RSA_1024 || algId == STD_ALG_RSA_2048 || algId == STD_ALG_SM2;
}

class CContainerBase : public IContainer {
public:
    // Holds one reference to token, which may be null.
    explicit CContainerBase(IToken* token);
    ~CContainerBase() override;
    CContainerBase(const CContainerBase&) = delete;
    CContainerBase& operator=(const CContainerBase&) = delete;

    void Release() override;
    QXR GetProvParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length,
                     std::uint32_t flags) override;
    QXR SetProvParam(std::uint32_t param, const std::uint8_t* data, std::uint32_t flags) override;
    std::uint32_t IsKeysetContext(std::uint32_t any) override;
    QXR SM2ZHash(IHash* hash, IKey* publicKey, const std::uint8_t* id,
                 std::uint32_t idLength) override;

    // Binds a new object to its record, right after construction: creates the record
    // (CRYPT_NEWKEYSET), opens it (0) or makes a verification context. name may be null.
    virtual QXR SetParam(std::uint32_t providerFlags, const char* name, std::uint8_t index) = 0;

protected:
    // The masked provider flags.
    std::uint32_t _ExaminedFlags() const { return m_dwProviderFlags & kContainerFlagsExamined; }
    // The provider parameters of the key's containers, of this container's name and of the
    // user PIN.
    QXR _EnumContainerNames(std::uint8_t* out, std::uint32_t* length, std::uint32_t flags);
    QXR _PutContainerName(std::uint8_t* out, std::uint32_t* length);
    QXR _VerifyUserPIN(const char* pin);

    std::uint32_t m_dwProviderFlags = 0;
    IToken* m_pIToken;  // one reference held; null for a container without token
    ContainerInfoRecord m_record = {};
    std::uint8_t m_byIndex = kNoContainerIndex;
    char m_szNames[kContainerCount][kContainerNameSize] = {};
    std::uint32_t m_dwNameCount = 0;
    std::uint32_t m_dwNamePosition = 0;
    std::uint32_t m_dwAlgPosition = 0;
    std::uint32_t m_dwAlgExPosition = 0;
    std::uint64_t m_qwClientWindow = 0;
};
