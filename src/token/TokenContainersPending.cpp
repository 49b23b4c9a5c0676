// The containers of the token's application are built with their own work. Until then
// none is listed, made or opened.
#include "token/CardToken.h"

QXR CToken::EnumContainer(char (*)[kContainerNameSize], std::uint32_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CToken::CreateContainer(const char*, std::uint32_t, IContainer** container) {
    if (container) *container = nullptr;
    return QXR_NOT_IMPLEMENTED;
}

QXR CToken::OpenContainer(const char*, std::uint32_t, IContainer** container) {
    if (container) *container = nullptr;
    return QXR_NOT_IMPLEMENTED;
}

QXR CToken::CloseContainer(IContainer*) { return QXR_OK; }

QXR CToken::DeleteContainer(const char*) { return QXR_NOT_IMPLEMENTED; }

QXR CToken::DeleteUncertifiedContainers() { return QXR_NOT_IMPLEMENTED; }

QXR CToken::FindContainer(const char*) { return QXR_NOT_IMPLEMENTED; }
