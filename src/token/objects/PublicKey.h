// The base of public keys: the subject and the uses of a public key.
#pragma once

#include "token/objects/KeySubject.h"
#include "token/objects/ObjKey.h"

class CPublicKey : public CObjKey {
protected:
    // A working copy of every settable value. A template is read into it and checked before
    // _ApplyPublicValues moves it into the members, and a saved copy can undo that.
    struct PublicValues {
        KeyValues key;
        KeySubject subject;
        CK_BBOOL bEncrypt;
        CK_BBOOL bVerify;
        CK_BBOOL bVerifyRecover;
        CK_BBOOL bWrap;
    };

    explicit CPublicKey(IToken* token) : CObjKey(token) {}
    CPublicKey(const CPublicKey& source) = default;

    PublicValues _PublicValues() const;
    CK_RV _ReadPublicValues(const CAttributeMap& map, PublicValues* values) const;
    void _ApplyPublicValues(const PublicValues& values);

    CK_RV _ValidateAttribute(ObjectAttrOperation code,
                             const CK_ATTRIBUTE& attribute) const override;
    CK_RV _GetAttribute(CK_ATTRIBUTE& attribute) const override;
    bool _MatchAttribute(const CK_ATTRIBUTE& attribute) const override;

    KeySubject m_subject;
    // Defaults: encrypt, verify and wrap are on, and verify-recover is off.
    CK_BBOOL m_bEncrypt = CK_TRUE;
    CK_BBOOL m_bVerify = CK_TRUE;
    CK_BBOOL m_bVerifyRecover = CK_FALSE;
    CK_BBOOL m_bWrap = CK_TRUE;
    // Stays off until a key rebuilt from the card has read back its modulus and attributes.
    CK_BBOOL m_bTrusted = CK_FALSE;
};
