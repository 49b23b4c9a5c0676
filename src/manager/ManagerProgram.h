// The certificate manager's run, from its start to its end: what main() calls once the Qt
// application stands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// programFolder holds the PKCS#11 module, and the language files unless the install put them
// in its data folder; arguments are the command
// line's, the program's name left out. A second instance hands its "/changepin:" command
// (or nothing) to the first one and returns at once, without loading the module. The first
// runs the main window until its Exit, then releases the token list, finalises the module
// and unloads it. Returns the program's exit status.
int RunCertificateManager(const std::string& programFolder,
                          const std::vector<std::string>& arguments, std::uint16_t languageId);
