// Keys made through the factory on a token whose device a test chooses.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "token/keys/IKey.h"
#include "token/token/IToken.h"

using Bytes = std::vector<std::uint8_t>;

struct KeyRelease {
    void operator()(IKey* key) const { key->Release(); }
};
using KeyPtr = std::unique_ptr<IKey, KeyRelease>;

inline KeyPtr MakeKey(IToken* token, STDALGID algId, std::int16_t containerIndex,
                      std::int16_t pairIndex, std::uint32_t keySpec) {
    IKey* key = nullptr;
    EXPECT_EQ(IKey::CreateIKey(token, algId, containerIndex, pairIndex, keySpec, &key), QXR_OK);
    return KeyPtr(key);
}

// The public key blob of a key, or empty when Export fails.
inline Bytes ExportPublicKey(IKey* key) {
    std::uint32_t length = 0;
    if (key->Export(KEY_BLOB_PUBLIC, nullptr, &length) != QXR_OK) return {};
    Bytes blob(length);
    if (key->Export(KEY_BLOB_PUBLIC, blob.data(), &length) != QXR_OK) return {};
    blob.resize(length);
    return blob;
}

inline std::uint32_t Size(const Bytes& bytes) { return static_cast<std::uint32_t>(bytes.size()); }
