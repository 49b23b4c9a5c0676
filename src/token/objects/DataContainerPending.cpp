// Container objects wait for the container operations.
#include "token/objects/Data.h"

CK_RV CData::_CreateContainer(const DataValues&, std::uint16_t*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CData::_DeleteContainer() { return CKR_FUNCTION_NOT_SUPPORTED; }
