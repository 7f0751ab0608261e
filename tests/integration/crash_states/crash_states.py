#!/usr/bin/env python3
"""The crash-state check: what a power cut at any moment of an install, a one-file update or a
self-update could leave behind, and whether the launcher recovers from each of those states.

1. Three runs of the launcher against a published game on 127.0.0.1 are recorded with strace:
   a full install into a folder holding only the launcher, an update after one file changed (and
   a large one whose copy only got another time), and a self-update to a newer launcher.
2. Each record is replayed on a model of the game folder (replay.py). After every call that
   changed the folder, the state a power cut would leave is built twice: unsynced data zeroed, and
   files cut to their synced length. Inside a stretch of plain data writes the states differ only
   in how long those unsynced, lost tails are, so the stretch's first and last write stand for it;
   identical states are tried once. The replay of the whole record must give exactly the folder
   the recorded run left, or the check stops: a call the model does not follow would otherwise go
   unseen.
3. The launcher is started normally on each state (--states N tries N of them, spread evenly over
   the record). The state passes when the launcher in it is whole (byte for byte its old or its new
   version, executable) and within --starts starts every listed file is byte for byte the
   published one, the game has started and the launcher is the published version. A file left
   with its listed size and time but other content is named as such: the launcher would take it as
   current for ever.

Exit status 0 when every state tried passes; with --expect-failing, 0 when at least one fails
(a build that skips its syncs must be caught). 2 when the check itself could not run, 77 when it
cannot run here (no strace, the port taken). LAUNCHER_CRASH_STATES and LAUNCHER_CRASH_STATES_JOBS
override --states and --jobs.
"""

import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from local_server import LocalServer  # noqa: E402
from fs_model import VARIANTS, Tree, compare_with_folder  # noqa: E402
from replay import Replay  # noqa: E402
from scenario import (GAME_STARTED, copy_folder, listed_files, make_game, make_sandbox, publish,  # noqa: E402
                      run_launcher, write_signing_key)
from strace_log import TraceError, read_calls  # noqa: E402
from verdict import check_state, read_bytes  # noqa: E402

SKIPPED = 77  # the check cannot run here (ctest's SKIP_RETURN_CODE)


@dataclass
class Recording:
    name: str
    root: str  # the recorded game folder (its final state)
    initial: str  # a copy of the folder before the run
    published: dict  # name -> bytes
    listed: dict  # name -> (size, last_modified)
    launchers: tuple  # every launcher version a state may hold
    final_launcher: bytes
    calls: list = field(default_factory=list)


@dataclass
class State:
    point: int  # changes of the folder that persisted
    variant: str
    after: str  # the last call that changed the folder
    unsynced: list


def published_files(game):
    out = {}
    for dirpath, _, filenames in os.walk(game):
        for name in filenames:
            full = os.path.join(dirpath, name)
            out[os.path.relpath(full, game)] = read_bytes(full)
    return out


def record(name, work, initial, tree, launchers, final_launcher, published_game, keep, touched=()):
    sandbox = os.path.join(work, "recordings", name)
    game = make_sandbox(sandbox)
    copy_folder(initial, game)
    # Files whose copy got another time with its content as listed: the launcher only sets it back.
    for relative in touched:
        os.utime(os.path.join(game, relative), (1_800_000_000, 1_800_000_000))
    snapshot = os.path.join(work, "recordings", name + ".before")
    copy_folder(game, snapshot)
    trace = os.path.join(sandbox, "strace.txt")
    status, output = run_launcher(sandbox, "output.txt", traced_to=trace)
    if status != 0 or GAME_STARTED not in output:
        raise TraceError(f"the recorded {name} did not end with the game started (status {status}):\n{output[-3000:]}")
    rec = Recording(name, os.path.realpath(game), snapshot, published_files(published_game), listed_files(tree),
                    launchers, final_launcher)
    rec.calls = read_calls(trace)
    if not keep:
        os.remove(trace)  # the self-update's is some 300 MB
    return rec


def crash_states(rec):
    """Every distinct state a power cut could leave during the record, in the record's order, and
    the number of calls that changed the folder."""
    tree = Tree.load(rec.root, rec.initial)
    replay = Replay(tree)
    points = [(0, "start", "(before the first call)", tree.signatures(), tree.unsynced())]
    for call in rec.calls:
        kind = replay.step(call)
        if kind is not None:
            points.append((len(points), kind, call.summary(rec.root), tree.signatures(), tree.unsynced()))
    problems = compare_with_folder(tree, rec.root)
    if problems:
        raise TraceError(f"replaying the {rec.name} record does not give the folder the run left:\n  " +
                         "\n  ".join(problems[:20]))
    states, seen = [], set()
    for i, (point, kind, after, signatures, unsynced) in enumerate(points):
        if kind == "write" and i < len(points) - 1 and points[i - 1][1] == "write" and points[i + 1][1] == "write":
            continue  # inside a stretch of writes
        for variant in VARIANTS:
            if signatures[variant] not in seen:
                seen.add(signatures[variant])
                states.append(State(point, variant, after, unsynced))
    return states, len(points) - 1


def sample(states, wanted):
    if wanted <= 0 or wanted >= len(states):
        return list(states)
    if wanted == 1:
        return [states[-1]]
    return [states[round(i * (len(states) - 1) / (wanted - 1))] for i in range(wanted)]


def build_states(rec, chosen, folder_for):
    """Replays the record again and writes each chosen state when its point comes; yields
    (state, game folder)."""
    by_point = {}
    for s in chosen:
        by_point.setdefault(s.point, []).append(s)
    tree = Tree.load(rec.root, rec.initial)
    replay = Replay(tree)
    point = 0
    for s in by_point.get(0, []):
        yield s, materialize(tree, s, folder_for(s))
    for call in rec.calls:
        if replay.step(call) is None:
            continue
        point += 1
        for s in by_point.get(point, []):
            yield s, materialize(tree, s, folder_for(s))


def materialize(tree, state, sandbox):
    game = make_sandbox(sandbox)
    tree.materialize(game, state.variant)
    return game


def check_recording(rec, work, wanted, starts, jobs, keep):
    states, changes = crash_states(rec)
    chosen = sample(states, wanted)
    verdicts = []
    base = os.path.join(work, "states", rec.name)
    slots = threading.BoundedSemaphore(jobs + 1)  # states written ahead of the runs

    def folder_for(state):
        slots.acquire()
        return os.path.join(base, f"{state.point:05}-{state.variant}")

    def run(state, game):
        try:
            verdict = check_state(rec, state, game, starts)
            if verdict.starts == 0 and keep:
                return verdict
            shutil.rmtree(os.path.dirname(game), ignore_errors=True)
            return verdict
        finally:
            slots.release()

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = [pool.submit(run, s, g) for s, g in build_states(rec, chosen, folder_for)]
        verdicts = [f.result() for f in futures]
    return changes, len(states), verdicts


def describe(v):
    unsynced = ", ".join(v.state.unsynced[:4]) + (" ..." if len(v.state.unsynced) > 4 else "")
    outcome = v.problem if v.starts == 0 else f"converged at start {v.starts}"
    return f"after change {v.state.point} [{v.state.after}], {v.state.variant}; unsynced: {unsynced or 'nothing'}: {outcome}"


def report(name, changes, distinct, verdicts, listing):
    if listing is not None:
        for v in verdicts:
            listing.write(f"{name}\t{'FAIL' if v.starts == 0 else 'ok'}\t{describe(v)}\n")
    failing = [v for v in verdicts if v.starts == 0]
    second = sum(1 for v in verdicts if v.starts > 1)
    print(f"crash states {name}: {changes} changes of the game folder recorded, {distinct} distinct crash states, "
          f"{len(verdicts)} tried, {len(failing)} fail to converge ({second} converged at a later start)", flush=True)
    for v in failing[:8]:
        print(f"  FAIL {describe(v)}")
    if len(failing) > 8:
        print(f"  ... and {len(failing) - 8} more")
    return len(failing)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--client", required=True, help="the launcher that is installed (signed e2e build)")
    parser.add_argument("--next-client", required=True, help="the newer launcher the self-update installs")
    parser.add_argument("--publisher", required=True, help="client-publish")
    parser.add_argument("--game-library", required=True, help="the demo game library")
    parser.add_argument("--port", type=int, required=True, help="the port the launchers are built for")
    parser.add_argument("--states", type=int, default=0, help="states tried per record, spread evenly (0: all)")
    parser.add_argument("--starts", type=int, default=2, help="starts a state may take to converge")
    parser.add_argument("--jobs", type=int, default=2, help="states tried at once")
    parser.add_argument("--recordings", default="install,update,self-update")
    parser.add_argument("--expect-failing", action="store_true", help="succeed only when some state fails")
    parser.add_argument("--work", help="work folder (default: a new temporary one, removed afterwards)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder and the failing states")
    parser.add_argument("--report", help="write every state tried and its outcome to this file")
    args = parser.parse_args()
    # ./run stress runs the same test entry over every state.
    args.states = int(os.environ.get("LAUNCHER_CRASH_STATES", args.states))
    args.jobs = int(os.environ.get("LAUNCHER_CRASH_STATES_JOBS", args.jobs))
    if shutil.which("strace") is None:
        print("crash states: strace is not installed (Debian package strace)")
        return SKIPPED

    os.umask(0o022)
    work = os.path.realpath(args.work or tempfile.mkdtemp(prefix="crash-states."))
    os.makedirs(work, exist_ok=True)
    base_url = f"http://127.0.0.1:{args.port}"
    wanted = args.recordings.split(",")
    try:
        server = LocalServer(args.port)
    except OSError as e:
        print(f"crash states: port {args.port} on 127.0.0.1 is taken ({e}); the launchers are built for it")
        return SKIPPED
    total_failing = 0
    tried = 0
    listing = open(args.report, "w", encoding="utf-8") if args.report else None
    try:
        old, new = read_bytes(args.client), read_bytes(args.next_client)
        key = os.path.join(work, "signing.pem")
        write_signing_key(key)
        tree = os.path.join(work, "tree")
        server.serve(tree)
        game_v1, game_v2 = os.path.join(work, "game-v1"), os.path.join(work, "game-v2")
        make_game(game_v1, args.game_library)
        make_game(game_v2, args.game_library, changed=True)
        fresh = os.path.join(work, "fresh")
        os.makedirs(fresh)
        shutil.copy2(args.client, os.path.join(fresh, "client"))
        os.chmod(os.path.join(fresh, "client"), 0o755)

        # The update also meets a large file whose copy only got another time (kept, its time set).
        plan = [
            ("install", game_v1, args.client, fresh, (old,), old, ()),
            ("update", game_v2, args.client, None, (old,), old, ("art.uop",)),
            ("self-update", game_v2, args.next_client, None, (old, new), new, ()),
        ]
        previous = fresh
        for name, game, announced, initial, launchers, final, touched in plan:
            began = time.monotonic()
            publish(args.publisher, game, tree, base_url, announced, key)
            rec = record(name, work, initial or previous, tree, launchers, final, game, args.keep, touched)
            previous = rec.root
            if name not in wanted:
                continue
            recorded = time.monotonic()
            changes, distinct, verdicts = check_recording(rec, work, args.states, args.starts, args.jobs, args.keep)
            tried += len(verdicts)
            total_failing += report(name, changes, distinct, verdicts, listing)
            print(f"  (published and recorded in {recorded - began:.1f} s, states built and tried in "
                  f"{time.monotonic() - recorded:.1f} s)", flush=True)
    except (TraceError, OSError, ValueError, KeyError, subprocess.CalledProcessError) as e:
        print(f"crash states: the check could not run: {e}")
        return 2
    finally:
        server.stop()
        if listing is not None:
            listing.close()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"work folder kept: {work}")
    print(f"crash states: {tried} tried, {total_failing} fail to converge")
    if args.expect_failing:
        if total_failing == 0:
            print("crash states: expected failing states (the syncs are off) but every state converged")
            return 1
        return 0
    return 1 if total_failing else 0


if __name__ == "__main__":
    sys.exit(main())
