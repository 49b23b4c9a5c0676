// Which engine each interface gets for an algorithm: the token computes SM1 and SSF33,
// which have no software form, and SM4 for all but the SKF library.
#include <new>

#include "token/keys/HardSymmBase.h"
#include "token/keys/ISymmBase.h"
#include "token/keys/SoftSymmBase.h"

namespace {

struct SymmAlgEngine {
    STDALGID algId;
    std::uint32_t deviceKinds;  // the SymmEngineKind bits that get the device engine
};

constexpr std::uint32_t kAllKinds = SYMM_KIND_PKCS11 | SYMM_KIND_CSP | SYMM_KIND_SKF;

constexpr SymmAlgEngine kSymmAlgEngineTable[] = {
    {STD_ALG_DES, 0},           {STD_ALG_3DES_112, 0},
    {STD_ALG_3DES, 0},          {STD_ALG_AES_128, 0},
    {STD_ALG_AES_192, 0},       {STD_ALG_AES_256, 0},
    {STD_ALG_SM1, kAllKinds},   {STD_ALG_SM4, SYMM_KIND_PKCS11 | SYMM_KIND_CSP},
    {STD_ALG_SSF33, kAllKinds},
};

}  // namespace

ISymmBase* CreateSymmBase(std::uint32_t kind, STDALGID algId) {
    if (kind != SYMM_KIND_PKCS11 && kind != SYMM_KIND_CSP && kind != SYMM_KIND_SKF) return nullptr;
    for (const SymmAlgEngine& row : kSymmAlgEngineTable) {
        if (row.algId != algId) continue;
        if (row.deviceKinds & kind) return new (std::nothrow) CHardSymmBase;
        return new (std::nothrow) CSoftSymmBase;
    }
    return nullptr;
}
