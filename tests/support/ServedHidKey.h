// A virtual key served by `virtualkey serve --hidraw` in a child process, its node bound
// onto a path such as /dev/hidraw0. Needs a private namespace (PrivateNamespace.h).
#pragma once

#include <string>
#include <vector>

#include "support/ServingProgram.h"
#include "support/TempFolder.h"

class ServedHidKey {
public:
    ServedHidKey() = default;
    ~ServedHidKey() { Stop(); }
    ServedHidKey(const ServedHidKey&) = delete;
    ServedHidKey& operator=(const ServedHidKey&) = delete;

    // Runs program serve stateFile --hidraw FOLDER options..., waits until it serves and
    // binds its node onto nodePath (created empty when missing). False, with the reason in
    // *fault, when the key could not be served; nothing is left behind then.
    bool Start(const std::string& program, const std::string& stateFile,
               const std::string& nodePath, const std::vector<std::string>& options,
               std::string* fault);
    // Ends the server at once, as a key pulled out: the mounts stay, answering ENOTCONN.
    void Kill();
    // Unbinds the node and removes it, the server still running, as a key pulled out for a
    // moment; Rebind binds it again. False, with the reason in *fault, when it cannot.
    void Unbind();
    bool Rebind(std::string* fault);
    // Unbinds the node and removes it, ends the server and unmounts its folder.
    void Stop();

private:
    bool _Bind(const std::string& nodePath, std::string* fault);

    TempFolder m_folder;
    std::string m_mountPoint;
    std::string m_nodePath;
    std::string m_unboundNodePath;
    ServingProgram m_server;
};
