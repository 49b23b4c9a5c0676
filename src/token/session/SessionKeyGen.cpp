// Key generation in a session: secret keys completed from their mechanism, and RSA key
// pairs generated on the card in the container their label names.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "platform/Log.h"
#include "token/objects/ObjectQueries.h"
#include "token/session/Session.h"
#include "token/session/SessionKeyTemplate.h"
#include "token/token/IToken.h"

namespace {

constexpr CK_ULONG kNoKeyType = CK_UNAVAILABLE_INFORMATION;

// What a key-generation mechanism adds to a template that lacks the class or the key type.
struct KeyGenRule {
    CK_MECHANISM_TYPE mechanism;
    bool bImpliesClass;
    CK_KEY_TYPE keyType;  // kNoKeyType: the template must give it
};

constexpr KeyGenRule kKeyGenRules[] = {
    {CKM_DES_KEY_GEN, true, CKK_DES},
    {CKM_DES3_KEY_GEN, true, CKK_DES3},
    {CKM_GENERIC_SECRET_KEY_GEN, false, CKK_GENERIC_SECRET},
    {CKM_SSL3_PRE_MASTER_KEY_GEN, true, CKK_GENERIC_SECRET},
    {CKM_AES_KEY_GEN, true, CKK_AES},
    {CKM_SSF33_KEY_GEN, true, CKK_SSF33},
    {CKM_SM1_KEY_GEN, true, CKK_SM1},
};

constexpr CK_KEY_TYPE kGeneratedKeyTypes[] = {
    CKK_GENERIC_SECRET, CKK_DES, CKK_DES2, CKK_DES3, CKK_AES, CKK_SSF33, CKK_SM1, CKK_SM4};

const KeyGenRule* KeyGenRuleOf(CK_MECHANISM_TYPE mechanism) {
    const auto* rule =
        std::find_if(std::begin(kKeyGenRules), std::end(kKeyGenRules),
                     [mechanism](const KeyGenRule& r) { return r.mechanism == mechanism; });
    return rule == std::end(kKeyGenRules) ? nullptr : rule;
}

CK_RV SetULong(CAttributeMap* map, CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    const CK_ATTRIBUTE attribute{type, &value, sizeof value};
    return map->Set(attribute);
}

// A secret key's class and key type, added from the mechanism where the template lacks them.
CK_RV CompleteSecretKeyTemplate(CK_MECHANISM_TYPE mechanism, CAttributeMap* map) {
    const KeyGenRule* rule = KeyGenRuleOf(mechanism);
    CK_RV rv = CKR_OK;
    if (!HasAttribute(*map, CKA_CLASS)) {
        if (!rule || !rule->bImpliesClass) return CKR_MECHANISM_INVALID;
        rv = SetULong(map, CKA_CLASS, CKO_SECRET_KEY);
    } else {
        CK_OBJECT_CLASS objectClass = 0;
        rv = map->GetValue(CKA_CLASS, &objectClass, sizeof objectClass);
        if (rv == CKR_OK && objectClass != CKO_SECRET_KEY) rv = CKR_TEMPLATE_INCONSISTENT;
    }
    if (rv != CKR_OK) return rv;

    if (!HasAttribute(*map, CKA_KEY_TYPE)) {
        if (!rule || rule->keyType == kNoKeyType) return CKR_KEY_TYPE_INCONSISTENT;
        return SetULong(map, CKA_KEY_TYPE, rule->keyType);
    }
    CK_KEY_TYPE keyType = 0;
    rv = map->GetValue(CKA_KEY_TYPE, &keyType, sizeof keyType);
    if (rv != CKR_OK) return rv;
    if (CanonicalKeyType(keyType) != keyType) return SetULong(map, CKA_KEY_TYPE, CKK_SSF33);
    if (std::find(std::begin(kGeneratedKeyTypes), std::end(kGeneratedKeyTypes), keyType) ==
        std::end(kGeneratedKeyTypes))
        return CKR_TEMPLATE_INCONSISTENT;
    return CKR_OK;
}

// A Boolean of a template, false when absent.
CK_RV ReadFlag(const CAttributeMap& map, CK_ATTRIBUTE_TYPE type, CK_BBOOL* value) {
    *value = CK_FALSE;
    return map.GetValue(type, value, sizeof *value);
}

bool SameLabel(const CK_ATTRIBUTE* a, const CK_ATTRIBUTE* b) {
    const CK_ULONG aLength = a && a->pValue ? a->ulValueLen : 0;
    const CK_ULONG bLength = b && b->pValue ? b->ulValueLen : 0;
    return aLength == bLength && (aLength == 0 || std::memcmp(a->pValue, b->pValue, aLength) == 0);
}

// Steps that only read the templates: the key type of the mechanism, the uses that both
// halves must share, the label, the public exponent, and the token flag of the private half.
CK_RV CheckKeyPairTemplates(CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* publicAttributes,
                            CK_ULONG publicCount, const CK_ATTRIBUTE* privateAttributes,
                            CK_ULONG privateCount, CAttributeMap* publicMap,
                            CAttributeMap* privateMap) {
    CK_KEY_TYPE keyType = 0;
    if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
        keyType = CKK_RSA;
    else if (mechanism == CKM_SM2_KEY_PAIR_GEN)
        keyType = CKK_SM2;
    else
        return CKR_MECHANISM_INVALID;
    // The card file and algorithm of a pair are the token's to bind.
    for (const CAttributeMap* map : {publicMap, privateMap})
        if (HasAttribute(*map, CKA_QXFID) || HasAttribute(*map, CKA_QXALGID))
            return CKR_ATTRIBUTE_READ_ONLY;
    for (const CAttributeMap* map : {publicMap, privateMap}) {
        CK_KEY_TYPE given = keyType;
        const CK_RV rv = map->GetValue(CKA_KEY_TYPE, &given, sizeof given);
        if (rv != CKR_OK) return rv;
        if (given != keyType) return CKR_TEMPLATE_INCONSISTENT;
    }

    CK_BBOOL encrypt, verify, decrypt, sign;
    CK_RV rv = ReadFlag(*publicMap, CKA_ENCRYPT, &encrypt);
    if (rv == CKR_OK) rv = ReadFlag(*publicMap, CKA_VERIFY, &verify);
    if (rv == CKR_OK) rv = ReadFlag(*privateMap, CKA_DECRYPT, &decrypt);
    if (rv == CKR_OK) rv = ReadFlag(*privateMap, CKA_SIGN, &sign);
    if (rv != CKR_OK) return rv;
    if (!encrypt != !decrypt || !verify != !sign) return CKR_TEMPLATE_INCONSISTENT;

    const CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
    rv = publicMap->SetIfAbsent(CKA_CLASS, &publicClass, sizeof publicClass);
    if (rv == CKR_OK) rv = privateMap->SetIfAbsent(CKA_CLASS, &privateClass, sizeof privateClass);
    if (rv == CKR_OK) rv = publicMap->SetIfAbsent(CKA_KEY_TYPE, &keyType, sizeof keyType);
    if (rv == CKR_OK) rv = privateMap->SetIfAbsent(CKA_KEY_TYPE, &keyType, sizeof keyType);
    if (rv != CKR_OK) return rv;

    if (!SameLabel(FindTemplateAttribute(publicAttributes, publicCount, CKA_LABEL),
                   FindTemplateAttribute(privateAttributes, privateCount, CKA_LABEL))) {
        QXLOG_ERR("  Label is inconsistent.");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    static constexpr CK_BYTE kExponent65537[] = {0x00, 0x01, 0x00, 0x01};
    rv = publicMap->SetIfAbsent(CKA_PUBLIC_EXPONENT, kExponent65537, sizeof kExponent65537);
    if (rv != CKR_OK) return rv;

    // Both halves lie on the card: a private half left in memory would lose its pair.
    CK_BBOOL publicToken = CK_FALSE;
    rv = ReadFlag(*publicMap, CKA_TOKEN, &publicToken);
    if (rv != CKR_OK) return rv;
    if (!HasAttribute(*privateMap, CKA_TOKEN))
        return privateMap->SetIfAbsent(CKA_TOKEN, &publicToken, sizeof publicToken);
    CK_BBOOL privateToken = CK_FALSE;
    rv = ReadFlag(*privateMap, CKA_TOKEN, &privateToken);
    if (rv != CKR_OK) return rv;
    return !privateToken == !publicToken ? CKR_OK : CKR_TEMPLATE_INCONSISTENT;
}

}  // namespace

CK_RV CSession::GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* attributes,
                            CK_ULONG count, CK_OBJECT_HANDLE* key) {
    if (!mechanism || !key) return CKR_ARGUMENTS_BAD;
    *key = 0;
    CAttributeMap map;
    CK_RV rv = map.Insert(attributes, count);
    if (rv == CKR_OK) rv = CompleteSecretKeyTemplate(mechanism->mechanism, &map);
    CExportedTemplate exported;
    if (rv == CKR_OK) rv = exported.Export(map);
    if (rv != CKR_OK) return rv;

    IObject* created = nullptr;
    if (IObject::CreateIObject(m_pIToken, exported.Data(), exported.Count(), &created) != CKR_OK)
        return CKR_OBJECT_HANDLE_INVALID;
    std::unique_ptr<IObject> made(created);
    // Checked before a key is drawn: some keys take one of the card's shared slots.
    rv = _IsMatchObjectAndSessionState(made.get());
    if (rv == CKR_OK) rv = made->Generate(exported.Data(), exported.Count(), TEMPLATE_FROM_CALLER);
    if (rv != CKR_OK) return rv;
    *key = made->GetHandle();
    m_sessionObjects.push_back(made.release());
    return CKR_OK;
}

CK_RV CSession::GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicAttributes,
                                CK_ULONG publicCount, const CK_ATTRIBUTE* privateAttributes,
                                CK_ULONG privateCount, CK_OBJECT_HANDLE* publicKey,
                                CK_OBJECT_HANDLE* privateKey) {
    if (!mechanism || !publicAttributes || !publicCount || !privateAttributes || !privateCount ||
        !publicKey || !privateKey)
        return CKR_ARGUMENTS_BAD;
    *publicKey = 0;
    *privateKey = 0;
    CAttributeMap publicMap, privateMap;
    CK_RV rv = publicMap.Insert(publicAttributes, publicCount);
    if (rv == CKR_OK) rv = privateMap.Insert(privateAttributes, privateCount);
    if (rv != CKR_OK) return rv;
    // A pair for the token needs a session that may write there.
    CK_BBOOL publicToken = CK_FALSE, privateToken = CK_FALSE;
    rv = ReadFlag(publicMap, CKA_TOKEN, &publicToken);
    if (rv == CKR_OK) rv = ReadFlag(privateMap, CKA_TOKEN, &privateToken);
    if (rv != CKR_OK) return rv;
    if (!_IsReadWrite() && (publicToken || privateToken)) return CKR_SESSION_READ_ONLY;
    if (m_sessionInfo.state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    rv = CheckKeyPairTemplates(mechanism->mechanism, publicAttributes, publicCount,
                               privateAttributes, privateCount, &publicMap, &privateMap);
    if (rv != CKR_OK) return rv;
    // The pair's container is chosen by the token's record file, whose cached copy another
    // user's writes leave behind the card: what changed elsewhere is taken in first.
    if (publicToken || privateToken) m_pIToken->GetTokenObjectList(1);
    return _GenerateKeyPairObjects(publicMap, privateMap, publicKey, privateKey);
}

CK_RV CSession::_GenerateKeyPairObjects(const CAttributeMap& publicMap, CAttributeMap& privateMap,
                                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
    CExportedTemplate publicTemplate;
    CK_RV rv = publicTemplate.Export(publicMap);
    if (rv != CKR_OK) return rv;
    IObject* madePublic = nullptr;
    rv = IObject::CreateIObject(m_pIToken, publicTemplate.Data(), publicTemplate.Count(),
                                &madePublic);
    std::unique_ptr<IObject> publicObject(madePublic);
    if (rv != CKR_OK) {
        QXLOG_ERR("  IObject::CreateIObject failed. rv=%08lx", rv);
        return rv;
    }
    // The pair is generated here, out of sight until the private half makes it present: a
    // failure before that lists no pair, and the next generation takes the room it used.
    rv =
        publicObject->Generate(publicTemplate.Data(), publicTemplate.Count(), TEMPLATE_FROM_CALLER);
    if (rv != CKR_OK) {
        QXLOG_ERR("  pIObjKeyPub->Generate failed. rv=%08lx", rv);
        return rv;
    }

    std::uint16_t fileId = 0;
    std::uint8_t algorithm = 0;
    CK_ATTRIBUTE fileAttribute{CKA_QXFID, &fileId, sizeof fileId};
    CK_ATTRIBUTE algorithmAttribute{CKA_QXALGID, &algorithm, sizeof algorithm};
    rv = publicObject->GetAttributeValue(&fileAttribute, 1);
    if (rv != CKR_OK) QXLOG_ERR("  pIObjKeyPub->GetAttributeValue(CKA_QXFID) failed. rv=%08lx", rv);
    if (rv == CKR_OK) {
        rv = publicObject->GetAttributeValue(&algorithmAttribute, 1);
        if (rv != CKR_OK)
            QXLOG_ERR("  pIObjKeyPub->GetAttributeValue(CKA_QXALGID) failed. rv=%08lx", rv);
    }
    if (rv == CKR_OK && !HasAttribute(privateMap, CKA_LABEL)) {
        const ObjectLabel label = ObjectLabelOf(*publicObject);
        rv = privateMap.Set({CKA_LABEL, const_cast<char*>(label.text.data()), label.length});
    }
    // The private half of the pair lies 0x20 files below the public one.
    const std::uint16_t privateFileId = static_cast<std::uint16_t>(fileId - 0x20);
    if (rv == CKR_OK)
        rv = privateMap.Set(
            {CKA_QXFID, const_cast<std::uint16_t*>(&privateFileId), sizeof privateFileId});
    if (rv == CKR_OK) rv = privateMap.Set(algorithmAttribute);
    CExportedTemplate privateTemplate;
    if (rv == CKR_OK) rv = privateTemplate.Export(privateMap);
    if (rv != CKR_OK) return rv;

    IObject* madePrivate = nullptr;
    rv = IObject::CreateIObject(m_pIToken, privateTemplate.Data(), privateTemplate.Count(),
                                &madePrivate);
    std::unique_ptr<IObject> privateObject(madePrivate);
    if (rv != CKR_OK) {
        QXLOG_ERR("  IObject::CreateIObject(Priv) failed. rv=%08lx", rv);
        return rv;
    }
    rv = privateObject->Generate(privateTemplate.Data(), privateTemplate.Count(),
                                 TEMPLATE_FROM_TOKEN);
    if (rv != CKR_OK) {
        QXLOG_ERR("  pIObjKeyPri->Generate failed. rv=%08lx", rv);
        return rv;
    }

    *publicKey = publicObject->GetHandle();
    *privateKey = privateObject->GetHandle();
    m_knownHandles.push_back(static_cast<std::uint32_t>(*publicKey));
    m_knownHandles.push_back(static_cast<std::uint32_t>(*privateKey));
    CK_OBJECT_HANDLE handle = 0;
    _KeepNewObject(privateObject.release(), &handle);
    _KeepNewObject(publicObject.release(), &handle);
    return CKR_OK;
}
