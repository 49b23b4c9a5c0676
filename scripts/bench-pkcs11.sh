#!/usr/bin/env bash
# Times the PKCS#11 calls of our module on the virtual key, served through FUSE as a hidraw
# node, beside SoftHSMv2 on a token of its own, with the commands each call of ours sent the
# key beside its row (a cold start to the first C_FindObjects among them), then counts the
# commands a few calls cost the key after the login, one, two and four processes signing
# together in interleaved rounds (medians, beside the machine's load), the next call after
# another process's change and after an SKF process's signatures; counts the commands of a
# fresh process's cold start with five data objects and with twenty, and the next call
# after a change again with twenty (nineteen and the one the change makes); counts the
# commands after the login and of a cold start again on the node the seat's udev rule makes
# and on one every user may open; then times C_GenerateRandom once more with the virtual
# key in this process (the module copy that reaches it with the HID transport, without
# hidraw), again beside SoftHSMv2: scripts/bench-pkcs11.sh [benchmark options].
# Needs root (or FUSE for the user). Everything it makes lives in a temporary folder and
# under a shared object prefix of its own, removed at the end. JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench-common.sh

bench_workspace p11bench p11bench virtualkey qxk40652_p11 qxk40652_p11_inprocess QXK40652_GM

# SoftHSMv2: a token labelled "bench" in a token folder of its own.
mkdir -p "$work/softhsm"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$work/softhsm" >"$work/softhsm2.conf"
export SOFTHSM2_CONF="$work/softhsm2.conf"
softhsm2-util --init-token --free --label bench --so-pin 12345678 --pin 123456 >/dev/null
softhsm=$(dpkg -L softhsm2-common libsofthsm2 2>/dev/null | grep -m1 '/libsofthsm2\.so$')

# Ours: a virtual key formatted for PKCS#11, labelled "BenchKey", served as $work/hid/hidraw0.
"$dir/tools/virtualkey/virtualkey" create "$work/key.state" --pkcs11 --label BenchKey \
  --so-pin SO-12345 --user-pin USER-6789
serve_bench_key "$dir/tools/virtualkey/virtualkey" "$work/key.state" "$work/hid" \
  --trace "$work/key.trace"
module="$PWD/$dir/src/pkcs11/libqxk40652_p11.so"
"${callers[@]}" "$dir/bench/pkcs11/p11bench" "--module=ours,BenchKey,USER-6789,$module" \
  "--module=SoftHSMv2,bench,123456,$softhsm" "--commands=$work/key.trace" \
  "--skf=$PWD/$dir/src/skf/libQXK40652_GM.so" "$@"

# A fresh caller's cold start: pkcs11-tool --login -O in a process of its own, with no other
# process of the module alive, its commands counted in the key's trace.
cold_start_commands() {
  local before
  before=$(wc -l <"$work/key.trace")
  pkcs11-tool --module "$module" --login --pin USER-6789 -O >/dev/null 2>&1
  echo $(($(wc -l <"$work/key.trace") - before))
}
echo
echo "== A fresh process's cold start (pkcs11-tool --login -O), commands"
printf '%-14s %8s %8s\n' "data objects" counted goal
printf '%-14s %8s %8s\n' 5 "$(cold_start_commands)" 45
# Fifteen data objects more, each written by a process of its own.
for i in $(seq 15); do
  head -c 32 /dev/urandom >"$work/data$i"
  pkcs11-tool --module "$module" --login --pin USER-6789 --write-object "$work/data$i" \
    --type data --label "bench-extra-$i" >/dev/null 2>&1
done
printf '%-14s %8s\n' 20 "$(cold_start_commands)"
# The key holds twenty data-object files: one goes, so that the other process's change can
# make its object.
pkcs11-tool --module "$module" --login --pin USER-6789 --delete-object --type data \
  --label bench-extra-15 >/dev/null 2>&1
"${callers[@]}" "$dir/bench/pkcs11/p11bench" "--module=ours,BenchKey,USER-6789,$module" \
  "--commands=$work/key.trace" --changes-only

# The key served again on the node as the seat's udev rule leaves it (root's, 0600, an access
# list for the seat user), then on one every user may open: the card facts reach every user
# the node lets in. Facts that a user other than the caller's own and root may write spare no
# selection, so root's processes on the first and everyone's on the second confirm the
# current DF with the key at each hold; the seat user's own processes on the first do not.
seat=65534
mkdir -p "$work/seat/registry" "$work/seat/tmp" "$work/seat/certs"
chown -R "$seat:$seat" "$work/seat"
chmod 711 "$work"
as_seat_user=(setpriv --reuid="$seat" --regid="$seat" --clear-groups
  env HOME="$work/seat" QXK_REGISTRY_ROOT="$work/seat/registry" TMPDIR="$work/seat/tmp"
  QXK_CERT_ROOT="$work/seat/certs")
for node in "udev rule" shared; do
  case $node in
    "udev rule") options=(--mode 600 --seat-user 65534) ;;
    shared) options=(--mode 666) ;;
  esac
  kill "$server"
  wait "$server" 2>/dev/null || true
  serve_bench_key "$dir/tools/virtualkey/virtualkey" "$work/key.state" "$work/hid" \
    --trace "$work/key.trace" "${options[@]}"
  echo
  echo "== On the $node node (${options[*]})"
  "${callers[@]}" "$dir/bench/pkcs11/p11bench" "--module=ours,BenchKey,USER-6789,$module" \
    "--commands=$work/key.trace" --counts-only
  printf '%-32s %8s\n' "cold start, 20 data objects" "$(cold_start_commands)"
  if [[ $node == "udev rule" ]]; then
    chmod a+r "$work/key.trace"
    echo
    echo "== On the $node node, as the seat user ($seat)"
    "${callers[@]}" "${as_seat_user[@]}" "$dir/bench/pkcs11/p11bench" \
      "--module=ours,BenchKey,USER-6789,$module" "--commands=$work/key.trace" --counts-only
  fi
done

# Random bytes are a card call: the key in this process, its objects made as above, under
# shared object names of its own (the two copies of the module would share a slot table).
"$dir/tools/virtualkey/virtualkey" create "$work/inprocess.state" --pkcs11 \
  --label InProcessKey --so-pin SO-12345 --user-pin USER-6789
echo
echo "== C_GenerateRandom(32) with the virtual key in this process"
inprocess="$PWD/$dir/bench/pkcs11/libqxk40652_p11_inprocess.so"
QXK_INPROCESS_KEY="$work/inprocess.state" QXK_NAME_PREFIX="${prefix}inprocess_" \
  "$dir/bench/pkcs11/p11bench" "--module=ours-inprocess,InProcessKey,USER-6789,$inprocess" \
  "--module=SoftHSMv2,bench,123456,$softhsm" "$@" '--benchmark_filter=^C_GenerateRandom'
