#include "device/cache/CacheTable.h"

// The whole format record, whatever field is asked for.
bool CCacheFormatInfo::_Field(std::uint32_t, FieldSpan* span) const {
    *span = {0, kFormatInfoRecordSize};
    return true;
}
