#!/usr/bin/env python3
"""Fails when a header that only describes JSON records pulls in the parser.

A header that declares records and enums includes pkg/jsonx/record.h; the
reading and writing (pkg/jsonx/codec.h, and through it the JSON library,
some 56,000 lines) belong to the files that read or write. One include of
the codec in such a header, or in anything it includes, brings the parser
into every file that includes the header: app/service.h alone is included
by some thirty files.

Checked: every header that includes pkg/jsonx/record.h, and app/service.h.
Each is preprocessed with the compiler's include trace (-H); a file of the
JSON library, or the codec, in that trace fails the check.

Usage: check-light-headers.py COMPILER ROOT
Exit status 1 lists each offending header with the first heavy file it
reaches and the chain of includes that leads there.
"""

import os
import re
import subprocess
import sys

SOURCE_DIRS = ("app", "client", "pkg", "platform")
RECORD = '#include "pkg/jsonx/record.h"'
ALWAYS = ("app/service.h",)
HEAVY = re.compile(r"(^|/)(nlohmann/|pkg/jsonx/codec\.h$)")


def headers(root):
    found = set(ALWAYS)
    for top in SOURCE_DIRS:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                if not name.endswith(".h"):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                if rel == "pkg/jsonx/codec.h":
                    continue
                with open(path, encoding="utf-8") as f:
                    if any(line.strip() == RECORD for line in f):
                        found.add(rel)
    return sorted(found)


def heavy_chain(compiler, root, header):
    """The include chain from the header to the first heavy file, or None."""
    proc = subprocess.run(
        [compiler, "-std=c++23", "-I", root, "-x", "c++", "-E", "-H", "-o", os.devnull,
         os.path.join(root, header)],
        capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{header}: the compiler failed:\n{proc.stderr}")
    chain = []
    for line in proc.stderr.splitlines():
        m = re.match(r"^(\.+) (.+)$", line)
        if not m:
            continue
        depth, path = len(m.group(1)), os.path.normpath(m.group(2))
        chain = chain[: depth - 1] + [path]
        if HEAVY.search(path):
            return chain
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    compiler, root = sys.argv[1], os.path.abspath(sys.argv[2])
    bad = 0
    checked = headers(root)
    for header in checked:
        chain = heavy_chain(compiler, root, header)
        if chain:
            bad += 1
            shown = [os.path.relpath(p, root) if p.startswith(root) else p for p in chain]
            print(f"{header}: reaches {shown[-1]} through " + " -> ".join([header] + shown[:-1]))
    if bad:
        print(f"{bad} of {len(checked)} headers pull in the JSON parser: "
              "include pkg/jsonx/record.h in headers, pkg/jsonx/codec.h where JSON is read or written")
        return 1
    print(f"{len(checked)} headers checked, none pulls in the JSON parser")
    return 0


if __name__ == "__main__":
    sys.exit(main())
