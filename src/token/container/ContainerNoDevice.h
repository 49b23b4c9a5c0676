// The container of a provider context without a token, or of a pure verification context
// that was asked for without one: it answers the provider parameters and nothing else.
#pragma once

#include <cstdint>

#include "token/container/ContainerBase.h"

// IContainer::OpenIContainer builds this class with a null token when it is called without one.
// Its key, hash and certificate overrides return QXR_DEVICE_REMOVED and never call the token.
class CContainerNoDevice final : public CContainerBase {
public:
    // The token may be null, and IsRemoved is the only override here that consults it.
    explicit CContainerNoDevice(IToken* token);

    // Returns null whatever token was given.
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
    // Always returns QXR_OK and ignores force.
    QXR SwitchToCurrentApp(std::uint32_t force) override;

    // Keeps the flags and the index, then accepts only a nameless verification context. A request
    // that is otherwise valid but names a container gets QXR_DEVICE_REMOVED, not
    // QXR_INVALID_PARAM.
    QXR SetParam(std::uint32_t providerFlags, const char* name, std::uint8_t index) override;
};
