// The provider parameters are built with their own work. Until then none is answered.
#include "token/ContainerBase.h"

QXR CContainerBase::GetProvParam(std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}

QXR CContainerBase::SetProvParam(std::uint32_t, const std::uint8_t*, std::uint32_t) {
    return QXR_NOT_IMPLEMENTED;
}
