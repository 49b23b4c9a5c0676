#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh [normal|sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-normal}
case "$kind" in
  normal) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  # Benchmarks are measured in the normal build only.
  sanitize) dir=build-sanitize; flags=(-DCMAKE_BUILD_TYPE=Debug -DQXK_SANITIZE=ON -DQXK_BENCH=OFF) ;;
  *) echo "usage: $0 [normal|sanitize]" >&2; exit 2 ;;
esac
[[ ${CI:-} == true ]] && flags+=(-DQXK_WERROR=ON)

cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
