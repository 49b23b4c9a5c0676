# Sourced by the benchmarks. bench_workspace NAME TARGET... installs what the project needs,
# builds the targets in build-bench, and makes the benchmark's own workspace: $dir the build
# folder, $work a temporary folder with hid/, tmp/, registry/ and certs/, $prefix the shared
# object prefix, exported with the registry, certificate and log folders for every program it
# starts; the key served with serve_bench_key ($server) and all of it are removed at exit.
# Programs that call the served key run as "${callers[@]}" PROGRAM....
source scripts/serve-key.sh

bench_workspace() {
  local name=$1
  shift
  scripts/setup.sh
  dir=build-bench
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" --parallel "${JOBS:-$(nproc)}" --target "$@"

  work=$(mktemp -d "/tmp/qxk-$name-XXXXXX")
  prefix="$name$$_"
  server=""
  callers=()
  trap remove_bench_workspace EXIT
  mkdir -p "$work/hid" "$work/tmp" "$work/registry" "$work/certs"
  export QXK_HID_DEVICE_FOLDER="$work/hid" QXK_NAME_PREFIX="$prefix"
  export QXK_REGISTRY_ROOT="$work/registry" TMPDIR="$work/tmp" QXK_CERT_ROOT="$work/certs"
}

# serve_bench_key PROGRAM STATE FOLDER [OPTION...]: serve_key, the key's server at a
# real-time priority on a CPU of its own, and $callers set to keep the callers off that CPU.
# The virtual key stands for a key's own processor, which never waits for the machine's CPUs
# and is none of them: so other work on the machine slows the processes that use the key,
# not the key. On a CPU it shared with them, the key's answers would draw a lone caller to
# the CPU the key keeps from other work, a place no caller of a real key gets, and callers
# crowding there would have the kernel pause the key to let them run. Without the right to
# the priority the key is served as any process, and the benchmark says so.
serve_bench_key() {
  serve_key "$@"
  chrt --fifo --all-tasks --pid 10 "$server" 2>/dev/null ||
    echo "(the virtual key is served at an ordinary priority: other work on the machine slows it)"
  local cpus
  mapfile -t cpus < <(allowed_cpus)
  if ((${#cpus[@]} > 1)); then
    taskset --all-tasks --cpu-list --pid "${cpus[-1]}" "$server" >/dev/null
    callers=(taskset --cpu-list "$(IFS=,; echo "${cpus[*]:0:${#cpus[@]}-1}")")
  fi
}

# The CPUs this shell may run on, one per line.
allowed_cpus() {
  local range
  for range in $(sed -n 's/^Cpus_allowed_list:\s*//p' /proc/self/status | tr , ' '); do
    seq "${range%-*}" "${range#*-}"
  done
}

remove_bench_workspace() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  mountpoint -q "$work/hid" && umount "$work/hid" 2>/dev/null || true
  rm -rf "$work"
  rm -f /dev/shm/*".$prefix"* /dev/shm/qxk40652.*/*".$prefix"*
}
