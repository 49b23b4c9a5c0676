#!/usr/bin/env bash
# Installs as a packager stages it (DESTDIR, prefix /usr), once from the build under test,
# configured with the default prefix, and once from a build of the shipped targets configured
# with the prefix /usr (kept beside it in <build>-usr-prefix): every file lands once, where
# tests/scripts/staged-install.txt says (the libraries in the multiarch folder for the
# second), the installed SKF header compiles on its own in a C program, and the desktop
# entries validate and start programs of the staged tree; installed in place into a prefix
# whose folders hold a space and quoting characters, the build under test has entries that
# start its programs there. As root, each staged tree is then laid over /usr in a mount
# namespace of its own, and the staged certificate manager, run as the menu runs it, shows
# its English texts and lists a served key by its label.
set -euo pipefail
build=$(realpath "$1")
tests_dir=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$tests_dir/../.." && pwd)
work=$(mktemp -d -t qxk-stage-XXXXXX)
trap 'rm -rf --one-file-system "$work"' EXIT
unset QXK_UDEV_RULES_DIR

fail() { echo "$*" >&2; exit 1; }

# stage BUILD FOLDER: the install of BUILD with the prefix /usr, staged in FOLDER.
stage() {
  DESTDIR="$2" cmake --install "$1" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "the install of $1 failed"; }
}

# check_tree FOLDER EXPECTED: the files staged in FOLDER are those listed in EXPECTED; the
# header compiles alone; each desktop entry validates and starts a program of the tree.
check_tree() {
  local folder=$1 expected=$2 entry program
  if ! diff -u "$expected" <(cd "$folder" && find . -mindepth 1 -not -type d | sed 's|^\./||' | sort); then
    fail "the staged install in $folder differs from the list (- expected, + installed)"
  fi
  printf '#include "SKF.h"\nint main(void) { DEVHANDLE device = NULL; (void)device; return sizeof(ECCPUBLICKEYBLOB) == 0; }\n' |
    cc -Wall -Werror -I"$folder/usr/include/qxk40652" -x c -fsyntax-only -
  check_entries "$folder" /usr/bin "$folder"/usr/share/applications/*.desktop \
    "$folder"/etc/xdg/autostart/*.desktop
}

# check_entries ROOT BINDIR ENTRY...: each entry validates, and the program it starts, its Exec
# split as the desktop-entry format splits it, lies in BINDIR and is a program of the tree
# laid in ROOT (the staging folder; empty for an install in place).
check_entries() {
  local root=$1 bindir=$2 entry program
  shift 2
  for entry in "$@"; do
    desktop-file-validate "$entry" || fail "$entry does not validate"
    program=$(python3 "$tests_dir/desktop_exec_program.py" "$entry") ||
      fail "$entry has an Exec the desktop-entry format refuses"
    [[ $program == "$bindir"/* && -x $root$program ]] ||
      fail "$entry starts $program, which the installed tree does not hold"
  done
}

# run_manager FOLDER: as the menu starts it, the staged manager over a served key, in a
# mount namespace whose /usr has the staged tree laid over it. Its log (at the information
# level) says which texts it shows and which keys it lists.
run_manager() {
  local folder=$1 prefix=${QXK_NAME_PREFIX:-}staged$$_
  mkdir -p "$work/run/registry" "$work/run/tmp" "$work/run/home" "$work/run/hid" \
    "$work/run/broadcast" "$work/run/certs"
  printf 'QXREG 1\n[SOFTWARE\\Tavrimon\\QXK40652\\LOG_CONFIG\\Manager]\nMaxLogLevel=dword:00000004\n' \
    >"$work/run/registry/HKLM.reg"
  QXK_NAME_PREFIX=$prefix "$build/tools/virtualkey/virtualkey" create "$work/run/key.state" \
    --pkcs11 --label Staged --so-pin SO-12345 --user-pin USER-6789 >/dev/null
  QXK_NAME_PREFIX=$prefix unshare --mount --propagation private bash -c '
    set -euo pipefail
    folder=$1 run=$2 virtualkey=$3
    source "$4/scripts/serve-key.sh"
    mount -t overlay overlay -o lowerdir="$folder/usr":/usr /usr
    serve_key "$virtualkey" "$run/key.state" "$run/hid"
    trap "kill \$server; wait \$server || true" EXIT
    export QXK_REGISTRY_ROOT=$run/registry TMPDIR=$run/tmp HOME=$run/home
    export QXK_BROADCAST_ROOT=$run/broadcast QXK_CERT_ROOT=$run/certs
    export QXK_HID_DEVICE_FOLDER=$run/hid QT_QPA_PLATFORM=offscreen
    log=$run/tmp/QXK40652Log-$(id -u)/QXK40652_Manager_0.log
    cd "$run/home"
    LC_ALL=C.UTF-8 LANG=C.UTF-8 /usr/bin/QXKManager &
    manager=$!
    for _ in $(seq 300); do
      grep -qs "Keys listed: \"Staged" "$log" && break
      kill -0 $manager 2>/dev/null || break
      sleep 0.1
    done
    kill $manager 2>/dev/null || true
    wait $manager 2>/dev/null || true
    cat "$log"
  ' _ "$folder" "$work/run" "$build/tools/virtualkey/virtualkey" "$source_dir" >"$work/manager.log" 2>&1 || true
  rm -f /dev/shm/*".$prefix"* /dev/shm/qxk40652.*/*".$prefix"*
  grep -q "Texts from /usr/share/qxk40652/QXKManager_p11_en-US.usl" "$work/manager.log" &&
    grep -q "Keys listed: \"Staged\"" "$work/manager.log" ||
    { cat "$work/manager.log"; fail "the manager staged in $folder did not list the served key in English"; }
  rm -rf --one-file-system "$work/run"
}

# The build under test, configured with the default prefix.
stage "$build" "$work/default-prefix"
check_tree "$work/default-prefix" "$tests_dir/staged-install.txt"

# The build under test installed in place into a prefix whose folders hold a space and the
# quote, backquote and dollar that a quoted Exec argument escapes (CMake installs into no
# folder with a backslash), as a home with a space in its name gives it: the entries start
# the installed programs.
spaced="$work/a b \"q\" \`c\` \$x/pfx"
cmake --install "$build" --prefix "$spaced" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "the install into $spaced failed"; }
check_entries "" "$spaced/bin" "$spaced"/share/applications/*.desktop \
  "$spaced"/etc/xdg/autostart/*.desktop

# A build configured with the prefix /usr, of the shipped targets only, compiled as the build
# under test is and as deep in the checkout (the compiler cache keys paths relative to the
# build folder), so that the cache serves all but what names installed folders.
usr_build=$build-usr-prefix
cmake -S "$source_dir" -B "$usr_build" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_BUILD_TYPE="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")" \
  -DQXK_SANITIZE="$(sed -n 's/^QXK_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")" \
  -DQXK_TESTS=OFF -DQXK_TOOLS=OFF -DQXK_BENCH=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring with the prefix /usr failed"; }
cmake --build "$usr_build" --parallel 2 >"$work/build.log" 2>&1 ||
  { tail -n 50 "$work/build.log"; fail "the build configured with the prefix /usr failed"; }
stage "$usr_build" "$work/usr-prefix"
multiarch=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=lib\///p' "$usr_build/CMakeCache.txt")
[[ -n $multiarch ]] || fail "no multiarch library folder for the prefix /usr"
sed "s|^usr/lib/|usr/lib/$multiarch/|" "$tests_dir/staged-install.txt" >"$work/usr-prefix.txt"
check_tree "$work/usr-prefix" "$work/usr-prefix.txt"

if [[ $(id -u) -eq 0 ]]; then
  run_manager "$work/default-prefix"
  run_manager "$work/usr-prefix"
fi
