#!/usr/bin/env bash
# Times SKF calls of our SKF library on the virtual key, served through FUSE as a hidraw
# node, beside the same work through our PKCS#11 module on the same key (SM3, SM4), or
# beside OpenSSL in this process (the SM2 signature the key makes); then counts the commands
# each SKF call sends the key: scripts/bench-skf.sh [benchmark options].
# Needs root (or FUSE for the user). Everything it makes lives in a temporary folder and
# under a shared object prefix of its own, removed at the end. JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-common.sh

bench_workspace skfbench skfbench virtualkey QXK40652_GM qxk40652_p11

# A third-generation virtual key formatted for PKCS#11, labelled "BenchKey", served as
# $work/hid/hidraw0 with its commands traced.
"$dir/tools/virtualkey/virtualkey" create "$work/key.state" --pkcs11 --label BenchKey \
  --so-pin SO-12345 --user-pin USER-6789
serve_bench_key "$dir/tools/virtualkey/virtualkey" "$work/key.state" "$work/hid" \
  --trace "$work/key.trace"
"${callers[@]}" "$dir/bench/skf/skfbench" "--skf=$PWD/$dir/src/skf/libQXK40652_GM.so" \
  "--p11=$PWD/$dir/src/pkcs11/libqxk40652_p11.so,BenchKey,USER-6789" \
  "--commands=$work/key.trace" "$@"
