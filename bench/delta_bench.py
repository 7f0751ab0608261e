#!/usr/bin/env python3
"""Delta update figures: one big file, an older install, the launcher bringing it up to date.

For each case the launcher's bytes fetched, the index size, the run's time and peak memory are
measured, beside the full package and beside zsync (zsyncmake + zsync) over the same nginx.

Needs a release build whose default tenant points at http://127.0.0.1:PORT, e.g.

  python3 demo/demo_tools.py tenants --source config/tenants.json --slug tessaly \\
      --base-url http://127.0.0.1:27913 --out build/delta-bench/tenants.json
  cmake -S . -B build/delta-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLAUNCHER_BUILD_TESTS=OFF \\
      -DLAUNCHER_TENANTS_FILE=build/delta-bench/tenants.json -DLAUNCHER_ALLOW_UNSIGNED_UPDATES=ON
  cmake --build build/delta-bench -j4
  python3 bench/delta_bench.py --build build/delta-bench --port 27913 --out bench/delta_results.md

and the Debian packages nginx, zsync and time. nginx is started on 127.0.0.1 only, from the work
folder, and stopped by its own process id when the script ends.
"""

import argparse
import hashlib
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024
CLIENT_ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
BIG = "Data/world.mul"
OLD_TIME = 1_700_000_000


def mib(n):
    return n / MIB


def write_random(path, size, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 * MIB)
            f.write(rng.randbytes(n))
            left -= n


def copy_with_edits(src, dst, edits):
    """Streams src to dst applying edits: a sorted list of (offset, remove, insert_bytes)."""
    with open(src, "rb") as fin, open(dst, "wb") as fout:
        at = 0
        for offset, remove, insert in edits:
            while at < offset:
                chunk = fin.read(min(8 * MIB, offset - at))
                fout.write(chunk)
                at += len(chunk)
            fout.write(insert)
            fin.seek(remove, os.SEEK_CUR)
            at += remove
        shutil.copyfileobj(fin, fout, 8 * MIB)


def cases(size):
    rng = random.Random(7)
    places = 50
    span = size // 100 // places  # 1 % of the file in 50 places
    step = size // places
    scattered = [(i * step + rng.randrange(step - span), span, rng.randbytes(span)) for i in range(places)]
    return [
        ("1 % changed in 50 places", scattered, False),
        ("1 MiB inserted near the start", [(4 * MIB + 12345, 0, rng.randbytes(MIB))], False),
        ("1 MiB removed", [(size // 3, MIB, b"")], False),
        ("unchanged, new time at the player", [], True),
    ]


class Nginx:
    def __init__(self, work, root, port):
        self.work = os.path.join(work, "nginx")
        os.makedirs(self.work, exist_ok=True)
        self.log = os.path.join(self.work, "access.log")
        conf = os.path.join(self.work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off;
worker_processes 2;
pid {self.work}/nginx.pid;
error_log {self.work}/error.log notice;
events {{ worker_connections 256; }}
http {{
  log_format bench '$request_uri $status $body_bytes_sent';
  access_log {self.log} bench;
  client_body_temp_path {self.work}/cb; proxy_temp_path {self.work}/px; fastcgi_temp_path {self.work}/fc;
  uwsgi_temp_path {self.work}/uw; scgi_temp_path {self.work}/sc;
  sendfile on;
  default_type application/octet-stream;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
        os.chmod(work, 0o755)
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                sys.exit(f"delta_bench: 127.0.0.1:{port} is taken; build for another port")
        self.proc = subprocess.Popen(["nginx", "-p", self.work, "-e", f"{self.work}/error.log", "-c", conf])
        for _ in range(50):
            if os.path.exists(self.log) and os.path.exists(f"{self.work}/nginx.pid"):
                break
            time.sleep(0.1)
        if self.proc.poll() is not None:
            sys.exit("delta_bench: nginx did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def mark(self):
        with open(self.log, "rb") as f:
            return sum(1 for _ in f)

    def since(self, mark):
        out = []
        with open(self.log, errors="replace") as f:
            for n, line in enumerate(f):
                if n >= mark:
                    uri, status, sent = line.split()
                    out.append((uri, int(status), int(sent)))
        return out


def run_timed(command, cwd, env=None):
    started = time.monotonic()
    done = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=cwd, env=env or CLIENT_ENV, capture_output=True,
                          text=True, timeout=1800)
    wall = time.monotonic() - started
    rss = 0
    for line in done.stderr.splitlines():
        if "Maximum resident set size" in line:
            rss = int(line.split(":")[1])
    return wall, rss, done


def make_durable(folder):
    for root, _, files in os.walk(folder):
        for name in files:
            fd = os.open(os.path.join(root, name), os.O_RDONLY | os.O_NOFOLLOW)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(8 * MIB), b""):
            h.update(block)
    return h.hexdigest()


def read_and_write_time(old, new, out, durable=False):
    """What reading the old file and writing the new one takes, from the page cache; `durable`: with
    the new file's fdatasync, which the launcher pays before its commit."""
    started = time.monotonic()
    with open(old, "rb") as f:
        while f.read(8 * MIB):
            pass
    with open(new, "rb") as fin, open(out, "wb") as fout:
        shutil.copyfileobj(fin, fout, 8 * MIB)
        if durable:
            fout.flush()
            os.fdatasync(fout.fileno())
    took = time.monotonic() - started
    os.remove(out)
    return took


def measure_zsync(served, case_dir, old_game, new_big, nginx, port):
    """zsync over the same nginx: the new file and its .zsync beside it."""
    zdir = os.path.join(served, "z")
    shutil.rmtree(zdir, ignore_errors=True)
    os.makedirs(zdir)
    os.link(new_big, os.path.join(zdir, "world.mul"))
    started = time.monotonic()
    subprocess.run(["zsyncmake", "-o", os.path.join(zdir, "world.mul.zsync"), "-u", "world.mul",
                    os.path.join(zdir, "world.mul")], check=True, capture_output=True)
    zsyncmake_time = time.monotonic() - started
    zsync_index = os.path.getsize(os.path.join(zdir, "world.mul.zsync"))
    zout = os.path.join(case_dir, "zsync-out")
    if os.path.exists(zout):
        os.remove(zout)
    zmark = nginx.mark()
    zwall, zrss, zdone = run_timed(["zsync", "-q", "-i", os.path.join(old_game, BIG), "-o", zout,
                                    f"http://127.0.0.1:{port}/z/world.mul.zsync"], case_dir)
    if zdone.returncode != 0 or sha(zout) != sha(new_big):
        sys.exit(f"zsync failed:\n{zdone.stdout}\n{zdone.stderr[-2000:]}")
    zbytes = sum(s for u, st, s in nginx.since(zmark) if u == "/z/world.mul")
    return zbytes, zsync_index, zwall, zrss, zsyncmake_time


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="release build folder with client, client-publish, zarn.dylib")
    p.add_argument("--port", type=int, required=True, help="the port the build's tenant points at")
    p.add_argument("--size-mib", type=int, default=512)
    p.add_argument("--work", default=None, help="work folder (default: a fresh one in /tmp, removed at the end)")
    p.add_argument("--out", default=None, help="markdown file for the figures")
    p.add_argument("--cases", default=None, help="only these cases, by number from 1 (e.g. 4 or 1,4)")
    p.add_argument("--runs", type=int, default=3, help="launcher runs per case (best of them)")
    p.add_argument("--no-zsync", action="store_true", help="skip zsync")
    p.add_argument("--vs", default=None,
                   help="another client binary, run in turn with the build's on the same case (A/B); its "
                        "figures are printed, not written to --out")
    p.add_argument("--trace", default=None,
                   help="an extra first run of each case under this command prefix, left out of the figures "
                        "(e.g. \"strace -f -tt -o /tmp/run.strace\")")
    args = p.parse_args()
    for tool in ("nginx", "zsync", "zsyncmake"):
        if shutil.which(tool) is None:
            sys.exit(f"delta_bench: {tool} is missing (apt-get install nginx zsync)")
    build = os.path.abspath(args.build)
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="delta-bench.")
    size = args.size_mib * MIB
    base = f"http://127.0.0.1:{args.port}"
    served = os.path.join(work, "served")
    os.makedirs(served, exist_ok=True)

    # The old version: the big file and the two files every game needs.
    old_game = os.path.join(work, "game-old")
    os.makedirs(os.path.join(old_game, "Data"), exist_ok=True)
    shutil.copy2(os.path.join(build, "zarn.dylib"), os.path.join(old_game, "zarn.dylib"))
    with open(os.path.join(old_game, "tiledata.mul"), "wb") as f:
        f.write(b"t" * 70000)
    print(f"==> writing a {args.size_mib} MiB file", flush=True)
    write_random(os.path.join(old_game, BIG), size, 1)
    for root, _, files in os.walk(old_game):
        for name in files:
            os.utime(os.path.join(root, name), (OLD_TIME, OLD_TIME))

    def publish(game, tree):
        started = time.monotonic()
        command = [os.path.join(build, "client-publish"), "publish", "--game", game, "--out", tree, "--base-url", base]
        # A build with an update key takes signed lists only; ./run bench keeps its key beside the build.
        key = os.path.join(build, "bench-update.key")
        if os.path.exists(key):
            command += ["--signing-key", key]
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"publish failed:\n{done.stdout}\n{done.stderr}")
        return time.monotonic() - started

    base_tree = os.path.join(work, "tree-old")
    print("==> publishing the old version", flush=True)
    publish_old = publish(old_game, base_tree)

    nginx = Nginx(work, served, args.port)
    rows = []
    try:
        chosen = {int(n) for n in args.cases.split(",")} if args.cases else None
        for number, (name, edits, touch_only) in enumerate(cases(size), 1):
            if chosen is not None and number not in chosen:
                continue
            print(f"==> {name}", flush=True)
            case_dir = os.path.join(work, "case")
            shutil.rmtree(case_dir, ignore_errors=True)
            os.makedirs(case_dir)
            new_game = os.path.join(case_dir, "game")
            shutil.copytree(old_game, new_game, copy_function=os.link)
            new_big = os.path.join(new_game, BIG)
            if edits:
                os.remove(new_big)
                copy_with_edits(os.path.join(old_game, BIG), new_big, sorted(edits))
                os.utime(new_big, (OLD_TIME + 3600, OLD_TIME + 3600))
            # The tree as the old publish left it, then the new version published into it.
            tree = os.path.join(case_dir, "tree")
            shutil.copytree(base_tree, tree, copy_function=os.link)
            publish_new = publish(new_game, tree)
            # The tenant's base is the served root: the case's tree is linked into it.
            for entry in ("api", "packages", "delta"):
                target = os.path.join(served, entry)
                if os.path.lexists(target):
                    os.remove(target)
                os.symlink(os.path.join(tree, entry), target)

            # The old install; for the touched case the player's copy got a new time.
            player = os.path.join(case_dir, "player")

            def fresh_player(client=os.path.join(build, "client")):
                shutil.rmtree(player, ignore_errors=True)
                shutil.copytree(old_game, player, copy_function=shutil.copy2)
                shutil.copy2(client, os.path.join(player, "client"))
                if touch_only:
                    os.utime(os.path.join(player, BIG), None)
                # An installed game has long been on the disk: the copy's data is written out now, so that
                # no run pays for a write-back that belongs to the copy (the old file's sync, when kept).
                make_durable(player)

            # The machine is shared: the best of three is the figure least disturbed by others, for
            # the baseline and for the launcher alike (each run from a fresh old install).
            fresh_player()
            baseline = min(read_and_write_time(os.path.join(player, BIG), new_big, os.path.join(case_dir, "copy.tmp"))
                           for _ in range(3))
            durable_baseline = min(read_and_write_time(os.path.join(player, BIG), new_big,
                                                       os.path.join(case_dir, "copy.tmp"), durable=True)
                                   for _ in range(3))
            if args.trace:
                fresh_player()
                subprocess.run(args.trace.split() + ["./client"], cwd=player, env=CLIENT_ENV, capture_output=True)
            wall = rss = None
            requests = None
            for _ in range(args.runs):
                fresh_player()
                mark = nginx.mark()
                run_wall, run_rss, done = run_timed(["./client"], player)
                if "zarn: lock=free" not in done.stdout:
                    sys.exit(f"the launcher did not start the game:\n{done.stdout}\n{done.stderr[-3000:]}")
                if requests is None:
                    requests = nginx.since(mark)
                if sha(os.path.join(player, BIG)) != sha(new_big):
                    sys.exit(f"{name}: the installed file differs from the published one")
                wall = run_wall if wall is None else min(wall, run_wall)
                rss = run_rss if rss is None else max(rss, run_rss)
            # What a run costs when nothing is to do (start, list, plan, game start): the rest is the delta.
            noop_wall = min(run_timed(["./client"], player)[0] for _ in range(2))
            if args.vs:
                # The same runs in turn: this build's, then the other client's, each from a fresh old install.
                pairs = {"build": [], "vs": []}
                for _ in range(args.runs):
                    for side, client in (("build", os.path.join(build, "client")), ("vs", args.vs)):
                        fresh_player(client)
                        run_wall = run_timed(["./client"], player)[0]
                        noop = run_timed(["./client"], player)[0]
                        pairs[side].append((run_wall, run_wall - noop))
                for side, runs in pairs.items():
                    applies = sorted(a for _, a in runs)
                    print(f"    {side}: apply median {applies[len(applies) // 2]:.3f} s (min {applies[0]:.3f}, "
                          f"max {applies[-1]:.3f}; {len(applies)} runs), read+write {baseline:.3f} s", flush=True)
            delta_bytes = sum(s for u, st, s in requests if u.startswith("/delta/") and u.endswith(".pack"))
            index_bytes = sum(s for u, st, s in requests if u.startswith("/delta/") and u.endswith(".idx"))
            package_bytes = sum(s for u, st, s in requests if u.startswith("/packages/"))
            pack_requests = sum(1 for u, st, s in requests if u.startswith("/delta/") and u.endswith(".pack"))
            package_size = 0
            for entry in os.listdir(os.path.join(tree, "packages")):
                if entry.startswith("Data_world.mul"):
                    package_size = max(package_size, os.path.getsize(os.path.join(tree, "packages", entry)))

            zbytes = zsync_index = zrss = 0
            zwall = zsyncmake_time = 0.0
            if not args.no_zsync:
                zbytes, zsync_index, zwall, zrss, zsyncmake_time = measure_zsync(served, case_dir, old_game, new_big,
                                                                                 nginx, args.port)
            rows.append(dict(name=name, delta=delta_bytes, index=index_bytes, package=package_bytes,
                             ranges=pack_requests, wall=wall, noop=noop_wall, rss=rss, baseline=baseline,
                             durable_baseline=durable_baseline, publish=publish_new,
                             package_size=package_size, zbytes=zbytes, zindex=zsync_index, zwall=zwall, zrss=zrss,
                             zmake=zsyncmake_time))
            print(f"    launcher: {mib(delta_bytes + package_bytes):.2f} MiB fetched in {pack_requests} ranges + "
                  f"{index_bytes / 1024:.0f} KiB index, {wall:.2f} s run, {wall - noop_wall:.2f} s apply "
                  f"(read+write {baseline:.2f} s, with its sync {durable_baseline:.2f} s), "
                  f"{rss / 1024:.0f} MiB peak; zsync: {mib(zbytes):.2f} MiB + {zsync_index / 1024:.0f} KiB, "
                  f"{zwall:.2f} s, {zrss / 1024:.0f} MiB", flush=True)
            shutil.rmtree(case_dir, ignore_errors=True)
    finally:
        nginx.stop()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)

    lines = [f"## Delta updates of one {args.size_mib} MiB file (random bytes)", "",
             f"Old version published in {publish_old:.1f} s. Fetched: pack ranges (plus the full package, if the "
             f"delta fell back) and the index; run: the launcher's whole run, best of {args.runs} from a fresh old install "
             "(its files written out to the disk first, as an installed game's are); "
             "apply: the run less a run with nothing "
             "to do (start, list, plan and game start); read+write: reading the old file and writing the new one "
             "from the page cache (best of three); read+write+sync: the same with the new file's fdatasync, which the "
             "launcher pays before its commit (best of three, for reference).", "",
             "| case | launcher fetched | index | ranges | run | apply | read+write | apply / read+write | "
             "read+write+sync | peak memory | zsync fetched | .zsync | zsync time | zsync memory | full package |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        fetched = r["delta"] + r["package"]
        lines.append(
            f"| {r['name']} | {mib(fetched):.2f} MiB ({100 * fetched / size:.2f} %) | {r['index'] / 1024:.0f} KiB "
            f"({100 * r['index'] / size:.3f} %) | {r['ranges']} | {r['wall']:.2f} s | {r['wall'] - r['noop']:.2f} s | "
            f"{r['baseline']:.2f} s | {(r['wall'] - r['noop']) / max(r['baseline'], 1e-3):.2f} | "
            f"{r['durable_baseline']:.2f} s | "
            f"{r['rss'] / 1024:.0f} MiB | {mib(r['zbytes']):.2f} MiB | {r['zindex'] / 1024:.0f} KiB | "
            f"{r['zwall']:.2f} s | {r['zrss'] / 1024:.0f} MiB | {mib(r['package_size']):.0f} MiB |")
    text = "\n".join(lines) + "\n"
    print(text)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
