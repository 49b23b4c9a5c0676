// Bytes that hold keys, plaintext or intermediate values of the card's cryptography: every
// buffer they ever occupied is wiped when it is given back.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

template <typename T>
struct CCleansingAllocator {
    using value_type = T;

    CCleansingAllocator() = default;
    template <typename U>
    CCleansingAllocator(const CCleansingAllocator<U>&) {}

    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* data, std::size_t count) {
        OPENSSL_cleanse(data, count * sizeof(T));
        std::allocator<T>().deallocate(data, count);
    }
    template <typename U>
    bool operator==(const CCleansingAllocator<U>&) const {
        return true;
    }
};

using SecretBytes = std::vector<std::uint8_t, CCleansingAllocator<std::uint8_t>>;
