// A virtual key served by `virtualkey serve --sd` in a child process: an SD card's root
// holding the communication file, mounted on a folder. Needs a private namespace
// (PrivateNamespace.h).
#pragma once

#include <string>

#include "support/ServingProgram.h"

class ServedSdKey {
public:
    ServedSdKey() = default;
    ~ServedSdKey() { Stop(); }
    ServedSdKey(const ServedSdKey&) = delete;
    ServedSdKey& operator=(const ServedSdKey&) = delete;

    // Runs program serve stateFile --sd folder (created when missing) and waits until it
    // serves. False, with the reason in *fault, when the key could not be served.
    bool Start(const std::string& program, const std::string& stateFile, const std::string& folder,
               std::string* fault);
    // Ends the server at once, as a card pulled out: the mount stays, answering ENOTCONN.
    void Kill();
    // Ends the server, which unmounts its folder, and removes whatever mount is left.
    void Stop();

private:
    std::string m_folder;
    ServingProgram m_server;
};
