#!/usr/bin/env python3
"""Checks the source tree against the module graph the configure wrote from the CMake declarations.

usage: check_module_layers.py <module_graph.json> <src folder>

Fails when a file includes another module's file although that module is not among its DEPS, when
the included file is not one of that module's public headers, when the declared graph has a cycle,
or when a source file lies in a folder that holds no module (or belongs to none of its targets).
The graph is the only table: which target owns a file follows the rules in cmake/LauncherModule.cmake."""
import json
import pathlib
import re
import sys

CODE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp", ".m", ".mm"}
BUILT_SUFFIXES = {".c", ".cc", ".cpp", ".m", ".mm"}
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', re.M)


class Layout:
    def __init__(self, graph, src):
        self.src = src
        self.targets = {t["name"]: t for t in graph["targets"]}
        self.by_folder = {}
        for t in graph["targets"]:
            self.by_folder.setdefault(t["folder"], []).append(t)
        self.owners = {}
        self.problems = []

    def owner(self, rel):
        """The target a file (path relative to src) belongs to, or None with a problem recorded."""
        if rel not in self.owners:
            self.owners[rel] = self.find_owner(rel)
        return self.owners[rel]

    def find_owner(self, rel):
        folder, inner = rel.parts[0], pathlib.PurePosixPath(*rel.parts[1:]).as_posix()
        candidates = self.by_folder.get(folder)
        if not candidates:
            return None
        listed = [t for t in candidates if inner in t["sources"] + t["headers"] + t["public_headers"]]
        if not listed:
            stem = str(pathlib.PurePosixPath(inner).with_suffix(""))
            listed = [t for t in candidates
                      if any(str(pathlib.PurePosixPath(s).with_suffix("")) == stem for s in t["sources"])]
        if not listed and len(candidates) == 1:
            listed = candidates
        if len(listed) == 1:
            return listed[0]
        names = ", ".join(t["name"] for t in candidates)
        if listed:
            self.problems.append(f"{rel}: claimed by several targets ({', '.join(t['name'] for t in listed)})")
        else:
            self.problems.append(f"{rel}: belongs to none of the targets of src/{folder} ({names}); "
                                 "list it in SOURCES or HEADERS")
        return None

    def resolve(self, including, quote, name):
        """The file under src an include names, or None when it is not one of ours."""
        tries = [including.parent / name] if quote == '"' else []
        tries.append(self.src / name)
        for path in tries:
            if path.is_file():
                path = path.resolve()
                try:
                    return path.relative_to(self.src.resolve())
                except ValueError:
                    return None
        return None

    def check_files(self):
        for path in sorted(self.src.rglob("*")):
            if not path.is_file() or path.suffix not in CODE_SUFFIXES:
                continue
            rel = path.relative_to(self.src)
            if len(rel.parts) == 1 or rel.parts[0] not in self.by_folder:
                self.problems.append(f"{rel}: src/{rel.parts[0] if len(rel.parts) > 1 else ''} is no module folder; "
                                     "declare a launcher_module() there or move the file into a module")
                continue
            here = self.owner(rel)
            if here is None:
                continue
            inner = pathlib.PurePosixPath(*rel.parts[1:]).as_posix()
            if path.suffix in BUILT_SUFFIXES and inner not in here["sources"]:
                self.problems.append(f"{rel}: no target builds it (not in the SOURCES of {here['name']})")
            self.check_includes(path, rel, here)

    def check_includes(self, path, rel, here):
        text = path.read_text(encoding="utf-8", errors="replace")
        for quote, name in INCLUDE.findall(text):
            target_rel = self.resolve(path, quote, name)
            if target_rel is None or len(target_rel.parts) == 1 or target_rel.parts[0] not in self.by_folder:
                continue
            there = self.owner(target_rel)
            if there is None or there["name"] == here["name"]:
                continue
            header = pathlib.PurePosixPath(*target_rel.parts[1:]).as_posix()
            if there["name"] not in here["deps"]:
                self.problems.append(f"{rel}: {here['name']} includes {name}, but {there['name']} is not in its DEPS "
                                     f"({' '.join(here['deps']) or 'none'})")
            if header not in there["public_headers"]:
                public = " ".join(there["public_headers"]) or "none"
                self.problems.append(f"{rel}: {name} is not a public header of {there['name']} (public: {public})")

    def check_graph(self):
        for t in self.targets.values():
            for dep in t["deps"]:
                if dep not in self.targets:
                    self.problems.append(f"{t['name']}: DEPS names unknown module {dep}")
        state = {}

        def visit(name, trail):
            if state.get(name) == "done":
                return
            if state.get(name) == "open":
                cycle = trail[trail.index(name):] + [name]
                self.problems.append("the declared modules form a cycle: " + " -> ".join(cycle))
                return
            state[name] = "open"
            for dep in sorted(self.targets[name]["deps"]):
                if dep in self.targets:
                    visit(dep, trail + [name])
            state[name] = "done"

        for name in sorted(self.targets):
            visit(name, [])


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    graph = json.loads(pathlib.Path(argv[1]).read_text(encoding="utf-8"))
    layout = Layout(graph, pathlib.Path(argv[2]))
    layout.check_graph()
    layout.check_files()
    for problem in layout.problems:
        print(problem)
    if layout.problems:
        return 1
    print(f"{len(layout.targets)} targets: every include follows the declared graph")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
