#!/usr/bin/env bash
# The demo: installs what it lacks, builds the PKCS#11 module and the virtual key, serves a
# virtual key formatted for PKCS#11 as /dev/hidrawN in a mount namespace of its own, and has
# pkcs11-tool list the slots, log in, generate an RSA-2048 key pair on the key and sign with
# SHA256-RSA-PKCS; OpenSSL verifies the signature. Everything it makes goes on every exit.
# Needs root (it asks sudo for the namespace otherwise). JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { printf '\n== %s\n' "$*"; }

so_pin="SO-12345"
user_pin="USER-6789"
# CTest runs the part after the build with the build folder it tests.
dir=${QXK_DEMO_BUILD_DIR:-build}
dir=$(realpath -m "$dir")
module="$dir/src/pkcs11/libqxk40652_p11.so"
virtualkey="$dir/tools/virtualkey/virtualkey"

if [[ ${QXK_DEMO_NAMESPACE:-} != 1 ]]; then
  step "Installing what is missing"
  scripts/setup.sh
  step "Building the PKCS#11 module and the virtual key"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" --parallel "${JOBS:-$(nproc)}" --target qxk40652_p11 virtualkey
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  exec $sudo env QXK_DEMO_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi

# In a mount namespace of our own: what is mounted here is seen by no other process.
work=$(mktemp -d /tmp/qxk-demo-XXXXXX)
prefix="demo$$_"
server=""
node=""
dev_original=""
cleanup() {
  if [[ -n $dev_original ]] && mountpoint -q "$dev_original"; then
    umount -l "$dev_original" 2>/dev/null || true
  fi
  [[ -n $dev_original ]] && rmdir "$dev_original" 2>/dev/null || true
  if [[ -n $node ]]; then
    umount "$node" 2>/dev/null || umount -l "$node" 2>/dev/null || true
    rm -f "$node"
  fi
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  mountpoint -q "$work/hid" && umount -l "$work/hid" 2>/dev/null || true
  rm -rf --one-file-system "$work"
  rm -f /dev/shm/*".$prefix"*
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A /dev of the namespace's own: a tmpfs holding the original entries, each bound to the
# original, so that the node made below is seen by no other process, not even as a file.
private_dev() {
  dev_original=$(mktemp -d /tmp/qxk-demo-dev-XXXXXX)
  mount --rbind /dev "$dev_original"
  mount -t tmpfs -o mode=0755 tmpfs /dev
  local entry target
  for entry in "$dev_original"/*; do
    target=/dev/${entry##*/}
    if [[ -L $entry ]]; then
      cp -P "$entry" "$target"
      continue
    fi
    if [[ -d $entry ]]; then mkdir "$target"; else : >"$target"; fi
    mount --rbind "$entry" "$target" 2>/dev/null || rm -rf --one-file-system "$target"
  done
  umount -l "$dev_original"
  rmdir "$dev_original"
  dev_original=""
}
private_dev

mkdir -p "$work/hid" "$work/tmp" "$work/registry" "$work/certs"
# Shared object names, the registry, the certificate caches and the module's log folder are
# the demo's own.
export QXK_NAME_PREFIX="$prefix" QXK_REGISTRY_ROOT="$work/registry" TMPDIR="$work/tmp"
export QXK_CERT_ROOT="$work/certs"

step "Making a virtual key formatted for PKCS#11 (SO PIN $so_pin, user PIN $user_pin)"
"$virtualkey" create "$work/key.state" --pkcs11 --label "QXK Demo" \
  --so-pin "$so_pin" --user-pin "$user_pin"

n=0
while [[ -e /dev/hidraw$n ]]; do n=$((n + 1)); done
node=/dev/hidraw$n
step "Serving it as $node"
"$virtualkey" serve "$work/key.state" --hidraw "$work/hid" >"$work/serve.log" 2>&1 &
server=$!
for _ in $(seq 100); do
  grep -q '^serving ' "$work/serve.log" && break
  kill -0 "$server" 2>/dev/null || { cat "$work/serve.log" >&2; exit 1; }
  sleep 0.05
done
touch "$node"
mount --bind "$work/hid/hidraw0" "$node"

p11() { pkcs11-tool --module "$module" "$@"; }

step "pkcs11-tool: the slots"
p11 --list-slots

step "pkcs11-tool: log in and generate an RSA-2048 key pair on the key"
p11 --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --id 01 --label demo-key

step "pkcs11-tool: sign with SHA256-RSA-PKCS"
printf 'Signed on the virtual key by the QXK40652 PKCS#11 module.\n' >"$work/data.txt"
p11 --login --pin "$user_pin" --sign --mechanism SHA256-RSA-PKCS --id 01 \
  --input-file "$work/data.txt" --output-file "$work/data.sig"

step "pkcs11-tool: read the public key"
p11 --read-object --type pubkey --id 01 --output-file "$work/public.der"
openssl pkey -pubin -inform DER -in "$work/public.der" -out "$work/public.pem"

step "OpenSSL: verify the signature"
openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/data.sig" "$work/data.txt"
