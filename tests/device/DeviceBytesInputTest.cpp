// The readers of what a plugged-in key sends hold on the fuzz target's seeds and on
// arbitrary bytes built around them.
#include <gtest/gtest.h>

#include "device/DeviceBytesInput.h"
#include "support/FuzzSeedTest.h"

TEST(DeviceBytesInput, TheReadersHoldOnTheSeedsAndTheirMutations) {
    HoldsOnSeedsAndMutations("device_bytes", ReadDeviceBytesInput);
}
