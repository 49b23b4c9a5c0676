#include <gtest/gtest.h>

#include "pkcs11/StatusMap.h"

namespace {

struct MapCase {
    QXR status;
    CK_RV expected;
};

void ExpectMapped(std::initializer_list<MapCase> cases) {
    for (const MapCase& c : cases) {
        EXPECT_EQ(ConvertUsrvToCKR(c.status), c.expected) << std::hex << "status 0x" << c.status;
    }
}

}  // namespace

TEST(StatusMap, EveryLibraryCodeOfTheTable) {
    // One line per PKCS#11 value.
    // clang-format off
    ExpectMapped({
        {0xE2000006, 0x02},
        {0xE2000105, 0x03},
        {0xE2000002, 0x05}, {0xE2000020, 0x05}, {0xE2000051, 0x05}, {0xE2000103, 0x05}, {0xE2000106, 0x05},
        {0xE2000200, 0x05}, {0xE2000201, 0x05}, {0xE2000202, 0x05}, {0xE2000203, 0x05},
        {0xE2000303, 0x05}, {0xE2000304, 0x05}, {0xE2000311, 0x05}, {0xE2000400, 0x05},
        {0xE2000401, 0x05}, {0xE2000402, 0x05}, {0xE2000403, 0x05}, {0xE2000500, 0x05},
        {0xE2000501, 0x05},
        {0xE200001A, 0x06},
        {0xE2000005, 0x07},
        {0xE200000A, 0x20}, {0xE2000502, 0x20},
        {0xE200000B, 0x21},
        {0xE2000014, 0x30}, {0xE2000015, 0x30}, {0xE2000100, 0x30},
        {0xE2000102, 0x31}, {0xE2000312, 0x31},
        {0xE2000101, 0x32},
        {0xE200030A, 0x40},
        {0xE200030B, 0x41},
        {0xE2000008, 0x54}, {0xE2000009, 0x54},
        {0xE2000302, 0x60}, {0xE2000308, 0x60},
        {0xE2000309, 0x62},
        {0xE2000305, 0x69},
        {0xE2000301, 0x6A},
        {0xE2000022, 0x70}, {0xE2000300, 0x70},
        {0xE2000004, 0x82},
        {0xE2000021, 0x90}, {0xE2000306, 0x90}, {0xE200030F, 0x90},
        {0xE2000307, 0x91}, {0xE2000310, 0x91},
        {0xE2000030, 0xA0},
        {0xE2000032, 0xA2},
        {0xE2000031, 0xA4},
        {0xE200030C, 0xC0}, {0xE2000601, 0xC0},
        {0xE2000603, 0xC1},
        {0xE2000007, 0x150},
    });
    // clang-format on
}

TEST(StatusMap, CardStatusWords) {
    ExpectMapped({
        {0xC00063C0, 0xA0},
        {0xC00063C3, 0xA0},
        {0xC00063CF, 0xA0},
        {0xC0006300, 0xA4},
        {0xC0006983, 0xA4},
        // Security status not satisfied asks for a login, not for a read-write session.
        {0xC0006982, 0x101},
        {0xC0006985, 0xA1},
        {0xC0006A84, 0x31},
        {0xC0006A80, 0x20},  // wrong data, such as an RSA input not below the modulus
        // Other status words, and neighbours of the mapped ones, are a device error.
        {0xC0006A82, 0x30},
        {0xC00063D0, 0x30},
        {0xC0006301, 0x30},
        {0xC0009000, 0x30},
        {0xC0006984, 0x30},
    });
}

TEST(StatusMap, PKCS11ValuesPassUnchanged) {
    ExpectMapped({
        {0, 0},          // CKR_OK
        {0x150, 0x150},  // already chosen as a PKCS#11 value
        {0x190, 0x190},
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0x80000001, 0x80000001},  // vendor-defined
        {0xC1006982, 0xC1006982},
    });
}

TEST(StatusMap, NoOtherValueReachesTheCaller) {
    ExpectMapped({
        {0xE2000108, 0xE1},  // the key is not formatted: a token not recognised
        {0xE2000107, 0xE1},
        {0xE2000000, 0x05},  // internal codes without a row in the table
        {0xE2000050, 0x05},
        {0xC00163C0, 0x05},  // top byte 0xC0 but not a card status word
        {0xE1000005, 0x05},  // other families
        {0xE2010005, 0x05},
        {0xE0320001, 0x05},
        {0x401, 0x20},  // the software RSA arithmetic: input not below the modulus
        {0x407, 0x62},
        {0x408, 0x05},
    });
}
