#!/usr/bin/env bash
# Configures and builds one configuration: scripts/build.sh [normal|sanitize]
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-normal}
# Each builds what its tests run: the benchmarks have a build of their own (build-bench,
# scripts/bench-*.sh).
case "$kind" in
  normal) dir=build; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQXK_BENCH=OFF) ;;
  sanitize) dir=build-sanitize; flags=(-DCMAKE_BUILD_TYPE=Debug -DQXK_SANITIZE=ON -DQXK_BENCH=OFF) ;;
  *) echo "usage: $0 [normal|sanitize]" >&2; exit 2 ;;
esac
[[ ${CI:-} == true ]] && flags+=(-DQXK_WERROR=ON)

cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
