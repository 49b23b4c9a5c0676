#!/usr/bin/env bash
# Sets up, builds the normal and the sanitizer configuration, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# What a run may not leave behind, counting only what its own processes made, so that other
# programs using the libraries meanwhile do not fail it: the shared objects in /dev/shm that
# carry a test binary's name ("<name>_tests_...") or the fuzz targets' prefix, and anything
# in the run's temporary folder (the tests' homes, logs and scratch files), which every
# process of the run uses in place of /tmp through TMPDIR. As /tmp, it is open to the other
# users the tests run programs as.
run_temp=$(mktemp -d /tmp/qxk-run-XXXXXX)
chmod 1777 "$run_temp"
trap 'rm -rf --one-file-system "$run_temp"' EXIT
export TMPDIR=$run_temp
leftovers_snapshot() {
  { find /dev/shm -mindepth 1 -maxdepth 1 \( -name '*_tests_*' -o -name "*.fuzz$$_*" \)
    find "$run_temp" -mindepth 1 -maxdepth 2
  } 2>/dev/null | sort -u
}
before=$(leftovers_snapshot)
# An include that goes up the layers or into another library's internals fails the run.
python3 scripts/check-includes.py

status=0
failures=""
reruns=""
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
  # Every test that failed a run, also when its second run passed: a race or a missing
  # wait to find, not noise.
  retried=$(sed -n 's/^.*Test *#[0-9]*: \(.*[^ ]\) \.\.*\*\*\*\(Failed\|Timeout\|Exception\).*$/\1/p' \
    "$dir/ctest.log" | sort -u)
  [[ -z $retried ]] || reruns+=$'\n'"== failed a run in the $kind build:"$'\n'"$retried"
done
# The fuzz targets, built with clang when it is installed, each run for a short fixed time
# from its seeds, so that CI fuzzes a little on every change. What a run finds fails it; the
# input is left in build-fuzz/findings/.
if command -v clang++ >/dev/null; then
  echo "== fuzz targets"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQXK_FUZZ=ON -DQXK_BENCH=OFF >/dev/null
  mapfile -t fuzzers < <(cmake --build build-fuzz --target help | sed -n 's/^\(fuzz_[a-z_]*\): .*/\1/p')
  cmake --build build-fuzz --parallel "$(nproc)" --target "${fuzzers[@]}"
  mkdir -p build-fuzz/findings
  for fuzzer in "${fuzzers[@]}"; do
    seeds=tests/fuzz/corpus/${fuzzer#fuzz_}
    corpus=build-fuzz/corpus/$fuzzer
    mkdir -p "$corpus"
    [[ -d $seeds ]] || seeds=""
    if ! QXK_NAME_PREFIX="fuzz$$_" build-fuzz/tests/fuzz/"$fuzzer" -max_total_time="${QXK_FUZZ_SECONDS:-20}" \
      -print_final_stats=1 -artifact_prefix=build-fuzz/findings/"$fuzzer"- "$corpus" $seeds \
      > build-fuzz/"$fuzzer".log 2>&1; then
      status=1
      failures+=$'\n'"== fuzz target $fuzzer found a fault (build-fuzz/$fuzzer.log):"$'\n'
      failures+=$(tail -n 40 build-fuzz/"$fuzzer".log)
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' build-fuzz/"$fuzzer".log |
      sed "s/^/$fuzzer /"
  done
  # The shared objects the targets made, under the run's own prefix.
  find /dev/shm -maxdepth 1 -name "*.fuzz$$_*" -delete
fi

# What the run left behind fails it.
left=$(comm -13 <(printf '%s\n' "$before") <(leftovers_snapshot))
if [[ -n $left ]]; then
  status=1
  failures+=$'\n'"== the run left behind (in /dev/shm or its temporary folder $run_temp):"$'\n'
  failures+=$(head -n 40 <<<"$left")
fi

# Whoever reads only the end of the output sees what failed, and what needed a rerun.
[[ -z $reruns ]] || printf '%s\n' "$reruns"
[[ -z $failures ]] || printf '%s\n' "$failures"
exit $status
