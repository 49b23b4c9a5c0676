#!/usr/bin/env python3
"""Prints the program a desktop entry starts: the first argument of its Exec, split as the
desktop-entry format splits it. The value's string escapes come first; then arguments are
separated by spaces, each either quoted whole in double quotes (where `"`, backquote, `$` and
`\\` take a backslash) or free of reserved characters; `%%` is a literal `%`. An Exec those
rules refuse fails with a message."""
import re
import sys

STRING_ESCAPES = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
QUOTED_ESCAPES = '"`$\\'
RESERVED = set(" \t\n\"'\\><~|&;$*?#()`")


def fail(message):
    sys.exit(f"{sys.argv[1]}: {message}")


def exec_value(path):
    group = None
    with open(path, encoding="utf-8") as entry:
        for line in entry.read().splitlines():
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and line.startswith("Exec="):
                return line[len("Exec="):]
    fail("no Exec in [Desktop Entry]")


def unescaped(value):
    return re.sub(r"\\(.)", lambda m: STRING_ESCAPES.get(m.group(1), m.group(0)), value)


def quoted_argument(text, i):
    """The argument quoted from text[i] (its opening quote) and the index past its end."""
    argument = ""
    i += 1
    while i < len(text) and text[i] != '"':
        if text[i] == "\\" and text[i + 1:i + 2] and text[i + 1] in QUOTED_ESCAPES:
            i += 1
        elif text[i] in QUOTED_ESCAPES:
            fail(f"{text[i]!r} unescaped in a quoted argument")
        argument += text[i]
        i += 1
    if i == len(text):
        fail("a quote without its end")
    if text[i + 1:i + 2] not in ("", " "):
        fail("an argument quoted only in part")
    return argument, i + 1


def arguments(text):
    found = []
    i = 0
    while i < len(text):
        if text[i] == " ":
            i += 1
            continue
        if text[i] == '"':
            argument, i = quoted_argument(text, i)
        else:
            end = text.find(" ", i)
            end = len(text) if end < 0 else end
            argument, i = text[i:end], end
            if RESERVED & set(argument):
                fail(f"reserved characters unquoted in {argument!r}")
        if re.search(r"%[^%]|%$", argument.replace("%%", "")):
            fail(f"a field code in {argument!r}")
        found.append(argument.replace("%%", "%"))
    return found


found = arguments(unescaped(exec_value(sys.argv[1])))
if not found:
    fail("an empty Exec")
print(found[0])
