#!/usr/bin/env python3
"""Runs every compile command of a clang build's compile_commands.json with
-fsyntax-only: clang parses and checks each translation unit (unity batches
included) as the build would, without optimising or writing objects.

Usage: clang_syntax_check.py BUILD_DIR [-j JOBS]

Benchmarks are not built by default and the link-check stubs are empty, so
both are left out. The commands keep their launcher: ccache caches syntax-only
runs, so a second check costs little. Exits 1 when any unit has an error; the
diagnostics are printed per unit, warnings too.
"""

import argparse
import json
import os
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor


def syntax_only(arguments):
    """The compile command without its output, with -fsyntax-only."""
    result = []
    skip_next = False
    for argument in arguments:
        if skip_next:
            skip_next = False
        elif argument in ("-o", "-MF", "-MT", "-MQ"):
            skip_next = True
        elif argument not in ("-c", "-MD", "-MMD"):
            result.append(argument)
    return result + ["-fsyntax-only"]


def wanted(entry):
    name = os.path.basename(entry["file"])
    return not name.endswith(("_benchmark.cpp", "_link_check.cpp"))


def arguments_of(entry):
    if "arguments" in entry:
        return entry["arguments"]
    return shlex.split(entry["command"])


def compiler_of(arguments):
    """The compiler's name, past a launcher such as ccache."""
    for argument in arguments:
        name = os.path.basename(argument)
        if name != "ccache":
            return name
    return ""


def check(entry):
    completed = subprocess.run(syntax_only(arguments_of(entry)), cwd=entry["directory"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, check=False)
    return entry["file"], completed.returncode, completed.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    options = parser.parse_args()

    database = os.path.join(options.build_dir, "compile_commands.json")
    try:
        with open(database, encoding="utf-8") as stream:
            entries = [entry for entry in json.load(stream) if wanted(entry)]
    except (OSError, ValueError) as error:
        sys.exit(f"clang check: cannot read {database}: {error}")
    if not entries:
        sys.exit(f"clang check: {database} lists no translation units")
    compilers = {compiler_of(arguments_of(entry)) for entry in entries}
    if not any("clang" in compiler for compiler in compilers):
        sys.exit(f"clang check: {database} is not a clang build (compilers: "
                 f"{', '.join(sorted(compilers))})")

    failed = 0
    with ThreadPoolExecutor(max_workers=max(1, options.jobs)) as pool:
        for file, code, output in pool.map(check, entries):
            if output:
                print(f"==== {file}\n{output}", end="" if output.endswith("\n") else "\n")
            if code != 0:
                failed += 1
    print(f"clang check: {len(entries) - failed} of {len(entries)} translation units "
          f"compile")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
