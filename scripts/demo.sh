#!/usr/bin/env bash
# Sets up, builds and runs the demo. Until the PKCS#11 library lands, the demo runs the
# unit tests of the layers built so far.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh normal
ctest --test-dir build --parallel "$(nproc)"
