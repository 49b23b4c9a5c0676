#!/usr/bin/env python3
"""Checks that every in-process lock of src/ is one a forked child remakes.

A forked child starts with every in-process lock free: each is a type of
platform/InProcessLock.h or platform/Guarded.h (or a CNSMutexInProcess, which holds one),
listed from its construction to its destruction, and the one child handler of
platform/ForkChild.cpp remakes them all. A bare standard or POSIX lock, condition or fork
handler anywhere else would be left out. The cross-process mutexes in shared memory
(platform/SharedMutex.*, NamedMutex.cpp) are the kernel's to keep apart and are not in-process
locks.

A lock and what it guards start afresh together: a class with an in-process lock member keeps
no bare container (std::map, list, vector, set, deque, unordered_*) beside it, as a parent's
thread may have been changing the container at the fork; it keeps it in a CGuarded, which
forgets it in the child. The classes in NOT_YET_GUARDED are known to break that rule.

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
CONTAINER = (r"std::(map|multimap|list|vector|set|multiset|deque|unordered_map|unordered_set"
             r"|unordered_multimap|unordered_multiset)\s*<")
LOCK_MEMBER = re.compile(
    r"^\s*(mutable\s+)?(static\s+)?(CInProcess(Mutex|RecursiveMutex|SharedMutex|Condition)"
    r"|CInProcessLockOf<.*>|CNSMutexInProcess)\s+\w+\s*(\{[^;]*\})?;")
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*" + CONTAINER)
SCOPE_OPENING = re.compile(r"^\s*(template\s*<.*>\s*)?(class|struct)\s+(\w+)\b[^;]*$")
# Classes whose containers beside an in-process lock a forked child may still find half
# changed; each is named by file and class.
NOT_YET_GUARDED = {
    ("src/device/ExchangeMemo.h", "CExchangeMemo"),
    ("src/device/monitor/MonitorEventLoop.h", "CMonitorEventLoop"),
    ("src/device/monitor/SmartCardReaderWatch.cpp", "CSmartCardReaderWatch"),
    ("src/manager/TokenManager.h", "CTokenManager"),
    ("src/platform/InProcessSharedPreference.cpp", "CInProcessSharedPreference"),
    ("src/platform/Log.h", "CLogger"),
    ("src/platform/NamedMutex.cpp", "CSharedMutexViews"),
    ("src/skf/application/ProcessUserLogins.h", "CProcessUserLogins"),
    ("src/skf/device/KeyDevStateManager.h", "CKeyDevStateManager"),
    ("src/skf/device/SKeyDevice.h", "CSKeyDevice"),
    ("src/token/manager/MonitorDev.h", "CMonitorDev"),
}
ALLOWED = {
    "src/platform/InProcessLock.h",
    "src/platform/Guarded.h",
    "src/platform/ForkChild.cpp",
    "src/platform/SharedMutex.h",
    "src/platform/SharedMutex.cpp",
    "src/platform/NamedMutex.cpp",
}


def containers_beside_locks(name, text):
    """Each bare container member of a class that has an in-process lock member."""
    aliases = "".join("|" + match.group(1) + r"\b" for match in ALIAS.finditer(text))
    member = re.compile(r"^\s*(mutable\s+)?(static\s+)?(" + CONTAINER + ".*" + aliases +
                        r")\s+\**(?P<name>\w+)\s*(=[^;]*|\{[^;]*\})?;")
    problems = []
    scopes = []  # [class name or None, has a lock member, container members]
    opening = None
    for number, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        found = SCOPE_OPENING.match(code)
        if found:
            opening = found.group(3)
        if scopes and scopes[-1][0]:
            if LOCK_MEMBER.match(code):
                scopes[-1][1] = True
            bare = member.match(code)
            if bare and "(" not in code:
                scopes[-1][2].append((number, bare.group("name")))
        for character in code:
            if character == "{":
                scopes.append([opening, False, []])
                opening = None
            elif character == "}" and scopes:
                kind, locked, containers = scopes.pop()
                if kind and locked and (name, kind) not in NOT_YET_GUARDED:
                    problems += [
                        f"{name}:{line_number}: {kind}::{member_name} is a bare container "
                        "beside an in-process lock, which a forked child would find as a "
                        "parent's thread left it: keep it in a platform/Guarded.h CGuarded"
                        for line_number, member_name in containers]
        if opening and code.rstrip().endswith(";"):
            opening = None
    return problems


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
        text = path.read_text(errors="replace")
        problems += containers_beside_locks(name, text)
        for number, line in enumerate(text.splitlines(), 1):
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
