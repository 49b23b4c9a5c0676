// The application exports' fixture with key 0 served and connected before each test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "skf/application/ServedApplications.h"

class ConnectedSKFKey : public ServedApplications {
protected:
    void SetUp() override {
        ServedApplications::SetUp();
        if (IsSkipped()) return;
        ASSERT_NO_FATAL_FAILURE(ServeAndConnect());
    }

    // The commands key 0 took so far.
    std::size_t Commands() const { return CommandCount(0); }
};
