// The session key's cipher operations after Init, passed to the engine as they come.
#include "skf/crypto/SKeySymmKey.h"
#include "skf/frame/SKFLog.h"
#include "skf/frame/SKFMethodLines.h"
#include "token/Token.h"

namespace {

// The engine's call, counted in steps, its failure logged with the text given; without
// engine QXR_KEY_OPERATION_NOT_INITIALIZED.
template <class Call>
QXR Forward(const char* szName, ISymmBase* engine, std::uint64_t* steps, const char* szFailure,
            Call&& call) {
    QXR usrv = QXR_OK;
    const CSKFMethodLines lines(szName, &usrv);
    // The count rises before the engine check, so a call on a key without an engine still counts
    // as use for a MAC holder.
    ++*steps;
    if (!engine) {
        SKF_LOG(LOG_ERR, "m_pISymmBase is NULL");
        return usrv = QXR_KEY_OPERATION_NOT_INITIALIZED;
    }
    // call runs the single engine method the caller chose. Its status is returned unchanged, and
    // only a failure is logged, with szFailure as the format and the status as its one argument.
    usrv = call(*engine);
    if (usrv != QXR_OK) SKF_LOG(LOG_ERR, szFailure, usrv);
    return usrv;
}

}  // namespace

QXR CSKeySymmKey::EncryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                                std::uint32_t* outLength) {
    // Each cipher call goes through Forward with the member engine pointer and step counter, so
    // each one counts exactly one step. The lambda captures the caller's arguments by reference
    // and runs only when an engine exists.
    return Forward("CSKeySymmKey::EncryptUpdate", m_pISymmBase, &m_ulEngineSteps,
                   "pISymmBase EncryptUpdate failed. usrv = 0x%08x", [&](ISymmBase& engine) {
                       return engine.EncryptUpdate(in, inLength, out, outLength);
                   });
}

QXR CSKeySymmKey::EncryptFinal(std::uint8_t* out, std::uint32_t* outLength) {
    return Forward("CSKeySymmKey::EncryptFinal", m_pISymmBase, &m_ulEngineSteps,
                   "ISymmBase EncryptFinal Failed. usrv = 0x%08x",
                   [&](ISymmBase& engine) { return engine.EncryptFinal(out, outLength); });
}

QXR CSKeySymmKey::Encrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                          std::uint32_t* outLength) {
    return Forward("CSKeySymmKey::Encrypt", m_pISymmBase, &m_ulEngineSteps,
                   "ISymmBase Encrypt Failed. usrv = 0x%08x",
                   [&](ISymmBase& engine) { return engine.Encrypt(in, inLength, out, outLength); });
}

QXR CSKeySymmKey::DecryptUpdate(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                                std::uint32_t* outLength) {
    return Forward("CSKeySymmKey::DecryptUpdate", m_pISymmBase, &m_ulEngineSteps,
                   "ISymmBase DecryptUpdate Failed. usrv = 0x%08x", [&](ISymmBase& engine) {
                       // DecryptUpdate and DecryptFinal pass a fixed true to the engine as their
                       // last argument.
                       return engine.DecryptUpdate(in, inLength, out, outLength, true);
                   });
}

QXR CSKeySymmKey::DecryptFinal(std::uint8_t* out, std::uint32_t* outLength) {
    return Forward("CSKeySymmKey::DecryptFinal", m_pISymmBase, &m_ulEngineSteps,
                   "ISymmBase DecryptFinal Failed. usrv = 0x%08x",
                   [&](ISymmBase& engine) { return engine.DecryptFinal(out, outLength, true); });
}

QXR CSKeySymmKey::Decrypt(const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                          std::uint32_t* outLength) {
    // The one-shot Decrypt calls the engine's Decrypt with no such extra flag.
    return Forward("CSKeySymmKey::Decrypt", m_pISymmBase, &m_ulEngineSteps,
                   "ISymmBase Decrypt Failed. usrv = 0x%08x",
                   [&](ISymmBase& engine) { return engine.Decrypt(in, inLength, out, outLength); });
}
