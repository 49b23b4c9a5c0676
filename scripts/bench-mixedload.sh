#!/usr/bin/env bash
# One user's programs busy on one virtual key served through FUSE as a hidraw node: processes
# signing through our PKCS#11 module, as many signing through our SKF library, and a program
# making RSA-2048 pairs with certificates; prints each side's worst call and its failures.
# scripts/bench-mixedload.sh [--seconds=N] [--processes=N] [--threads=N] [--makers=N].
# Needs root (or FUSE for the user). Everything it makes lives in a temporary folder and
# under a shared object prefix of its own, removed at the end. JOBS sets the build's
# parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-common.sh

bench_workspace mixedload mixedload virtualkey QXK40652_GM qxk40652_p11

"$dir/tools/virtualkey/virtualkey" create "$work/key.state" --pkcs11 --label BenchKey \
  --so-pin SO-12345 --user-pin USER-6789
serve_bench_key "$dir/tools/virtualkey/virtualkey" "$work/key.state" "$work/hid"
"${callers[@]}" "$dir/bench/skf/mixedload" "--skf=$PWD/$dir/src/skf/libQXK40652_GM.so" \
  "--p11=$PWD/$dir/src/pkcs11/libqxk40652_p11.so,BenchKey,USER-6789" "$@"
