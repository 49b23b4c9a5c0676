// The containers of a key's application, in the model of a cryptographic service provider:
// a container is opened or created with the provider flags of an acquired context, hands
// out key and hash objects, and answers provider and key parameters. The order of the
// operations is the interface.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/StatusCode.h"
#include "softcrypto/AlgorithmId.h"
#include "token/container/ContainerAppFiles.h"
#include "token/token/IToken.h"

class IHash;
class IKey;

// Provider flags; only the bits of kContainerFlagsExamined are looked at.
inline constexpr std::uint32_t CRYPT_NEWKEYSET = 0x8;
inline constexpr std::uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr std::uint32_t kContainerFlagsExamined = 0xF0000018;

// Type masks of the container enumeration.
inline constexpr std::uint32_t kContainerMaskProvider = 0x03;
inline constexpr std::uint32_t kContainerMaskAll = 0x13;

// Kinds of IsValidHandle.
inline constexpr std::uint32_t kContainerHandleHash = 1;
inline constexpr std::uint32_t kContainerHandleKey = 2;

// Not reference counted: Release deletes the container, which has one owner.
class IContainer {
public:
    virtual ~IContainer() = default;

    virtual void Release() = 0;
    // No reference is added.
    virtual IToken* GetIToken() = 0;
    virtual std::uint32_t IsRemoved() = 0;
    virtual QXR GetInfo(ContainerInfoRecord* record) = 0;
    virtual QXR GetFlags(std::uint32_t* flags) = 0;
    virtual QXR ImportRootCert(const std::uint8_t* der, std::uint32_t length) = 0;
    virtual QXR ExportCert(std::uint32_t certificateClass, std::uint32_t keySpec, std::uint8_t* out,
                           std::uint32_t* length) = 0;
    virtual QXR GenAsymKeyPair(STDALGID algId, std::uint32_t keySpec, IKey** key) = 0;
    virtual QXR GetUserKey(std::uint32_t keySpec, IKey** key) = 0;
    virtual QXR GenSessionKey(STDALGID algId, std::uint32_t flags, IKey** key) = 0;
    virtual QXR ImportSessionKey(STDALGID algId, std::uint32_t flags, const std::uint8_t* data,
                                 std::uint32_t length, IKey** key) = 0;
    virtual QXR ImportTmpPubKey(STDALGID algId, std::uint32_t keySpec, const std::uint8_t* data,
                                std::uint32_t length, IKey** key) = 0;
    virtual QXR ImportKeyPair(STDALGID algId, std::uint32_t keySpec,
                              const std::uint8_t* privateKeyFile, std::uint32_t privateLength,
                              const std::uint8_t* publicKeyFile, std::uint32_t publicLength,
                              IKey** key) = 0;
    virtual QXR SetKeyParam(IKey* key, std::uint32_t param, const std::uint8_t* data) = 0;
    virtual QXR GetKeyParam(IKey* key, std::uint32_t param, std::uint8_t* out,
                            std::uint32_t* length) = 0;
    virtual QXR DuplicateKey(IKey* key, IKey** copy) = 0;
    virtual QXR DestroyKey(IKey* key) = 0;
    virtual QXR CreateHash(STDALGID algId, IHash** hash) = 0;
    virtual QXR DuplicateHash(IHash* hash, IHash** copy) = 0;
    virtual QXR DestroyHash(IHash* hash) = 0;
    virtual QXR IsValidHandle(const void* handle, std::uint32_t kind) = 0;
    virtual QXR SwitchToCurrentApp(std::uint32_t force) = 0;
    virtual QXR GetProvParam(std::uint32_t param, std::uint8_t* out, std::uint32_t* length,
                             std::uint32_t flags) = 0;
    virtual QXR SetProvParam(std::uint32_t param, const std::uint8_t* data,
                             std::uint32_t flags) = 0;
    // 0 only for a pure verification context asked with any 0.
    virtual std::uint32_t IsKeysetContext(std::uint32_t any) = 0;
    virtual QXR SM2ZHash(IHash* hash, IKey* publicKey, const std::uint8_t* id,
                         std::uint32_t idLength) = 0;

    // The containers of the token's application. Each reads the ten records first.
    // names: 64-byte slots, or null to count.
    static QXR EnumIContainer(IToken* token, char (*names)[kContainerNameSize],
                              std::uint32_t* count, std::uint32_t typeMask);
    static QXR FindIContainer(IToken* token, const char* name, std::uint32_t* index);
    static QXR GetUnusedIContainer(IToken* token, std::uint32_t* index);
    static QXR CreateIContainer(IToken* token, const char* name, std::uint32_t providerFlags,
                                IContainer** container);
    // Reserves the record only; the PKCS#11 objects fill it.
    static QXR CreateIContainer(IToken* token, const char* name, std::uint32_t* index);
    // token or name may be null: a container without a device, or a verification context.
    static QXR OpenIContainer(IToken* token, const char* name, std::uint32_t providerFlags,
                              IContainer** container);
    static QXR DeleteIContainer(IToken* token, const char* name, std::uint32_t broadcast);
    static QXR DeleteUncertifiedIContainers(IToken* token);
    // Deletes the files of every record a stopped process left unfinished and clears the
    // record, with the key held so that no other process is writing them and the
    // application selected by selectApp. When no record is unfinished the records are only
    // read.
    static QXR GiveBackUnfinishedIContainers(const ContainerAppFiles& app,
                                             const std::function<QXR()>& selectApp);
    static QXR GiveBackUnfinishedIContainers(IToken* token);
};
