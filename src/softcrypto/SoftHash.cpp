/*
 * Maps hash algorithm identifiers to engine classes. CreateISoftHash allocates the matching
 * engine, which the caller frees through Release, and SoftHashDigestLength reports the size of the
 * buffer that engine's Final fills. Both switches list the same six identifiers and must be kept
 * in step, or a hash that can be created would report length 0.
 */
#include "softcrypto/SoftHash.h"

#include <new>

#include "softcrypto/Md5.h"
#include "softcrypto/Sha1.h"
#include "softcrypto/Sha256.h"
#include "softcrypto/Sha512.h"
#include "softcrypto/Sm3.h"
#include "softcrypto/Ssl3ShaMd5.h"

namespace {

// Allocates without throwing, so running out of memory stores null in *hash and returns
// QXR_NO_MEMORY instead of raising an exception.
template <class Engine>
QXR MakeEngine(ISoftHash** hash) {
    *hash = new (std::nothrow) Engine();
    return *hash ? QXR_OK : QXR_NO_MEMORY;
}

}  // namespace

QXR CreateISoftHash(STDALGID algId, ISoftHash** hash) {
    if (!hash) return QXR_INVALID_PARAM;
    switch (algId) {
        case STD_ALG_MD5:
            return MakeEngine<CMD5>(hash);
        case STD_ALG_SSL3_SHAMD5:
            return MakeEngine<CSSL3SHAMD5>(hash);
        case STD_ALG_SM3:
            return MakeEngine<CSM3>(hash);
        case STD_ALG_SHA1:
            return MakeEngine<CSHA1>(hash);
        case STD_ALG_SHA256:
            return MakeEngine<CSHA256>(hash);
        case STD_ALG_SHA512:
            return MakeEngine<CSHA512>(hash);
        default:
            return QXR_ALG_NOT_SUPPORTED;
    }
}

std::size_t SoftHashDigestLength(STDALGID algId) {
    switch (algId) {
        case STD_ALG_MD5:
            return CMD5::kDigestLength;
        case STD_ALG_SSL3_SHAMD5:
            return CSSL3SHAMD5::kDigestLength;
        case STD_ALG_SM3:
            return CSM3::kDigestLength;
        case STD_ALG_SHA1:
            return CSHA1::kDigestLength;
        case STD_ALG_SHA256:
            return CSHA256::kDigestLength;
        case STD_ALG_SHA512:
            return CSHA512::kDigestLength;
        default:
            return 0;
    }
}
