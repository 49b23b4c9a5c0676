#include "device/cache/CacheTable.h"

// The whole value, whatever field is asked for.
bool CCacheDevIdentity::_Field(std::uint32_t, FieldSpan* span) const {
    *span = {0, kCacheValueSize};
    return true;
}
