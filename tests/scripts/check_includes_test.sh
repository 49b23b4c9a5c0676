#!/usr/bin/env bash
# The include check passes on the tree, and fails, naming file and line, on a copy of it
# with a wrong include planted: one up the layers, one into another library's internals.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
check="$top/scripts/check-includes.py"
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT

python3 "$check" --root "$top"

expect_failure() {  # file line include what
    rm -rf "$copy"/*
    cp -r "$top/src" "$top/tools" "$copy/"
    sed -i "$2i #include \"$3\"" "$copy/$1"
    if output=$(python3 "$check" --root "$copy" 2>&1); then
        echo "the check passed with $3 planted in $1" >&2
        exit 1
    fi
    grep -q "^$1:$2: .*$4" <<<"$output" || { echo "unexpected answer: $output" >&2; exit 1; }
}
expect_failure src/device/DeviceOpen.cpp 2 token/Token.h "a layer above"
expect_failure src/pkcs11/PKCSImpl.cpp 2 device/cache/CacheTable.h "internal to device"
expect_failure tools/tokeninfo/TokenInfoMain.cpp 2 token/session/SessionHmac.h "internal to token"
echo "include check: passes on the tree, fails on planted includes"
