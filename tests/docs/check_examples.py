#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds and runs every example program in the given Markdown files, and checks its output.

An example is a fenced code block whose first line is `// example: NAME.c` (or `.cpp`), with
` (checks)` after it for a program built with the checked-arithmetic library. The
fenced `text` block right after it, which starts with `$ ./NAME; echo $?`, holds what the
program writes to standard output and, on its last line, the code it returns; addresses of
reports are written as SSSS:OOOO, and line ends are compared without their CR. An example
without such a block fails: the text must say what the program does.

    check_examples.py --cc CC --cxx CXX --flags "FLAGS" --include DIR... --lib LIB...
                      --workdir DIR FILE.md...
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

FENCE = re.compile(r"^```(\w*)\s*$")
EXAMPLE = re.compile(r"^// example: (\S+\.(c|cpp))(\s+\(checks\))?\s*$")
ADDRESS = re.compile(r"\b[0-9A-F]{4}:[0-9A-F]{4}\b")


def blocks(text):
    """(language, lines) of every fenced block, in order."""
    found, current, language = [], None, None
    for line in text.splitlines():
        m = FENCE.match(line)
        if m and current is None:
            current, language = [], m.group(1)
        elif line.strip() == "```" and current is not None:
            found.append((language, current))
            current = None
        elif current is not None:
            current.append(line)
    return found


def examples(path):
    found = blocks(open(path, encoding="utf-8").read())
    for i, (language, lines) in enumerate(found):
        m = EXAMPLE.match(lines[0]) if lines else None
        if not m:
            continue
        name = m.group(1)
        checked = m.group(3) is not None
        expected, code = None, None
        if i + 1 < len(found) and found[i + 1][0] == "text":
            output = found[i + 1][1]
            program = "./" + os.path.splitext(name)[0]
            if (len(output) >= 2 and output[0].strip() == "$ %s; echo $?" % program and
                    re.fullmatch(r"\d{1,3}", output[-1].strip())):
                expected, code = output[1:-1], int(output[-1])
        yield name, checked, "\n".join(lines) + "\n", expected, code


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cc", required=True)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--flags", default="")
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--lib", action="append", default=[])
    parser.add_argument("--checks-flags", default="")
    parser.add_argument("--checks-lib", default="")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    failures, count = [], 0
    for path in args.files:
        for name, checked, source, expected, code in examples(path):
            count += 1
            where = "%s: %s" % (os.path.basename(path), name)
            stem = os.path.splitext(name)[0] + ("_cxx" if name.endswith(".cpp") else "")
            source_path = os.path.join(args.workdir, os.path.basename(path) + "." + name)
            with open(source_path, "w", encoding="utf-8") as f:
                f.write(source)
            program = os.path.join(args.workdir, stem)
            if name.endswith(".cpp"):
                compiler = [args.cxx, "-x", "c++", "-std=c++20"]
            else:
                compiler = [args.cc, "-x", "c", "-std=c17"]
            checks = shlex.split(args.checks_flags) if checked else []
            libs = ([args.checks_lib] if checked else []) + args.lib
            command = (compiler + shlex.split(args.flags) + checks +
                       ["-Wall", "-Wextra", "-Werror"] + ["-I" + d for d in args.include] +
                       [source_path, "-x", "none"] +
                       ["-Wl,--undefined=KestruneInstallHandler",
                        "-Wl,--export-dynamic-symbol=Kestrune*"] + libs + ["-o", program])
            built = subprocess.run(command, capture_output=True, text=True)
            if built.returncode != 0:
                failures.append("%s does not build:\n%s" % (where, built.stderr))
                continue
            ran = subprocess.run([program], stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=60)
            if ran.returncode < 0:
                failures.append("%s was killed by signal %d" % (where, -ran.returncode))
                continue
            if expected is None:
                failures.append("%s has no transcript `$ ./%s; echo $?` after it" %
                                (where, os.path.splitext(name)[0]))
                continue
            got = ADDRESS.sub("SSSS:OOOO", ran.stdout.decode("latin-1")).replace("\r\n", "\n")
            want = "\n".join(expected) + "\n" if expected else ""
            if got != want:
                failures.append("%s writes:\n%s\ninstead of:\n%s" % (where, got, want))
            if ran.returncode != code:
                failures.append("%s returns %d instead of %d" % (where, ran.returncode, code))
    for failure in failures:
        print("FAIL " + failure)
    print("%d examples, %d failed" % (count, len(failures)))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
