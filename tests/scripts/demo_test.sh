#!/usr/bin/env bash
# A part of the README's demo after its build (scripts/demo.sh, or the script named), as root
# in a mount namespace of its own and with a home folder of its own: OpenSSL verifies its
# signature, and it leaves nothing behind, neither in that home nor among the shared objects
# of /dev/shm. Skipped (77) for other users.
set -euo pipefail
[[ $(id -u) -eq 0 ]] || exit 77
demo="$(cd "$(dirname "$0")/../.." && pwd)/scripts/${1:-demo.sh}"
home=$(mktemp -d -t qxk-demo-home-XXXXXX)
log="$home.log"
trap 'rm -rf "$home" "$log"' EXIT

HOME="$home" unshare --mount --propagation private "$demo" >"$log" 2>&1 &
pid=$!
status=0
wait "$pid" || status=$?
cat "$log"
[[ $status -eq 0 ]] || exit "$status"
grep -q "Verified OK" "$log" || { echo "no verified signature" >&2; exit 1; }

# The demo names its shared objects with its process id, after the prefix it was given.
left=$(find "$home" -mindepth 1; find /dev/shm -maxdepth 2 -name "*.${QXK_NAME_PREFIX:-}demo${pid}_*")
if [[ -n $left ]]; then
  printf 'left behind:\n%s\n' "$left" >&2
  exit 1
fi
