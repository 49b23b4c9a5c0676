/*
 * Checks every attribute of a caller's template before it is used. A value with no pointer must
 * have length zero, and no value may be longer than kMaxInputValueLength. Types listed as holding
 * a CK_ULONG or a CK_BBOOL must have exactly that size. CheckInputTemplate runs this test over all
 * entries with std::all_of and answers CKR_ATTRIBUTE_VALUE_INVALID if any entry fails.
 */
#include "pkcs11/InputTemplate.h"

#include <algorithm>
#include <array>

namespace {

constexpr auto kULongTypes = std::to_array<CK_ATTRIBUTE_TYPE>({
    CKA_CLASS,
    CKA_CERTIFICATE_TYPE,
    CKA_CERTIFICATE_CATEGORY,
    CKA_JAVA_MIDP_SECURITY_DOMAIN,
    CKA_KEY_TYPE,
    CKA_MODULUS_BITS,
    CKA_PRIME_BITS,
    CKA_SUB_PRIME_BITS,
    CKA_VALUE_BITS,
    CKA_VALUE_LEN,
    CKA_KEY_GEN_MECHANISM,
    CKA_HW_FEATURE_TYPE,
    CKA_MECHANISM_TYPE,
});

constexpr auto kBoolTypes = std::to_array<CK_ATTRIBUTE_TYPE>({
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_MODIFIABLE,
    CKA_TRUSTED,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_DERIVE,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_WRAP_WITH_TRUSTED,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_RESET_ON_INIT,
    CKA_HAS_RESET,
});

template <std::size_t N>
bool IsOneOf(const std::array<CK_ATTRIBUTE_TYPE, N>& types, CK_ATTRIBUTE_TYPE type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

bool IsValueSound(const CK_ATTRIBUTE& attribute) {
    if (!attribute.pValue) return attribute.ulValueLen == 0;
    if (attribute.ulValueLen > kMaxInputValueLength) return false;
    // The length cap is checked before the type, so an oversized value fails whatever its type.
    // Where CK_ULONG is 8 bytes, CKA_CLASS with ulValueLen 4 is refused, while CKA_TOKEN with
    // ulValueLen 1 passes.
    if (IsOneOf(kULongTypes, attribute.type)) return attribute.ulValueLen == sizeof(CK_ULONG);
    if (IsOneOf(kBoolTypes, attribute.type)) return attribute.ulValueLen == sizeof(CK_BBOOL);
    return true;
}

}  // namespace

CK_RV CheckInputTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    // A null template with count 0 answers CKR_OK, but a null template with count 3 answers
    // CKR_ARGUMENTS_BAD.
    if (!attributes) return count ? CKR_ARGUMENTS_BAD : CKR_OK;
    const bool sound = std::all_of(attributes, attributes + count, IsValueSound);
    return sound ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}
