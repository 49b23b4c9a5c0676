#!/usr/bin/env bash
# The lock check passes on the tree, and fails, naming file and line, on a copy of it with a
# bare lock or fork handler planted, or a class that keeps a bare container beside its lock.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
check="$top/scripts/check-locks.py"
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT

python3 "$check" --root "$top"

expect_failure() {  # file line text what [the line named, when not the planted one]
    rm -rf "$copy"/*
    cp -r "$top/src" "$copy/"
    sed -i "$2i $3" "$copy/$1"
    if output=$(python3 "$check" --root "$copy" 2>&1); then
        echo "the check passed with '$3' planted in $1" >&2
        exit 1
    fi
    grep -q "^$1:${5:-$2}: $4" <<<"$output" || { echo "unexpected answer: $output" >&2; exit 1; }
}
expect_failure src/device/ExchangeMemo.cpp 2 "std::mutex g_planted;" "std::mutex"
expect_failure src/skf/device/SKeyDevice.cpp 2 "std::condition_variable g_planted;" \
    "std::condition_variable"
expect_failure src/token/manager/TokenMgr.cpp 2 "static int g_planted = pthread_atfork(0, 0, 0);" \
    "pthread_atfork"
expect_failure src/device/ExchangeMemo.cpp 2 \
    "class CPlanted {\n    CInProcessMutex m_lock;\n    std::map<int, int> m_values;\n};" \
    "CPlanted::m_values is a bare container" 4
echo "lock check: passes on the tree, fails on planted locks"
