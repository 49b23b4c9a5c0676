// What a call of a process that holds the key costs right after another process changed one
// object: the commands the key received for it and its time, beside the same call when
// nothing changed; and after another process's signatures, which change nothing.
#pragma once

#include <string>

#include "P11Module.h"

// Prints the table for the module, whose token is the traced key; false when the calls or
// the changing process failed.
bool PrintNextCallAfterChange(const CP11Module& module, const std::string& traceFile);
// The same calls after an SKF process's SM2 signatures in the token's application, through
// the SKF library at skfPath; false when a call or a signature failed.
bool PrintNextCallAfterSkfSignatures(const CP11Module& module, const std::string& skfPath,
                                     const std::string& traceFile);
