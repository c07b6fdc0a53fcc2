#!/usr/bin/env python3
"""Fails when C++ code throws a result away with a plain cast to void.

base::Error is [[nodiscard]], so an error nobody reads is a compiler
warning, but a cast to void silences it without a word. An error that is
dropped on purpose goes through base::Drop with the reason; this check
keeps the casts for what they are meant for:

  (void)name;           an unused name, unless the file declares it a base::Error
  (void)::write(...)    a call into the C library (global namespace)
  (void)std::rename(..) a call into the standard library
  (void)!::write(...)   the same, negated to quiet warn_unused_result

Any other call cast to void -- (void)f(), (void)obj.Close(),
(void)!f(), static_cast<void>(f()), std::ignore = f() -- fails, since
nothing here can tell whether f answers a base::Error. A call that
answers something else is written so that its result is looked at.

Usage: check-discards.py [ROOT]   (the repository; default: this script's parent)
       check-discards.py --self-test
Exit status 1 lists each offending place as path:line: text.
"""

import os
import re
import sys

SOURCE_DIRS = ("app", "bench", "client", "devhub", "pkg", "platform", "tests", "frontend/embed")
SUFFIXES = (".cpp", ".cc", ".h", ".hpp")


def strip(text):
    """The text with comments, string and character literals blanked out
    (newlines kept, so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2 : j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def operand(code, start):
    """The expression from start up to the first ; , ) } at depth 0."""
    depth = 0
    i = start
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c in ";," and depth == 0:
            break
        i += 1
    return code[start:i].strip()


def unwrap(expr):
    """Outer parentheses and a leading negation removed."""
    while True:
        e = expr.strip()
        if e.startswith("!"):
            expr = e[1:]
            continue
        if e.startswith("(") and e.endswith(")") and matching(e) == len(e) - 1:
            expr = e[1:-1]
            continue
        return e


def matching(e):
    depth = 0
    for i, c in enumerate(e):
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return i
    return -1


NAME = re.compile(r"[A-Za-z_]\w*")
# ::name( is the C library (one name after the global scope); any deeper
# ::a::b( is the project's own code named from the top.
LIBRARY_CALL = re.compile(r"(::\w+|std::[\w:]*)\s*\(")


def offends(expr, code):
    """Why the discarded expression needs base::Drop or a look, or None."""
    e = unwrap(expr)
    if NAME.fullmatch(e):
        if re.search(r"\b(?:base::)?Error\s+" + re.escape(e) + r"\b", code):
            return "an error kept in a name and then cast away"
        return None
    if "(" not in e:
        return None
    if LIBRARY_CALL.match(e):
        return None
    return "a call whose result is cast away"


DISCARDS = [
    re.compile(r"\(\s*void\s*\)"),
    re.compile(r"\bstatic_cast\s*<\s*void\s*>\s*(?=\()"),
    re.compile(r"\bstd::ignore\s*=(?!=)"),
]


def check_text(text):
    """(line, reason) for each offending discard in one file's text."""
    code = strip(text)
    found = []
    for pat in DISCARDS:
        for m in pat.finditer(code):
            # "(void)" right after a name is a parameter list: f(void).
            before = code[: m.start()].rstrip()
            if pat is DISCARDS[0] and before and (before[-1].isalnum() or before[-1] == "_"):
                continue
            why = offends(operand(code, m.end()), code)
            if why:
                found.append((code.count("\n", 0, m.start()) + 1, why))
    return found


def check_tree(root):
    bad = []
    for top in SOURCE_DIRS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d not in ("node_modules", "build", "dist")]
            for f in sorted(files):
                if not f.endswith(SUFFIXES):
                    continue
                path = os.path.join(folder, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
                lines = text.split("\n")
                for line, why in check_text(text):
                    rel = os.path.relpath(path, root)
                    bad.append(f"{rel}:{line}: {why}: {lines[line - 1].strip()}")
    return bad


CASES = [
    # (code, offends)
    ("(void)base::WriteAll(fd, line);", True),
    ("if (fd >= 0) (void)WriteAll(fd_, line);", True),
    ("(void) clock_->Sleep(ctx, d);", True),
    ("(void)next.Close();", True),
    ("(void)(next.Close());", True),
    ("(void)!next.Close();", True),
    ("(void)\n    platform::fs::SetMode(parent,\n  mode);", True),
    ("static_cast<void>(checkUpdate(ctx, &st));", True),
    ("std::ignore = store.Set(1, x);", True),
    ("(void)::base::WriteAll(fd, s);", True),
    ("(void)::platform::fs::SyncPath(p);", True),
    ("(void)::jsonx::Decode(text, v);", True),
    ("base::Error e = f();\n(void)e;", True),
    ("(void)x;", False),
    ("(void)why;  // (void)f() in a comment", False),
    ('const char* s = "(void)f();";', False),
    ('auto s = R"x((void)f();)x";', False),
    ("(void)!::write(fd, \"x\", 1);", False),
    ("(void)::fchmod(fd, 0700);", False),
    ("(void)std::rename(a.c_str(), b.c_str());", False),
    ("int main(void) { return 0; }", False),
    ("base::Drop(next.Close(), \"cleanup\");", False),
    ("bool ok = x == y; std::ignore == 1;", False),
]


def self_test():
    failed = 0
    for code, want in CASES:
        got = bool(check_text(code))
        if got != want:
            failed += 1
            print(f"check-discards: {'missed' if want else 'wrongly flagged'}: {code!r}", file=sys.stderr)
    if not failed:
        print(f"check-discards: {len(CASES)} cases ok")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bad = check_tree(root)
    for b in bad:
        print(b)
    if bad:
        print(
            f"check-discards: {len(bad)} result(s) cast to void; drop an error with base::Drop and its reason, "
            "or look at the result",
            file=sys.stderr,
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
