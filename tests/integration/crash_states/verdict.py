"""Whether the launcher recovers from a crash state: its executable whole in the state and after
every start, and the game folder converged to the published tree within a few normal starts."""

import os
from dataclasses import dataclass

from scenario import GAME_STARTED, run_launcher


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@dataclass
class Verdict:
    state: object  # the State tried
    starts: int = 0  # starts it took to converge; 0 when it did not
    problem: str = ""


def launcher_problem(game, allowed):
    path = os.path.join(game, "client")
    if not os.path.isfile(path) or os.path.islink(path):
        return "missing"
    if not os.access(path, os.X_OK):
        return "not executable"
    content = read_bytes(path)
    if content in allowed:
        return None
    zeros = " (all zeros)" if content.count(0) == len(content) else ""
    return f"neither its old nor its new version ({len(content)} bytes{zeros})"


def tree_problems(game, rec):
    problems = []
    for name, content in sorted(rec.published.items()):
        path = os.path.join(game, name)
        if not os.path.isfile(path):
            problems.append(f"{name} missing")
            continue
        if read_bytes(path) == content:
            continue
        st = os.stat(path)
        size, mtime = rec.listed[name]
        if st.st_size == size and int(st.st_mtime) == mtime:
            problems.append(f"{name} looks current (listed size and time) but its content is wrong")
        else:
            problems.append(f"{name} differs")
    return problems


def check_state(rec, state, game, starts):
    sandbox = os.path.dirname(game)
    verdict = Verdict(state)
    problem = launcher_problem(game, rec.launchers)
    if problem:
        verdict.problem = f"the launcher in the crash state is {problem}"
        return verdict
    for start in range(1, starts + 1):
        status, output = run_launcher(sandbox, f"start{start}.txt")
        problem = launcher_problem(game, rec.launchers)
        if problem:
            verdict.problem = f"after start {start} the launcher is {problem}"
            return verdict
        wrong = tree_problems(game, rec)
        if read_bytes(os.path.join(game, "client")) != rec.final_launcher:
            wrong.append("the launcher is not the published version")
        if not wrong and status == 0 and GAME_STARTED in output:
            verdict.starts = start
            return verdict
        verdict.problem = f"after {start} start(s): " + ("; ".join(wrong[:4]) or f"exit status {status}, game not started")
    return verdict
