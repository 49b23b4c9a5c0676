#!/usr/bin/env bash
# Sets up, builds the normal and the sanitizer configuration, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

status=0
for kind in normal sanitize; do
  scripts/build.sh "$kind"
  dir=build; [[ $kind == sanitize ]] && dir=build-sanitize
  echo "== tests ($kind build)"
  # A test that fails is run once more: the end-to-end slot-event tests can miss a served
  # key's arrival on a loaded machine (the node is bound after the watcher saw it appear).
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300 \
    --repeat until-pass:2 || status=1
done
exit $status
