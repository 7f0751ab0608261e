#!/usr/bin/env python3
"""Runs the layout check on copies of the source tree with one fault each, against the graph the
configure wrote, and expects each fault to fail it with its message; the untouched copy must pass.

usage: check_module_layers_test.py <module_graph.json> <src folder>

The faulty includes are picked from the graph itself, so the test follows the declarations."""
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).with_name("check_module_layers.py")


def run_check(graph_file, src):
    done = subprocess.run([sys.executable, str(CHECK), str(graph_file), str(src)], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def pick_cases(graph, src):
    modules = [t for t in graph["targets"] if t["kind"] == "module"]
    by_name = {t["name"]: t for t in graph["targets"]}

    def first_source(t):
        return f"{t['folder']}/{t['sources'][0]}"

    def header_of(t, name):
        return f"{t['folder']}/{name}"

    cases = []
    # Upward: a module includes the public header of a module it does not declare.
    for low in modules:
        high = next((t for t in reversed(modules) if t["name"] != low["name"] and t["name"] not in low["deps"]), None)
        if high:
            include = header_of(high, high["public_headers"][0])
            cases.append(("upward include", first_source(low), f'#include "{include}"\n',
                          f"{low['name']} includes {include}, but {high['name']} is not in its DEPS"))
            break
    # A declared module, but a header outside its public set.
    for user in modules:
        for dep_name in user["deps"]:
            dep = by_name[dep_name]
            owned = set(dep["headers"]) | {str(pathlib.PurePosixPath(s).with_suffix(".h")) for s in dep["sources"]}
            private = [h for h in sorted(owned) if h not in dep["public_headers"] and (src / dep["folder"] / h).is_file()]
            if private:
                include = header_of(dep, private[0])
                cases.append(("non-public header", first_source(user), f'#include "{include}"\n',
                              f"{include} is not a public header of {dep_name}"))
                break
        else:
            continue
        break
    # Two targets in one folder are told apart by their declarations, not by the checker.
    shared = {}
    for t in modules:
        shared.setdefault(t["folder"], []).append(t)
    for folder, targets in sorted(shared.items()):
        if len(targets) < 2:
            continue
        a, b = targets[0], targets[1]
        if a["name"] not in b["deps"]:
            a, b = b, a
        if b["name"] in a["deps"]:
            continue
        include = header_of(b, b["public_headers"][0])
        cases.append(("upward include inside a shared folder", first_source(a), f'#include "{include}"\n',
                      f"{a['name']} includes {include}, but {b['name']} is not in its DEPS"))
        cases.append(("header of a shared folder that no target claims", None, ("new", f"{folder}/unclaimed.h"),
                      f"{folder}/unclaimed.h: belongs to none of the targets of src/{folder}"))
        break
    cases.append(("source in a folder that is no module", None, ("new", "stray/helper.cpp"),
                  "stray/helper.cpp: src/stray is no module folder"))
    cases.append(("source that no target builds", None, ("new", f"{modules[0]['folder']}/extra/orphan.cpp"),
                  f"{modules[0]['folder']}/extra/orphan.cpp: no target builds it"))
    return cases


def main(argv):
    graph_file, src = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    graph = json.loads(graph_file.read_text(encoding="utf-8"))
    failures = 0

    def expect(what, code, output, text):
        nonlocal failures
        if text is None:
            ok = code == 0
        else:
            ok = code == 1 and text in output
        print(f"{'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            print(f"     expected {'a pass' if text is None else repr(text)}, got exit {code}:\n{output}")
            failures += 1

    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        copy = work / "src"
        shutil.copytree(src, copy)
        expect("the real tree", *run_check(graph_file, copy), None)

        cases = pick_cases(graph, src)
        for needed in ("upward include", "non-public header"):
            if not any(case[0] == needed for case in cases):
                print(f"FAIL {needed}: the graph offers no pair of modules to try it on")
                failures += 1
        for what, file, change, text in cases:
            shutil.rmtree(copy)
            shutil.copytree(src, copy)
            if file is None:
                target = copy / change[1]
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text("#pragma once\n" if target.suffix == ".h" else "int helper() { return 1; }\n")
            else:
                path = copy / file
                path.write_text(change + path.read_text(encoding="utf-8"), encoding="utf-8")
            expect(f"{what}: {file or change[1]}" + (f" gets {change.strip()}" if file else ""),
                   *run_check(graph_file, copy), text)

        # A cycle in the declarations: the lowest module declares the highest one.
        cyclic = json.loads(json.dumps(graph))
        modules = [t for t in cyclic["targets"] if t["kind"] == "module"]
        modules[0]["deps"].append(modules[-1]["name"])
        cyclic_file = work / "cyclic.json"
        cyclic_file.write_text(json.dumps(cyclic), encoding="utf-8")
        shutil.rmtree(copy)
        shutil.copytree(src, copy)
        expect("cycle in the declared graph", *run_check(cyclic_file, copy), "the declared modules form a cycle")

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
