# Sourced by the demo and the benchmarks. serve_key PROGRAM STATE FOLDER [OPTION...] starts
# `PROGRAM serve STATE --hidraw FOLDER OPTION...` in the background, its output in
# FOLDER.log, sets $server to its process id and returns once the key is served.
serve_key() {
  local program=$1 state=$2 folder=$3
  shift 3
  "$program" serve "$state" --hidraw "$folder" "$@" >"$folder.log" 2>&1 &
  server=$!
  for _ in $(seq 100); do
    grep -q '^serving ' "$folder.log" && return 0
    kill -0 "$server" 2>/dev/null || { cat "$folder.log" >&2; exit 1; }
    sleep 0.05
  done
}
