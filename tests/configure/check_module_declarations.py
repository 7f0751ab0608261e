#!/usr/bin/env python3
"""Configures a tiny project with cmake/LauncherModule.cmake and broken module declarations and
expects each to stop the configure with a message saying what is wrong; a sound one must pass and
write the graph the layout check reads.

usage: check_module_declarations.py <launcher source folder>"""
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile

TOP = """cmake_minimum_required(VERSION 3.22)
project(declarations LANGUAGES CXX)
include("{module_cmake}")
add_subdirectory(src/low)
add_subdirectory(src/high)
{extra}
"""


def configure(work, high_declaration, extra="", high_files=("high.cpp", "high.h")):
    project = work / "project"
    if project.exists():
        shutil.rmtree(project)
    for folder, files in (("low", ("low.cpp", "low.h")), ("high", high_files)):
        (project / "src" / folder).mkdir(parents=True)
        for name in files:
            (project / "src" / folder / name).write_text("int f_%s() { return 0; }\n" % folder if name.endswith(".cpp")
                                                         else "#pragma once\n")
    (project / "src" / "low" / "CMakeLists.txt").write_text("launcher_module(low PUBLIC_HEADERS low.h)\n")
    (project / "src" / "high" / "CMakeLists.txt").write_text(high_declaration + "\n")
    (project / "CMakeLists.txt").write_text(TOP.format(module_cmake=MODULE_CMAKE, extra=extra))
    done = subprocess.run(["cmake", "-S", str(project), "-B", str(project / "build")], capture_output=True, text=True)
    output = " ".join((done.stdout + done.stderr).split())
    return done.returncode, output, project / "build" / "module_graph.json"


def main(argv):
    global MODULE_CMAKE
    MODULE_CMAKE = pathlib.Path(argv[1]).resolve() / "cmake" / "LauncherModule.cmake"
    failures = 0

    def expect_fail(what, text, *args, **kwargs):
        nonlocal failures
        code, output, _ = configure(*args, **kwargs)
        ok = code != 0 and text in output
        print(f"{'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            print(f"     expected a stop with {text!r}, got exit {code}: {output}")
            failures += 1

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        code, output, graph_file = configure(work, "launcher_module(high PUBLIC_HEADERS high.h DEPS low)")
        graph = json.loads(graph_file.read_text()) if code == 0 and graph_file.is_file() else None
        expected = {"name": "high", "kind": "module", "folder": "high", "sources": ["high.cpp"], "headers": [],
                    "public_headers": ["high.h"], "deps": ["low"]}
        ok = graph is not None and expected in graph["targets"]
        print(f"{'ok  ' if ok else 'FAIL'} a sound declaration writes the graph")
        if not ok:
            print(f"     exit {code}: {output}\n     graph: {graph}")
            failures += 1

        expect_fail("a module without sources", "holds no sources", work,
                    "launcher_module(high PUBLIC_HEADERS high.h DEPS low)", high_files=("high.h",))
        expect_fail("no public headers", "PUBLIC_HEADERS is missing", work, "launcher_module(high DEPS low)")
        expect_fail("a public header that is not there", "high/other.h does not exist", work,
                    "launcher_module(high PUBLIC_HEADERS other.h DEPS low)")
        expect_fail("DEPS naming no launcher module", "DEPS names 'Threads::Threads', which is no launcher module",
                    work, "launcher_module(high PUBLIC_HEADERS high.h DEPS low Threads::Threads)")
        expect_fail("a misspelt keyword", "unknown arguments", work, "launcher_module(high PUBLIC_HEADER high.h)")
        expect_fail("a test folder without sources", "holds no test sources", work,
                    "launcher_module(high PUBLIC_HEADERS high.h DEPS low)",
                    extra='file(MAKE_DIRECTORY "${CMAKE_SOURCE_DIR}/tests/empty")\n'
                          'file(WRITE "${CMAKE_SOURCE_DIR}/tests/empty/CMakeLists.txt" '
                          '"launcher_unit_tests(empty LIBS high)")\nadd_subdirectory(tests/empty)')
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
