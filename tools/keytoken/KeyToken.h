// The token of a key, opened for a program as the token manager opens it.
#pragma once

#include <string>

#include "token/Token.h"

// device: a device path, or empty for the first HID key found; *path is the one opened.
// On failure *failure names the step that failed.
QXR OpenKeyToken(const std::string& device, std::string* path, IToken** token,
                 const char** failure);
