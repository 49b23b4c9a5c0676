// The readers of the tables other processes of the user write hold on the fuzz target's
// seeds and on arbitrary bytes built around them.
#include <gtest/gtest.h>

#include "skf/SharedRecordsInput.h"
#include "support/FuzzSeedTest.h"

TEST(SharedRecordsInput, TheReadersHoldOnTheSeedsAndTheirMutations) {
    // Each input opens the tables anew: fewer rounds.
    HoldsOnSeedsAndMutations("shared_records", ReadSharedRecordsInput, 100);
}
