// Key derivation in a session: the SSL 3.0 master secret from a pre-master secret, and the
// SSL 3.0 key block cut into the client's and the server's MAC secrets, keys and IVs.
#include <cstring>
#include <iterator>

#include "device/SecretBytes.h"
#include "platform/Log.h"
#include "token/keys/IKey.h"
#include "token/keys/Ssl3Derivation.h"
#include "token/keys/Ssl3Params.h"
#include "token/objects/IObject.h"
#include "token/session/Session.h"
#include "token/session/SessionCryptoSupport.h"
#include "token/session/SessionKeyTemplate.h"
#include "token/token/IToken.h"

namespace {

// The longest base key value a derivation reads.
constexpr std::uint32_t kMaxBaseKeyLength = 256;

// A random may be empty with a null pointer, but a nonzero length needs a pointer, and both
// lengths must pass IsKeyInputLength.
CK_RV CheckRandoms(const CK_SSL3_RANDOM_DATA& randoms) {
    if ((randoms.ulClientRandomLen && !randoms.pClientRandom) ||
        (randoms.ulServerRandomLen && !randoms.pServerRandom) ||
        !IsKeyInputLength(randoms.ulClientRandomLen) ||
        !IsKeyInputLength(randoms.ulServerRandomLen))
        return CKR_MECHANISM_PARAM_INVALID;
    return CKR_OK;
}

Ssl3Bytes ClientRandom(const CK_SSL3_RANDOM_DATA& randoms) {
    return {randoms.pClientRandom, randoms.ulClientRandomLen};
}

Ssl3Bytes ServerRandom(const CK_SSL3_RANDOM_DATA& randoms) {
    return {randoms.pServerRandom, randoms.ulServerRandomLen};
}

// The mechanism's parameter as the structure T, when it has exactly its size.
template <typename T>
const T* ParameterAs(const CK_MECHANISM& mechanism) {
    // The size must match exactly, so a larger or smaller structure is rejected rather than partly
    // read.
    if (!mechanism.pParameter || mechanism.ulParameterLen != sizeof(T)) return nullptr;
    return static_cast<const T*>(mechanism.pParameter);
}

// A key to be derived must allow derivation.
CK_RV CheckDerive(IObject* baseKey) {
    CK_BBOOL derive = CK_FALSE;
    const CK_RV rv = ReadBoolAttribute(baseKey, CKA_DERIVE, &derive);
    if (rv != CKR_OK) return rv;
    // A base key whose CKA_DERIVE is false gives CKR_FUNCTION_FAILED, not a template error.
    return derive ? CKR_OK : CKR_FUNCTION_FAILED;
}

// Rounds up: 128 bits gives 16 bytes, 12 bits gives 2, and 0 gives 0.
CK_ULONG BytesOfBits(CK_ULONG bits) { return bits / 8 + (bits % 8 ? 1 : 0); }

// The master key's template must name a generic secret of the master secret's length.
CK_RV CheckMasterKeyTemplate(const CAttributeMap& map) {
    struct Required {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG value;
    };
    const Required required[] = {{CKA_CLASS, CKO_SECRET_KEY},
                                 {CKA_KEY_TYPE, CKK_GENERIC_SECRET},
                                 {CKA_VALUE_LEN, kSsl3MasterSecretLength}};
    // Presence is checked for all three before any value, so a template lacking CKA_VALUE_LEN
    // gives CKR_ATTRIBUTE_TYPE_INVALID even if its class is also wrong.
    for (const Required& entry : required)
        if (!HasAttribute(map, entry.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
    for (const Required& entry : required) {
        CK_ULONG value = 0;
        const CK_RV rv = map.GetValue(entry.type, &value, sizeof value);
        if (rv != CKR_OK) return rv;
        if (value != entry.value) return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

// One of the four keys of a key block: a MAC secret or a cipher key.
struct Ssl3KeyPart {
    const std::uint8_t* value;
    CK_ULONG length;
    bool bMacSecret;
};

CK_RV SetFlag(CAttributeMap* map, CK_ATTRIBUTE_TYPE type, bool value) {
    const CK_BBOOL flag = value ? CK_TRUE : CK_FALSE;
    return map->SetIfAbsent(type, &flag, sizeof flag);
}

// The caller's template with what a MAC secret or a cipher key is for, where it does not say.
CK_RV Ssl3KeyTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count, const Ssl3KeyPart& part,
                      CAttributeMap* map) {
    // Each part takes its length from its own value, so a caller's CKA_VALUE_LEN is dropped.
    CK_RV rv = InsertTemplateWithout(map, attributes, count, CKA_VALUE_LEN);
    const CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    const CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    if (rv == CKR_OK) rv = map->SetIfAbsent(CKA_CLASS, &secretClass, sizeof secretClass);
    if (rv == CKR_OK) rv = map->SetIfAbsent(CKA_KEY_TYPE, &generic, sizeof generic);
    const bool mac = part.bMacSecret;
    // Caller flags win through SetIfAbsent. By default MAC secrets sign and verify, cipher keys
    // encrypt and decrypt, all four may derive, and none may wrap or unwrap.
    const std::pair<CK_ATTRIBUTE_TYPE, bool> flags[] = {
        {CKA_SIGN, mac},     {CKA_VERIFY, mac}, {CKA_DERIVE, true}, {CKA_ENCRYPT, !mac},
        {CKA_DECRYPT, !mac}, {CKA_WRAP, false}, {CKA_UNWRAP, false}};
    for (const auto& [type, value] : flags)
        if (rv == CKR_OK) rv = SetFlag(map, type, value);
    // Set, unlike SetIfAbsent, replaces any CKA_VALUE the caller's template gave with the derived
    // bytes.
    if (rv == CKR_OK)
        rv = map->Set({CKA_VALUE, const_cast<std::uint8_t*>(part.value), part.length});
    return rv;
}

}  // namespace

CK_RV CSession::DeriveKey(const CK_MECHANISM* mechanism, IObject* baseKey,
                          const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* key) {
    if (!mechanism || !baseKey || !attributes || !count || !key) return CKR_ARGUMENTS_BAD;
    *key = 0;
    // Only the two SSL 3.0 mechanisms are served, and *key stays 0 on any failure.
    if (mechanism->mechanism != CKM_SSL3_MASTER_KEY_DERIVE &&
        mechanism->mechanism != CKM_SSL3_KEY_AND_MAC_DERIVE)
        return CKR_MECHANISM_INVALID;
    CK_RV rv = CheckObjectAccess(baseKey);
    if (rv != CKR_OK) return rv;
    IKey* base = nullptr;
    bool release = false;
    rv = baseKey->GetKey(&base, &release);
    if (rv != CKR_OK) return rv;

    CSecretBytes<kMaxBaseKeyLength> secret;
    std::uint32_t length = 0;
    // The first Export only asks for the length, so a value longer than the buffer stops before
    // anything is copied.
    QXR status = base->Export(0, nullptr, &length);
    if (status == QXR_OK && length > secret.Size()) status = CKR_HOST_MEMORY;
    if (status == QXR_OK) status = base->Export(0, secret.Data(), &length);
    // The key is released whether or not export succeeded; only the exported copy is used from
    // here on.
    if (release) base->Release();
    if (status != QXR_OK) return status;

    if (mechanism->mechanism == CKM_SSL3_MASTER_KEY_DERIVE)
        return _DeriveSsl3MasterKey(*mechanism, baseKey, secret.Data(), length, attributes, count,
                                    key);
    // This mechanism returns its four handles through the parameter's output structure, so key is
    // not written.
    return _DeriveSsl3KeyAndMac(*mechanism, baseKey, secret.Data(), length, attributes, count);
}

CK_RV CSession::_DeriveSsl3MasterKey(const CK_MECHANISM& mechanism, IObject* baseKey,
                                     const std::uint8_t* secret, std::uint32_t secretLength,
                                     const CK_ATTRIBUTE* attributes, CK_ULONG count,
                                     CK_OBJECT_HANDLE* key) {
    const auto* params = ParameterAs<CK_SSL3_MASTER_KEY_DERIVE_PARAMS>(mechanism);
    if (!params || CheckRandoms(params->RandomInfo) != CKR_OK) return CKR_MECHANISM_PARAM_INVALID;
    CK_RV rv = CheckDerive(baseKey);
    if (rv != CKR_OK) return rv;
    // Master derivation accepts only a base secret of exactly the master secret's length.
    if (secretLength != kSsl3MasterSecretLength) return CKR_FUNCTION_FAILED;
    CAttributeMap map;
    rv = map.Insert(attributes, count);
    if (rv == CKR_OK) rv = CheckMasterKeyTemplate(map);
    if (rv != CKR_OK) return rv;

    CSecretBytes<kSsl3MasterSecretLength> master;
    // The randoms go client first here, while the key block below passes them server first.
    const QXR status = Ssl3Expand(m_pIToken->GetIDevice(), {secret, secretLength},
                                  ClientRandom(params->RandomInfo),
                                  ServerRandom(params->RandomInfo), master.Data(), master.Size());
    if (status != QXR_OK) return status;

    // The new key takes its length from its value.
    CAttributeMap created;
    // CKA_VALUE_LEN was checked above but is left out, so the object's length comes from the
    // value.
    rv = InsertTemplateWithout(&created, attributes, count, CKA_VALUE_LEN);
    if (rv == CKR_OK) rv = created.Set({CKA_VALUE, master.Data(), master.Size()});
    IObject* made = nullptr;
    if (rv == CKR_OK) rv = _CreateKeyObject(created, &made);
    if (rv != CKR_OK) return rv;
    // The session keeps the object in its list before the handle is handed back.
    m_sessionObjects.push_back(made);
    *key = made->GetHandle();
    return CKR_OK;
}

CK_RV CSession::_DeriveSsl3KeyAndMac(const CK_MECHANISM& mechanism, IObject* baseKey,
                                     const std::uint8_t* secret, std::uint32_t secretLength,
                                     const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    const auto* params = ParameterAs<CK_SSL3_KEY_MAT_PARAMS>(mechanism);
    if (!params || !params->pReturnedKeyMaterial || CheckRandoms(params->RandomInfo) != CKR_OK)
        return CKR_MECHANISM_PARAM_INVALID;
    CK_RV rv = CheckDerive(baseKey);
    if (rv != CKR_OK) return rv;
    const bool isExport = params->bIsExport != CK_FALSE;
    // Export IVs are cut from one MD5 digest, so a longer IV cannot be supplied.
    if (isExport && params->ulIVSizeInBits > 8 * kSsl3Md5Length) return CKR_MECHANISM_PARAM_INVALID;

    // What the template says of the key's kind and value must hold for the base key.
    CK_ATTRIBUTE kind[4];
    CK_ULONG kindCount = 0;
    // At most four of these attributes are kept for the match, and base-key attributes outside
    // these four types are not compared.
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE_TYPE type = attributes[i].type;
        if ((type == CKA_CLASS || type == CKA_VALUE || type == CKA_KEY_TYPE ||
             type == CKA_VALUE_LEN) &&
            kindCount < std::size(kind))
            kind[kindCount++] = attributes[i];
    }
    if (kindCount && !baseKey->IsMatch(kind, kindCount)) return CKR_TEMPLATE_INCONSISTENT;

    const CK_ULONG limit = kSsl3MaxExpansionLength;
    const CK_ULONG macBytes = BytesOfBits(params->ulMacSizeInBits);
    const CK_ULONG keyBytes = BytesOfBits(params->ulKeySizeInBits);
    const CK_ULONG ivBytes = BytesOfBits(params->ulIVSizeInBits);
    if (macBytes > limit || keyBytes > limit || ivBytes > limit) return CKR_MECHANISM_PARAM_INVALID;
    // The block holds two MAC secrets and two keys, plus two IVs unless exporting. With a 160-bit
    // MAC, a 128-bit key and a 64-bit IV this gives 2*(20+16)+2*8 = 88 bytes, and with export and
    // a 40-bit key it gives 2*(20+5) = 50.
    const CK_ULONG blockLength = 2 * (macBytes + keyBytes) + (isExport ? 0 : 2 * ivBytes);
    if (blockLength > limit) return CKR_MECHANISM_PARAM_INVALID;

    IDevice* device = m_pIToken->GetIDevice();
    const Ssl3Bytes clientRandom = ClientRandom(params->RandomInfo);
    const Ssl3Bytes serverRandom = ServerRandom(params->RandomInfo);
    CSecretBytes<kSsl3MaxExpansionLength> block;
    QXR status = Ssl3Expand(device, {secret, secretLength}, serverRandom, clientRandom,
                            block.Data(), static_cast<std::uint32_t>(blockLength));
    if (status != QXR_OK) return status;
    // The block is laid out as client MAC, server MAC, client key, server key, client IV, server
    // IV. With MAC 20 and key 16, the server MAC starts at 20, the client key at 40, the server
    // key at 56, the client IV at 72 and the server IV at 80.
    const std::uint8_t* clientMac = block.Data();
    const std::uint8_t* serverMac = clientMac + macBytes;
    const std::uint8_t* clientKey = serverMac + macBytes;
    const std::uint8_t* serverKey = clientKey + keyBytes;
    const std::uint8_t* clientIV = serverKey + keyBytes;
    const std::uint8_t* serverIV = clientIV + ivBytes;
    CK_ULONG finalKeyBytes = keyBytes;

    // An export cipher's keys are the MD5 of its key-block keys with the randoms, whole; its
    // IVs come from the randoms alone.
    CSecretBytes<4 * kSsl3Md5Length> exported;
    // An export block has no IVs, so all four pointers are redirected into the exported buffer.
    if (isExport) {
        std::uint8_t* out = exported.Data();
        status = Ssl3Md5(device, {clientKey, keyBytes}, clientRandom, serverRandom, out);
        if (status == QXR_OK)
            status = Ssl3Md5(device, {serverKey, keyBytes}, serverRandom, clientRandom,
                             out + kSsl3Md5Length);
        if (status == QXR_OK)
            status = Ssl3Md5(device, clientRandom, serverRandom, {}, out + 2 * kSsl3Md5Length);
        if (status == QXR_OK)
            status = Ssl3Md5(device, serverRandom, clientRandom, {}, out + 3 * kSsl3Md5Length);
        if (status != QXR_OK) return status;
        clientKey = out;
        serverKey = out + kSsl3Md5Length;
        clientIV = out + 2 * kSsl3Md5Length;
        serverIV = out + 3 * kSsl3Md5Length;
        // Export keys take a whole MD5 digest whatever ulKeySizeInBits asked for.
        finalKeyBytes = kSsl3Md5Length;
    }

    const Ssl3KeyPart parts[] = {{clientMac, macBytes, true},
                                 {serverMac, macBytes, true},
                                 {clientKey, finalKeyBytes, false},
                                 {serverKey, finalKeyBytes, false}};
    IObject* made[std::size(parts)] = {};
    // The loop stops at the first failure, leaving later entries null.
    for (std::size_t i = 0; i < std::size(parts) && rv == CKR_OK; ++i) {
        CAttributeMap map;
        rv = Ssl3KeyTemplate(attributes, count, parts[i], &map);
        if (rv == CKR_OK) rv = _CreateKeyObject(map, &made[i]);
    }
    if (rv != CKR_OK) {
        // Deleting the null entries does nothing, and none of these objects has reached the
        // session list yet.
        for (IObject* object : made) delete object;
        return rv;
    }

    CK_SSL3_KEY_MAT_OUT* out = params->pReturnedKeyMaterial;
    // The parts' order fixes the indices: 0 and 1 are the MAC secrets, 2 and 3 the keys.
    out->hClientMacSecret = made[0]->GetHandle();
    out->hServerMacSecret = made[1]->GetHandle();
    out->hClientKey = made[2]->GetHandle();
    out->hServerKey = made[3]->GetHandle();
    // IVs are copied only when nonzero in length and when the caller gave a buffer, ivBytes bytes
    // each.
    if (ivBytes && out->pIVClient) std::memcpy(out->pIVClient, clientIV, ivBytes);
    if (ivBytes && out->pIVServer) std::memcpy(out->pIVServer, serverIV, ivBytes);
    // Objects join the session only once all four exist and their handles are written.
    for (IObject* object : made) m_sessionObjects.push_back(object);
    return CKR_OK;
}
