/*
 * Picks the key class for an algorithm: both RSA sizes get an RSA key, SM2 an SM2 key, and the
 * listed symmetric algorithms a session key. Each is bound to the token's device, which is null
 * when no token is given. The caller owns the new key and ends it with Release.
 */
#include <new>

#include "token/keys/IKey.h"
#include "token/keys/KeyRSA.h"
#include "token/keys/KeySM2.h"
#include "token/keys/KeySession.h"
#include "token/token/IToken.h"

QXR IKey::CreateIKey(IToken* token, STDALGID algId, std::int16_t containerIndex,
                     std::int16_t pairIndex, std::uint32_t keySpec, IKey** key) {
    // *key is cleared first, so every failure after this leaves it null.
    if (!key) return QXR_INVALID_PARAM;
    *key = nullptr;
    IDevice* device = token ? token->GetIDevice() : nullptr;
    IKey* created;
    switch (algId) {
        case STD_ALG_RSA_1024:
        case STD_ALG_RSA_2048:
            created = new (std::nothrow) CKeyRSA(device, algId, containerIndex, pairIndex, keySpec);
            break;
        case STD_ALG_SM2:
            created = new (std::nothrow) CKeySM2(device, containerIndex, pairIndex, keySpec);
            break;
        case STD_ALG_DES:
        case STD_ALG_3DES_112:
        case STD_ALG_3DES:
        case STD_ALG_AES_128:
        case STD_ALG_AES_192:
        case STD_ALG_AES_256:
        case STD_ALG_SM1:
        case STD_ALG_SM4:
        case STD_ALG_SSF33:
            created = new (std::nothrow) CKeySession(device, algId);
            break;
        default:
            return QXR_ALG_NOT_SUPPORTED;
    }
    if (!created) return QXR_NO_MEMORY;
    *key = created;
    return QXR_OK;
}
