// Tests that mount file systems (the virtual key behind FUSE, nodes in /dev) run in a
// mount and PID namespace of their own: a test binary linked with the private-namespace
// main re-executes itself inside one when it runs as root, and gives the namespace a /dev
// of its own, so nothing mounted or created there is seen outside or outlives the run.
#pragma once

// Null when this process may mount: root, /dev/fuse usable, inside its private namespace
// with a private /dev. Otherwise why not, for GTEST_SKIP.
const char* PrivateNamespaceUnavailable();

// What a test binary's main() calls first: as root, re-executes the binary inside a new
// namespace (returning only when it cannot), and inside it mounts the private /dev.
void EnterPrivateNamespace(int argc, char** argv);
