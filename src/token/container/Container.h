// The container of a present token: one record of the application's record file, with
// the keys and hashes it hands out and owns until it ends or they are destroyed.
#pragma once

#include <cstdint>
#include <list>

#include "token/container/ContainerBase.h"

class CContainer final : public CContainerBase {
public:
    explicit CContainer(IToken* token);
    ~CContainer() override;

    IToken* GetIToken() override;
    std::uint32_t IsRemoved() override;
    QXR GetInfo(ContainerInfoRecord* record) override;
    QXR GetFlags(std::uint32_t* flags) override;
    QXR ImportRootCert(const std::uint8_t* der, std::uint32_t length) override;
    QXR ExportCert(std::uint32_t certificateClass, std::uint32_t keySpec, std::uint8_t* out,
                   std::uint32_t* length) override;
    QXR GenAsymKeyPair(STDALGID algId, std::uint32_t keySpec, IKey** key) override;
    QXR GetUserKey(std::uint32_t keySpec, IKey** key) override;
    QXR GenSessionKey(STDALGID algId, std::uint32_t flags, IKey** key) override;
    QXR ImportSessionKey(STDALGID algId, std::uint32_t flags, const std::uint8_t* data,
                         std::uint32_t length, IKey** key) override;
    QXR ImportTmpPubKey(STDALGID algId, std::uint32_t keySpec, const std::uint8_t* data,
                        std::uint32_t length, IKey** key) override;
    QXR ImportKeyPair(STDALGID algId, std::uint32_t keySpec, const std::uint8_t* privateKeyFile,
                      std::uint32_t privateLength, const std::uint8_t* publicKeyFile,
                      std::uint32_t publicLength, IKey** key) override;
    QXR SetKeyParam(IKey* key, std::uint32_t param, const std::uint8_t* data) override;
    QXR GetKeyParam(IKey* key, std::uint32_t param, std::uint8_t* out,
                    std::uint32_t* length) override;
    QXR DuplicateKey(IKey* key, IKey** copy) override;
    QXR DestroyKey(IKey* key) override;
    QXR CreateHash(STDALGID algId, IHash** hash) override;
    QXR DuplicateHash(IHash* hash, IHash** copy) override;
    QXR DestroyHash(IHash* hash) override;
    QXR IsValidHandle(const void* handle, std::uint32_t kind) override;
    QXR SwitchToCurrentApp(std::uint32_t force) override;
    QXR SM2ZHash(IHash* hash, IKey* publicKey, const std::uint8_t* id,
                 std::uint32_t idLength) override;

    QXR SetParam(std::uint32_t providerFlags, const char* name, std::uint8_t index) override;

protected:
    // Writes der as the certificate of key's pair in this container.
    QXR ImportCertForKey(IKey* key, const std::uint8_t* der);
    // The certificate of key's pair; a null out answers the length.
    QXR ReadCertForKey(IKey* key, std::uint8_t* out, std::uint32_t* length);

    // Reads this object's record again into m_record.
    QXR _ReadRecord();
    // Whether key is a key pair of this container, RSA or SM2.
    bool _HoldsPairOf(IKey* key);
    // Creates the record of a new container: its key files, then the record itself.
    QXR _CreateRecord(const char* name);
    // The record must be in use under name.
    QXR _CheckRecordName(const char* name);

    std::list<IKey*> m_keys;
    std::list<IHash*> m_hashes;
};
