// The readers of the user's files and of the broadcast channel hold on the fuzz targets'
// seeds and on arbitrary bytes built around them.
#include <gtest/gtest.h>

#include "platform/UserFilesInput.h"
#include "support/FuzzSeedTest.h"

TEST(UserFilesInput, TheReadersHoldOnTheSeedsAndTheirMutations) {
    HoldsOnSeedsAndMutations("user_files", ReadUserFilesInput);
    HoldsOnSeedsAndMutations("broadcast_datagram", ReadBroadcastDatagramInput);
}
