#!/usr/bin/env bash
# Times SKF calls of our SKF library on the virtual key, served through FUSE as a hidraw
# node, beside the same work through our PKCS#11 module on the same key (SM3, SM4), or
# beside OpenSSL in this process (the SM2 signature the key makes); then counts the commands
# each SKF call sends the key: scripts/bench-skf.sh [benchmark options].
# Needs root (or FUSE for the user). Everything it makes lives in a temporary folder and
# under a shared object prefix of its own, removed at the end. JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/serve-key.sh

scripts/setup.sh
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --parallel "${JOBS:-$(nproc)}" --target skfbench virtualkey QXK40652_GM \
  qxk40652_p11

work=$(mktemp -d /tmp/qxk-skfbench-XXXXXX)
prefix="skfbench$$_"
server=""
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  mountpoint -q "$work/hid" && umount "$work/hid" 2>/dev/null || true
  rm -rf "$work"
  rm -f /dev/shm/*".$prefix"*
}
trap cleanup EXIT

mkdir -p "$work/hid" "$work/tmp" "$work/registry" "$work/certs"
# Shared object names, the registry, the certificate caches and the libraries' log folders
# are the benchmark's own.
export QXK_HID_DEVICE_FOLDER="$work/hid" QXK_NAME_PREFIX="$prefix"
export QXK_REGISTRY_ROOT="$work/registry" TMPDIR="$work/tmp" QXK_CERT_ROOT="$work/certs"

# A third-generation virtual key formatted for PKCS#11, labelled "BenchKey", served as
# $work/hid/hidraw0 with its commands traced.
"$dir/tools/virtualkey/virtualkey" create "$work/key.state" --pkcs11 --label BenchKey \
  --so-pin SO-12345 --user-pin USER-6789
serve_key "$dir/tools/virtualkey/virtualkey" "$work/key.state" "$work/hid" \
  --trace "$work/key.trace"
"$dir/bench/skf/skfbench" "--skf=$PWD/$dir/src/skf/libQXK40652_GM.so" \
  "--p11=$PWD/$dir/src/pkcs11/libqxk40652_p11.so,BenchKey,USER-6789" \
  "--commands=$work/key.trace" "$@"
