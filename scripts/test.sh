#!/usr/bin/env bash
# Sets up, builds the normal and the sanitizer configuration, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# An include that goes up the layers or into another library's internals fails the run.
python3 scripts/check-includes.py

status=0
failures=""
for kind in normal sanitize; do
  scripts/build.sh "$kind"
  dir=build; [[ $kind == sanitize ]] && dir=build-sanitize
  echo "== tests ($kind build)"
  # A test that fails is run once more, and fails the run when it fails again: the tests
  # that serve a key through FUSE or a pcscd of their own need other processes scheduled
  # in time, which a loaded machine may not give.
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300 \
    --repeat until-pass:2 | tee "$dir/ctest.log"; then
    status=1
    failures+=$'\n'"== failed in the $kind build (whole output in $dir/ctest.log):"$'\n'
    failures+=$(awk '/\*\*\*(Failed|Timeout|Exception)|\(Failed\)|\(Timeout\)/ { p = 1 }
                     / Passed +[0-9.]+ sec$/ { p = 0 } p' "$dir/ctest.log" | tail -n 200)
  fi
done
# Whoever reads only the end of the output sees what failed.
[[ -z $failures ]] || printf '%s\n' "$failures"
exit $status
