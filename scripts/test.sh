#!/usr/bin/env bash
# Sets up, builds the normal and the sanitizer configuration, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# What a run may not leave behind, counting only what this run made, so that other programs
# and other runs on the machine meanwhile do not fail it. Every process of the run names its
# shared objects after the run (QXK_NAME_PREFIX, which each test's own prefix extends) and
# makes its temporary files and folders in the run's own (TMPDIR: the tests' homes, logs and
# scratch files), open as /tmp is to the other users the tests run programs as.
run_temp=$(mktemp -d /tmp/qxk-run-XXXXXX)
chmod 1777 "$run_temp"
trap 'rm -rf --one-file-system "$run_temp"' EXIT
export TMPDIR=$run_temp QXK_NAME_PREFIX="run${run_temp##*-}_"
# Each place a run could leave something: its shared objects, its temporary folder, what the
# real home and its folders for configuration, data and caches gained (the compiler cache
# aside, which the builds fill), and the checkout's files that git does not ignore.
leftover_places() {
  find /dev/shm -mindepth 1 -maxdepth 2 -name "*.$QXK_NAME_PREFIX*"
  find "$run_temp" -mindepth 1 -maxdepth 2
  local folder
  for folder in "$HOME" "$HOME/.config" "$HOME/.local" "$HOME/.local/share" "$HOME/.cache"; do
    [[ ! -d $folder ]] || find "$folder" -mindepth 1 -maxdepth 1 -not -name ccache
  done
  git status --porcelain --untracked-files=all | sed 's/^/checkout: /'
}
leftovers_snapshot() { { leftover_places || true; } 2>/dev/null | sort -u; }
before=$(leftovers_snapshot)
# An include that goes up the layers or into another library's internals fails the run.
python3 scripts/check-includes.py
# A bare in-process lock, which a forked child would not remake, fails the run.
python3 scripts/check-locks.py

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
    if ! QXK_NAME_PREFIX="${QXK_NAME_PREFIX}fuzz_" build-fuzz/tests/fuzz/"$fuzzer" -max_total_time="${QXK_FUZZ_SECONDS:-20}" \
      -print_final_stats=1 -artifact_prefix=build-fuzz/findings/"$fuzzer"- "$corpus" $seeds \
      > build-fuzz/"$fuzzer".log 2>&1; then
      status=1
      failures+=$'\n'"== fuzz target $fuzzer found a fault (build-fuzz/$fuzzer.log):"$'\n'
      failures+=$(tail -n 40 build-fuzz/"$fuzzer".log)
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' build-fuzz/"$fuzzer".log |
      sed "s/^/$fuzzer /"
  done
  # The shared objects the targets made, under a prefix of their own.
  find /dev/shm -maxdepth 2 -name "*.${QXK_NAME_PREFIX}fuzz_*" -delete
fi

# What the run left behind fails it.
left=$(comm -13 <(printf '%s\n' "$before") <(leftovers_snapshot))
if [[ -n $left ]]; then
  status=1
  failures+=$'\n'"== the run left behind (in /dev/shm, its temporary folder $run_temp, the home folder $HOME or the checkout):"$'\n'
  failures+=$(head -n 40 <<<"$left")
fi

# Whoever reads only the end of the output sees what failed, and what needed a rerun.
[[ -z $reruns ]] || printf '%s\n' "$reruns"
[[ -z $failures ]] || printf '%s\n' "$failures"
exit $status
