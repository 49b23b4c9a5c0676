// How the cryptographic commands reach the key files of the current DF and what they
// demand before a private key is used.
#pragma once

#include <cstdint>

#include "virtualkey/card/CardCommands.h"

// The EF id of the current DF, or null.
CCardFile* FindEfInCurrentDf(const CardContext& context, std::uint16_t id);

// The key of a private key file (type 04) or of a public key file (binary): 90 00, or
// 69 85 when there is no such file or it holds no key of its kind.
std::uint16_t ReadPrivateKeyFile(const CardContext& context, std::uint16_t id, CardKey* key);
std::uint16_t ReadPublicKeyFile(const CardContext& context, std::uint16_t id, CardKey* key);

// The origin of a key read from the current DF now.
KeyOrigin FileKeyOrigin(const CardContext& context);

// A key from a key file is used only while its DF is current (69 85 else) and the user
// PIN verified (69 82 else); a key the host loaded always.
std::uint16_t CheckKeyUse(const CardContext& context, const KeyOrigin& origin);
