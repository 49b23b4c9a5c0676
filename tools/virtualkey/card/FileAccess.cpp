#include "virtualkey/card/FileAccess.h"

namespace {

constexpr std::size_t kReadRightByte = 0;
constexpr std::size_t kUpdateRightByte = 1;

bool IsStateWithin(std::uint8_t right, std::uint8_t state) {
    const std::uint8_t low = right & 0x0F;
    const std::uint8_t high = right >> 4;
    return low <= state && state <= high;
}

}  // namespace

bool IsAccessAllowed(const CCardFile& file, FileAccess access, const CardSecurity& security) {
    if (security.mfInCreation) return true;
    const std::size_t which = access == FileAccess::Read ? kReadRightByte : kUpdateRightByte;
    return IsStateWithin(file.Creation()[which], security.state);
}
