// The readers of what the kernel writes hold on the fuzz target's seeds and on arbitrary
// bytes built around them.
#include <gtest/gtest.h>

#include "device/KernelTextInput.h"
#include "support/FuzzSeedTest.h"

TEST(KernelTextInput, TheReadersHoldOnTheSeedsAndTheirMutations) {
    HoldsOnSeedsAndMutations("kernel_text", ReadKernelTextInput);
}
