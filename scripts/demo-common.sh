# What both parts of the demo share, sourced by scripts/demo.sh and scripts/demo-skf.sh:
# installing and building, entering a mount namespace of the demo's own, and serving a
# virtual key formatted for PKCS#11 there as /dev/hidrawN. Everything made goes on every exit.

source scripts/serve-key.sh

step() { printf '\n== %s\n' "$*"; }

so_pin="SO-12345"
user_pin="USER-6789"
# CTest runs the part after the build with the build folder it tests.
dir=${QXK_DEMO_BUILD_DIR:-build}
dir=$(realpath -m "$dir")
virtualkey="$dir/tools/virtualkey/virtualkey"

# Outside the namespace: installs what is missing and builds the targets named, unless the
# caller did (QXK_DEMO_PREPARED=1).
demo_prepare() {
  [[ ${QXK_DEMO_PREPARED:-} == 1 ]] && return
  step "Installing what is missing"
  scripts/setup.sh
  step "Building $*"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" --parallel "${JOBS:-$(nproc)}" --target "$@"
}

# Runs the script given, with its arguments, as root in a mount namespace of its own.
demo_in_namespace() {
  local sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo env QXK_DEMO_NAMESPACE=1 QXK_DEMO_BUILD_DIR="$dir" \
    unshare --mount --propagation private "$@"
}

# In the namespace: a key made with the label given, served as $node; its files in $work.
demo_serve_key() {
  work=$(mktemp -d -t qxk-demo-XXXXXX)
  prefix="${QXK_NAME_PREFIX:-}demo$$_"
  server=""
  node=""
  dev_original=""
  trap demo_cleanup EXIT
  trap 'exit 130' INT TERM
  demo_private_dev

  mkdir -p "$work/hid" "$work/tmp" "$work/registry" "$work/certs"
  # Shared object names, the registry, the certificate caches and the libraries' log folder
  # are the demo's own.
  export QXK_NAME_PREFIX="$prefix" QXK_REGISTRY_ROOT="$work/registry" TMPDIR="$work/tmp"
  export QXK_CERT_ROOT="$work/certs"

  step "Making a virtual key formatted for PKCS#11 (SO PIN $so_pin, user PIN $user_pin)"
  "$virtualkey" create "$work/key.state" --pkcs11 --label "$1" \
    --so-pin "$so_pin" --user-pin "$user_pin"

  local n=0
  while [[ -e /dev/hidraw$n ]]; do n=$((n + 1)); done
  node=/dev/hidraw$n
  step "Serving it as $node"
  serve_key "$virtualkey" "$work/key.state" "$work/hid"
  touch "$node"
  mount --bind "$work/hid/hidraw0" "$node"
}

demo_cleanup() {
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
  rm -f /dev/shm/*".$prefix"* /dev/shm/qxk40652.*/*".$prefix"*
}

# A /dev of the namespace's own: a tmpfs holding the original entries, each bound to the
# original, so that the node made for the key is seen by no other process, not even as a file.
demo_private_dev() {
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
