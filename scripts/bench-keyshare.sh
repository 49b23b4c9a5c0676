#!/usr/bin/env bash
# Two busy processes on one virtual key served through FUSE as a hidraw node, one calling
# through our PKCS#11 module and one through our SKF library, each drawing random bytes
# from the key: prints each side's share of the key's commands. scripts/bench-keyshare.sh
# [--seconds=N]. Needs root (or FUSE for the user). Everything it makes lives in a temporary
# folder and under a shared object prefix of its own, removed at the end. JOBS sets the
# build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-common.sh

bench_workspace keyshare keyshare virtualkey QXK40652_GM qxk40652_p11

"$dir/tools/virtualkey/virtualkey" create "$work/key.state" --pkcs11 --label BenchKey \
  --so-pin SO-12345 --user-pin USER-6789
serve_bench_key "$dir/tools/virtualkey/virtualkey" "$work/key.state" "$work/hid"
"${callers[@]}" "$dir/bench/skf/keyshare" "--skf=$PWD/$dir/src/skf/libQXK40652_GM.so" \
  "--p11=$PWD/$dir/src/pkcs11/libqxk40652_p11.so,BenchKey,USER-6789" "$@"
