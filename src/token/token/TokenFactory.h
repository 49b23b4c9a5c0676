// How IToken::CreateIToken makes tokens, replaceable by tests that serve tokens of their own.
#pragma once

#include <cstdint>
#include <functional>

#include "token/token/IToken.h"

using TokenCreateFunction =
    std::function<QXR(IDevice* device, IToken** token, const char* serial,
                      std::uint32_t serialLength, std::uint8_t interfaceFlags,
                      std::uint32_t keepCurrent, std::uint16_t dfId, std::uint32_t initialised)>;

// Makes IToken::CreateIToken use create (an empty function restores the default); returns
// the previous one.
TokenCreateFunction SetITokenFactory(TokenCreateFunction create);
