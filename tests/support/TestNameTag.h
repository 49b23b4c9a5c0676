// The running test's name, short enough to go into the name prefix of its shared objects: a
// shared object's file name has room for little more than the run's and the binary's prefix
// and the object's own name, and a longer one cannot be made at all.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

inline std::string TestNameTag() {
    constexpr std::size_t kKeptLength = 24;
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    if (name.size() <= kKeptLength) return name;
    std::uint32_t hash = 2166136261u;  // FNV-1a, so that rows of one test stay apart
    for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
    char tail[10];
    std::snprintf(tail, sizeof tail, "-%08x", hash);
    return name.substr(0, kKeptLength - 9) + tail;
}
