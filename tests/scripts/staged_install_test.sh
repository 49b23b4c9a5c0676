#!/usr/bin/env bash
# Installs the build into a staging folder as a packager does (DESTDIR, prefix /usr): every
# file lands once, where tests/scripts/staged-install.txt says, and the installed SKF header
# compiles on its own in a C program.
set -euo pipefail
build=$1
expected="$(dirname "$0")/staged-install.txt"
stage=$(mktemp -d /tmp/qxk-stage-XXXXXX)
trap 'rm -rf "$stage"' EXIT

unset QXK_UDEV_RULES_DIR
DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$stage.log" 2>&1 ||
  { cat "$stage.log"; rm -f "$stage.log"; exit 1; }
rm -f "$stage.log"
if ! diff -u "$expected" <(cd "$stage" && find . -mindepth 1 -not -type d | sed 's|^\./||' | sort); then
  echo "the staged install differs from $expected (- expected, + installed)" >&2
  exit 1
fi

printf '#include "SKF.h"\nint main(void) { DEVHANDLE device = NULL; (void)device; return sizeof(ECCPUBLICKEYBLOB) == 0; }\n' |
  cc -Wall -Werror -I"$stage/usr/include/qxk40652" -x c -fsyntax-only -
