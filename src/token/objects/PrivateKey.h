// The base of private keys: the subject, the uses and the protection of a private key.
#pragma once

#include "token/objects/KeySubject.h"
#include "token/objects/ObjKey.h"

class CPrivateKey : public CObjKey {
protected:
    struct PrivateValues {
        KeyValues key;
        KeySubject subject;
        CK_BBOOL bSecondaryAuth;
        CK_BBOOL bSensitive;
        CK_BBOOL bDecrypt;
        CK_BBOOL bSign;
        CK_BBOOL bSignRecover;
        CK_BBOOL bUnwrap;
        CK_BBOOL bExtractable;
    };

    explicit CPrivateKey(IToken* token) : CObjKey(token) {}
    CPrivateKey(const CPrivateKey& source) = default;

    PrivateValues _PrivateValues() const;
    CK_RV _ReadPrivateValues(const CAttributeMap& map, PrivateValues* values) const;
    // A sensitive key stays sensitive and an unextractable one unextractable
    // (CKR_ATTRIBUTE_READ_ONLY); nothing is applied then.
    CK_RV _CheckProtection(const PrivateValues& values) const;
    void _ApplyPrivateValues(const PrivateValues& values);
    // What the key has always been, fixed when it is made.
    void _FixHistory();

    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

    KeySubject m_subject;
    CK_BBOOL m_bSecondaryAuth = CK_FALSE;
    CK_BBOOL m_bSensitive = CK_FALSE;
    CK_BBOOL m_bDecrypt = CK_TRUE;
    CK_BBOOL m_bSign = CK_TRUE;
    CK_BBOOL m_bUnwrap = CK_FALSE;
    CK_BBOOL m_bExtractable = CK_FALSE;
    CK_BBOOL m_bAlwaysSensitive = CK_FALSE;
    CK_BBOOL m_bNeverExtractable = CK_FALSE;
    CK_BBOOL m_bSignRecover = CK_FALSE;
    CK_ULONG m_ulAuthPinFlags = 0;
};
