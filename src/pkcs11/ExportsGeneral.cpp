// The general-purpose exports.
#include "pkcs11/PKCSCall.h"

// Initialize and Finalize are the only exports that give CallLibrary a frame kind. These two and
// C_GetInfo are the only ones that set bExitShowsMappedValue. Every lambda captures by reference,
// so none may be kept past the call.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
    return CallLibrary(
        {.kind = FrameKind::Initialize, .bExitShowsMappedValue = true},
        [&] { PKCS_LOG(LOG_DBG, "Enter C_Initialize  pInitArgs:0x%08x", LogValue(pInitArgs)); },
        [&](CPKCSImpl& impl) { return impl.Initialize(pInitArgs); },
        [&](int level, std::uint32_t usrv) {
            PKCS_LOG(level, "Exit  C_Initialize(0x%08x)", usrv);
        });
}

CK_RV C_Finalize(CK_VOID_PTR pReserved) {
    return CallLibrary(
        {.kind = FrameKind::Finalize, .bExitShowsMappedValue = true},
        [&] { PKCS_LOG(LOG_DBG, "Enter C_Finalize  pReserved:0x%08x", LogValue(pReserved)); },
        [&](CPKCSImpl& impl) { return impl.Finalize(pReserved); },
        [&](int level, std::uint32_t usrv) { PKCS_LOG(level, "Exit  C_Finalize(0x%08x)", usrv); });
}

// C_GetInfo sets bExitShowsMappedValue but leaves kind at its default.
CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
    return CallLibrary(
        {.bExitShowsMappedValue = true}, [&] { PKCS_LOG(LOG_DBG, "Enter  C_GetInfo"); },
        [&](CPKCSImpl& impl) { return impl.GetInfo(pInfo); },
        [&](int level, std::uint32_t usrv) { PKCS_LOG(level, "Exit  C_GetInfo(0x%08x)", usrv); });
}
