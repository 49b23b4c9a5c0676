#!/usr/bin/env python3
"""Checks the include lines of src/ and tools/ against the libraries' layering.

The libraries stand in layers: platform <- softcrypto <- device <- token, and the
deliverables above them (pkcs11, skf, safeui, ...). Each library names its public headers in
one place, its umbrella header (src/platform/Platform.h, src/softcrypto/SoftCrypto.h,
src/device/Device.h, src/token/Token.h, src/pkcs11/Pkcs11.h, src/skf/SKF.h): the umbrella
and the headers of its own folder that it includes. A file may include any header of its own library, and
of another library only a public header of a lower layer (a deliverable also the public
headers of another deliverable). Tools use public headers only. Tests and benchmarks reach
inside the library they exercise and are not checked.

Prints each offending include as file:line and exits 1 when there is one. --root names
another checkout to check (the tests plant wrong includes in a copy).
"""
import argparse
import pathlib
import re
import sys

TOP = pathlib.Path(__file__).resolve().parent.parent
SRC = TOP / "src"
LAYERS = {"platform": 0, "softcrypto": 1, "device": 2, "token": 3}
DELIVERABLE_LAYER = 4
UMBRELLAS = {
    "platform": "Platform.h",
    "softcrypto": "SoftCrypto.h",
    "device": "Device.h",
    "token": "Token.h",
    "pkcs11": "Pkcs11.h",
    "skf": "SKF.h",
    "qtlocale": "QtLocale.h",
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(library):
    return LAYERS.get(library, DELIVERABLE_LAYER)


def public_headers(library):
    umbrella = UMBRELLAS.get(library)
    if umbrella is None:
        return set()
    listed = {f"{library}/{umbrella}"}
    for line in (SRC / library / umbrella).read_text().splitlines():
        match = INCLUDE.match(line)
        if match and match.group(1).startswith(library + "/"):
            listed.add(match.group(1))
    return listed


def library_of_file(path):
    """The library a file of src/ belongs to, or None for tools/."""
    parts = path.relative_to(TOP).parts
    return parts[1] if parts[0] == "src" else None


def problem(path, target, public):
    library = target.split("/", 1)[0]
    if not (SRC / target).is_file():
        return None  # a header of tools/ or a system header found by another path
    own = library_of_file(path)
    if own == library:
        return None
    if own is not None and layer_of(library) > layer_of(own):
        return f"includes {target}, a header of {library}, a layer above {own}"
    if own is not None and layer_of(library) == layer_of(own) and library in LAYERS:
        return f"includes {target} of {library}, another library of its layer"
    if target not in public[library]:
        return (f"includes {target}, internal to {library} "
                f"(its public headers are listed in src/{library}/{UMBRELLAS.get(library, '?')})")
    return None


def main():
    global TOP, SRC
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=TOP)
    TOP = parser.parse_args().root.resolve()
    SRC = TOP / "src"
    files = [p for folder in ("src", "tools") for p in (TOP / folder).rglob("*")
             if p.suffix in (".h", ".cpp", ".c")]
    public = {d.name: public_headers(d.name) for d in SRC.iterdir() if d.is_dir()}
    failures = 0
    for path in sorted(files):
        for number, line in enumerate(path.read_text().splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            message = problem(path, match.group(1), public)
            if message:
                print(f"{path.relative_to(TOP)}:{number}: {message}")
                failures += 1
    if failures:
        print(f"{failures} include(s) break the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
