/*
 * Creates tokens only through an installed factory; with none installed, creation answers
 * QXR_NOT_IMPLEMENTED. SetITokenFactory swaps the factory under the mutex and hands back the
 * previous one. The factory is copied under that mutex and called outside it.
 */
#include "token/TokenFactory.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_factoryMutex;
TokenCreateFunction g_factory;

}  // namespace

// The token class arrives with its own work; until then only an installed factory makes
// tokens.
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
    if (!create) return QXR_NOT_IMPLEMENTED;
    QXR status =
        create(device, token, serial, serialLength, interfaceFlags, keepCurrent, dfId, initialised);
    // A success without a token becomes QXR_FAILED, and any failure leaves *token null even if the
    // factory wrote one.
    if (status == QXR_OK && !*token) status = QXR_FAILED;
    if (status != QXR_OK) *token = nullptr;
    return status;
}

TokenCreateFunction SetITokenFactory(TokenCreateFunction create) {
    std::lock_guard lock(g_factoryMutex);
    return std::exchange(g_factory, std::move(create));
}
