/*
 * Loads an SKF library with dlopen and resolves its functions by name through Symbol. Open then
 * goes step by step: list keys and connect to the first, open its first application, verify the
 * user PIN, open or else create the container, generate an SM2 signing pair, and import a fixed
 * SM4 key. Each handle is kept for later calls, and the destructor closes them in reverse order.
 */
#include "SkfSession.h"

#include <dlfcn.h>

#include <vector>

// Closes only the handles that were set, in reverse of the order Open made them. Nothing is called
// if the library was never loaded.
CSkfSession::~CSkfSession() {
    if (!m_pHandle) return;
    if (m_hSm4Key) SKF_CALL(*this, SKF_CloseHandle)(m_hSm4Key);
    if (m_hContainer) SKF_CALL(*this, SKF_CloseContainer)(m_hContainer);
    if (m_hApp) SKF_CALL(*this, SKF_CloseApplication)(m_hApp);
    if (m_hDev) SKF_CALL(*this, SKF_DisConnectDev)(m_hDev);
    ::dlclose(m_pHandle);
}

void* CSkfSession::Symbol(const char* name) const { return ::dlsym(m_pHandle, name); }

bool CSkfSession::Open(const std::string& userPin, std::string* fault) {
    m_pHandle = ::dlopen(m_strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_pHandle) {
        *fault = ::dlerror();
        return false;
    }
    // Every failed step leaves "<step> failed" in fault and returns false; handles already opened
    // stay for the destructor.
    auto failed = [fault](const char* step) {
        *fault = std::string(step) + " failed";
        return false;
    };
    std::vector<char> names(1024);
    ULONG ulSize = static_cast<ULONG>(names.size());
    if (SKF_CALL(*this, SKF_EnumDev)(TRUE, names.data(), &ulSize) != SAR_OK || !names[0])
        return failed("SKF_EnumDev");
    if (SKF_CALL(*this, SKF_ConnectDev)(names.data(), &m_hDev) != SAR_OK)
        return failed("SKF_ConnectDev");
    ulSize = static_cast<ULONG>(names.size());
    if (SKF_CALL(*this, SKF_EnumApplication)(m_hDev, names.data(), &ulSize) != SAR_OK ||
        !names[0])
        return failed("SKF_EnumApplication");
    if (SKF_CALL(*this, SKF_OpenApplication)(m_hDev, names.data(), &m_hApp) != SAR_OK)
        return failed("SKF_OpenApplication");
    // Copies are made because the SKF calls take the PIN and the container name as non-const char
    // pointers.
    std::string pin = userPin;
    ULONG ulRetries = 0;
    if (SKF_CALL(*this, SKF_VerifyPIN)(m_hApp, USER_TYPE, pin.data(), &ulRetries) != SAR_OK)
        return failed("SKF_VerifyPIN");
    std::string containerName = m_strContainer;
    // The container is opened if it exists, otherwise created. If both calls fail, the fault names
    // the create step.
    if (SKF_CALL(*this, SKF_OpenContainer)(m_hApp, containerName.data(), &m_hContainer) != SAR_OK &&
        SKF_CALL(*this, SKF_CreateContainer)(m_hApp, containerName.data(), &m_hContainer) != SAR_OK)
        return failed("SKF_CreateContainer");
    if (SKF_CALL(*this, SKF_GenECCKeyPair)(m_hContainer, SGD_SM2_1, &m_signingKey) != SAR_OK)
        return failed("SKF_GenECCKeyPair");
    BYTE sm4Key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                       0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    if (SKF_CALL(*this, SKF_SetSymmKey)(m_hDev, sm4Key, SGD_SM4_ECB, &m_hSm4Key) != SAR_OK)
        return failed("SKF_SetSymmKey");
    return true;
}
