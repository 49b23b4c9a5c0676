/*
 * The installed factory is copied out under the mutex and then called outside it; with none
 * installed, CToken::Create is called directly. A factory that answers QXR_OK without a token is
 * turned into QXR_FAILED, and every failure from a factory leaves *token null. SetITokenFactory
 * swaps the factory under the same lock and answers the previous one.
 */
#include "token/token/TokenFactory.h"

#include <mutex>
#include <utility>

#include "platform/InProcessLock.h"
#include "token/token/CardToken.h"

namespace {

CInProcessMutex g_factoryMutex;
TokenCreateFunction g_factory;

}  // namespace

// Tokens are CTokens unless a test installed a factory of its own.
QXR IToken::CreateIToken(IDevice* device, IToken** token, const char* serial,
                         std::uint32_t serialLength, std::uint8_t interfaceFlags,
                         std::uint32_t keepCurrent, std::uint16_t dfId, std::uint32_t initialised) {
    if (!token) return QXR_INVALID_PARAM;
    *token = nullptr;
    if (!device) return QXR_INVALID_HANDLE;
    TokenCreateFunction create;
    {
        std::lock_guard lock(g_factoryMutex);
        create = g_factory;
    }
    if (!create)
        return CToken::Create(device, token, serial, serialLength, interfaceFlags, keepCurrent,
                              dfId, initialised);
    QXR status =
        create(device, token, serial, serialLength, interfaceFlags, keepCurrent, dfId, initialised);
    if (status == QXR_OK && !*token) status = QXR_FAILED;
    if (status != QXR_OK) *token = nullptr;
    return status;
}

TokenCreateFunction SetITokenFactory(TokenCreateFunction create) {
    std::lock_guard lock(g_factoryMutex);
    return std::exchange(g_factory, std::move(create));
}
