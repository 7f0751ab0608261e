#!/usr/bin/env python3
"""Checks that every module includes only the modules it may use, so the layers stay acyclic.

A module's sources may include their own folder and the modules listed for it below; the session
folder holds three targets: the state (state.*, the window's link and the launcher outcome), the
runner (runner.*, lock_holder.*) and the worker (everything else)."""
import pathlib
import re
import sys

ALLOWED = {
    "common": set(),
    "platform": {"common"},
    "local_logs": {"platform", "common"},
    "dialogs": {"platform", "common"},
    "telemetry": {"platform", "common"},
    "net": {"platform", "common"},
    "updater": {"net", "platform", "common"},
    "session_state": {"telemetry", "dialogs", "local_logs", "platform", "common"},
    "branding": {"net", "session_state", "platform", "common"},
    "self_update": {"net", "session_state", "dialogs", "platform", "common"},
    "game_launch": {"dialogs", "telemetry", "platform", "common"},
    "session_worker": {"session_state", "self_update", "updater", "game_launch", "branding", "dialogs",
                       "telemetry", "net", "local_logs", "platform", "common"},
    "session_runner": {"session_worker", "session_state", "branding", "local_logs", "telemetry", "platform",
                       "common"},
    "updater_ui": {"session_state", "branding", "local_logs", "telemetry", "dialogs", "platform", "common"},
    "main": {"session_runner", "updater_ui", "session_state", "game_launch", "self_update", "local_logs",
             "telemetry", "dialogs", "platform", "common"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"', re.M)


def target_of(folder, file_name):
    if folder == "session":
        stem = file_name.split(".")[0]
        if stem in ("state", "session_link", "launcher_outcome"):
            return "session_state"
        if stem in ("runner", "lock_holder"):
            return "session_runner"
        return "session_worker"
    return folder


def main(src):
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        folder = path.relative_to(src).parts[0]
        here = target_of(folder, path.name)
        if here not in ALLOWED:
            problems.append(f"{path}: folder '{folder}' is not a known module")
            continue
        for module, header in INCLUDE.findall(path.read_text(encoding="utf-8")):
            there = target_of(module, pathlib.PurePath(header).name)
            if there == here or there in ALLOWED[here]:
                continue
            problems.append(f"{path.relative_to(src.parent)}: {here} may not include {module}/{header}")

    # The allowed graph itself must stay acyclic.
    state = {}

    def visit(node, trail):
        if state.get(node) == "done":
            return
        if state.get(node) == "open":
            problems.append("layers form a cycle: " + " -> ".join(trail + [node]))
            return
        state[node] = "open"
        for nxt in sorted(ALLOWED[node]):
            visit(nxt, trail + [node])
        state[node] = "done"

    for node in sorted(ALLOWED):
        visit(node, [])

    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1]) / "src"))
