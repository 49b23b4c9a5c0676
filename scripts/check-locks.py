#!/usr/bin/env python3
"""Checks that every in-process lock of src/ is one a forked child remakes.

A forked child starts with every in-process lock free: each is a type of
platform/InProcessLock.h (or a CNSMutexInProcess, which holds one), listed from its
construction to its destruction, and the one child handler of platform/ForkChild.cpp remakes
them all. A bare standard or POSIX lock, condition or fork handler anywhere else would be left
out. The cross-process mutexes in shared memory (platform/SharedMutex.*, NamedMutex.cpp) are
the kernel's to keep apart and are not in-process locks.

Prints each offending use as file:line and exits 1 when there is one. --root names another
checkout to check (the tests plant a bare lock in a copy).
"""
import argparse
import pathlib
import re
import sys

TOP = pathlib.Path(__file__).resolve().parent.parent
BARE = re.compile(
    r"std::(recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex\b"
    r"|std::condition_variable(_any)?\b"
    r"|std::call_once\b|std::once_flag\b"
    r"|\bpthread_(mutex|rwlock|spin|cond)_t\b"
    r"|\bpthread_atfork\b"
)
ALLOWED = {
    "src/platform/InProcessLock.h",
    "src/platform/ForkChild.cpp",
    "src/platform/SharedMutex.h",
    "src/platform/SharedMutex.cpp",
    "src/platform/NamedMutex.cpp",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=pathlib.Path, default=TOP)
    root = parser.parse_args().root.resolve()
    problems = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        name = path.relative_to(root).as_posix()
        if name in ALLOWED:
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            code = line.split("//", 1)[0]
            match = BARE.search(code)
            if match:
                problems.append(
                    f"{name}:{number}: {match.group(0)} is a lock a forked child would not "
                    "remake: use platform/InProcessLock.h, and a CForkChildReset for what it "
                    "guards")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
