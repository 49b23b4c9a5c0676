// The folders the environment chooses: the hooks that move the system's folders (QXK_...)
// and the user's HOME, XDG_... and TMPDIR. A process that runs with more rights than its
// caller (setuid, setgid, file capabilities) follows none of them, since its caller must not
// choose what it opens: it takes its folders from the effective user's entry in the user
// database instead.
#pragma once

#include <string>

// The variable's value; null when it is unset or empty, or when the process may not follow
// its caller's environment.
const char* EnvironmentPath(const char* name);

// HOME, else the home the user database gives the effective user; empty when neither names
// one.
std::string HomeFolder();

// A base folder of the user's: the variable (XDG_CONFIG_HOME, XDG_DATA_HOME, ...), else
// inHome below HomeFolder(); empty when neither names one.
std::string UserBaseFolder(const char* variable, const char* inHome);

// TMPDIR when it names an absolute path, else /tmp.
std::string TemporaryFolder();
