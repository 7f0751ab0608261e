#!/usr/bin/env python3
"""Measures the launcher beside its baselines; called by scripts/bench.sh, which builds the launcher
(and, when the build has the option, a second one with its syncs off), starts nginx on 127.0.0.1
serving <work>/current and hands over here.

Each shape is generated with make_game.py, published into <work>/trees/<name>, measured and deleted
again before the next one, so the disk holds one shape at a time. Every figure is taken beside its
baseline in the same run, each side after a `sync` and a pause, the sides taking turns going first;
min, median and max are written to the results file. Package download times come from nginx's
access log, whose lines are "<method> <uri> <status> <body bytes> <msec at end> <request time>".
"""

import argparse
import datetime
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

MIB = 2**20
GIB = 2**30
LIST_CAP = 10 * MIB  # the launcher refuses a longer file list
CLIENT_ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "LD_PRELOAD")}
LAUNCHER_TIMEOUT = 1800


def mib(n):
    return n / MIB


def spread(values, scale=1.0, digits=2):
    """"median (min to max)" of the values times scale."""
    v = [x * scale for x in values]
    return f"{statistics.median(v):.{digits}f} ({min(v):.{digits}f}–{max(v):.{digits}f})"


def settle():
    # Each side starts with the other's writes on disk and the machine at rest.
    os.sync()
    time.sleep(1)


# ext4 without a journal (this bench's machine) skips every inode freed in the last 30 s at each file
# creation, one look-up each, and far longer while the freed inodes' table is still dirty. A run that
# started right after the previous one's tens of thousands of files were removed paid for that removal
# on every file it created, more with each run. So the installs of a shape with many files are set
# aside while it runs and removed after it, with a sync and this pause before the next measurement.
FREED_INODES_SKIPPED_FOR = 31
MANY_FILES = 1000


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


class Bench:
    def __init__(self, args):
        self.work = args.work
        self.build = args.build
        self.nosync_client = args.nosync_client or None
        self.nosync_note = args.nosync_note
        self.branding = args.branding
        self.shim = args.first_frame_shim
        self.floor = args.window_floor
        self.base = f"http://127.0.0.1:{args.port}"
        self.log = os.path.join(args.work, "nginx", "access.log")
        self.runs = args.runs
        self.scale = args.scale
        self.results = {}  # step name -> its figures
        self.notes = []

    # ---- trees ----
    def make_tree(self, name, *make_args, keep_source=True):
        """Generates and publishes a game; returns its files' sizes by relative path and its folders."""
        game = os.path.join(self.work, "games", name)
        tree = os.path.join(self.work, "trees", name)
        subprocess.run([sys.executable, "bench/make_game.py", "--out", game, *make_args], check=True)
        shutil.copy2(os.path.join(self.build, "zarn.dylib"), os.path.join(game, "zarn.dylib"))
        started = time.monotonic()
        subprocess.run([os.path.join(self.build, "client-publish"), "publish", "--game", game, "--out", tree,
                        "--base-url", self.base, "--launcher", os.path.join(self.build, "client"),
                        "--signing-key", os.path.join(self.build, "bench-update.key"),
                        "--branding", self.branding], check=True, stdout=subprocess.DEVNULL)
        print(f"  published {name} in {time.monotonic() - started:.1f} s", flush=True)
        sizes, folders = {}, set()
        for root, _, files in os.walk(game):
            folders.add(os.path.relpath(root, game))
            for f in files:
                full = os.path.join(root, f)
                sizes[os.path.relpath(full, game)] = os.path.getsize(full)
        if not keep_source:
            shutil.rmtree(game)
        return sizes, sorted(folders)

    def set_aside(self, folder, many_files):
        """Removes an install at once, or (many_files) moves it aside until the shape is done."""
        if not many_files:
            shutil.rmtree(folder)
            return
        aside = os.path.join(self.work, "set-aside")
        os.makedirs(aside, exist_ok=True)
        os.rename(folder, os.path.join(aside, f"{len(os.listdir(aside))}"))

    def remove_set_aside(self):
        aside = os.path.join(self.work, "set-aside")
        if not os.path.isdir(aside):
            return
        shutil.rmtree(aside)
        os.sync()
        time.sleep(FREED_INODES_SKIPPED_FOR)

    def drop_tree(self, name):
        for kind in ("games", "trees"):
            shutil.rmtree(os.path.join(self.work, kind, name), ignore_errors=True)
        shutil.rmtree(os.path.join(self.work, "players"), ignore_errors=True)
        os.makedirs(os.path.join(self.work, "players"))

    def room_for(self, label, needed):
        free = shutil.disk_usage(self.work).free
        if free < needed + 2 * GIB:
            note = (f"{label}: skipped, {free / GIB:.1f} GiB free on the work folder's disk, "
                    f"{needed / GIB:.1f} GiB + 2 GiB needed")
            print("  " + note, flush=True)
            self.notes.append(note)
            return False
        return True

    def serve(self, tree):
        link = os.path.join(self.work, "current")
        tmp = link + ".new"
        if os.path.lexists(tmp):
            os.remove(tmp)
        os.symlink(os.path.join(self.work, "trees", tree), tmp)
        os.replace(tmp, link)

    def list_path(self, tree):
        return os.path.join(self.work, "trees", tree, "api/client/v3/filelist")

    def package_urls(self, tree):
        doc = json.load(open(self.list_path(tree), encoding="utf-8"))
        urls = []
        for item in doc["zip_files"]:
            # The object form, or the compact one the publisher writes for long lists:
            # [[url, size, version, delta?], [name, size, crc32, last_modified, sha256?]].
            if isinstance(item, dict):
                z = item["zip_file"]
                url, size, version = z["url"], z["size"], z["version"]
            else:
                url, size, version = item[0][0], item[0][1], item[0][2]
            urls.append((url + "?v=" + version, size))
        return urls

    # ---- nginx's log ----
    def log_mark(self):
        with open(self.log, "rb") as f:
            return sum(1 for _ in f)

    def requests_since(self, mark):
        out = []
        with open(self.log, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f):
                if number < mark:
                    continue
                parts = line.split()
                if len(parts) != 6:
                    continue
                method, uri, status, sent, end, took = parts
                out.append({"method": method, "uri": uri, "status": int(status), "bytes": int(sent),
                            "end": float(end), "start": float(end) - float(took)})
        return out

    @staticmethod
    def packages(requests):
        return [r for r in requests if r["uri"].startswith("/packages/")]

    @staticmethod
    def check_fetched_once(who, requests, urls):
        """Every package's bytes came exactly once: one whole answer, or ranges of it (a large
        package over several connections) whose bodies add up to its size."""
        want = {"/" + url.split("://", 1)[1].split("/", 1)[1]: size for url, size in urls}
        got = {}
        for r in requests:
            if r["status"] not in (200, 206) or r["uri"] not in want:
                raise SystemExit(f"{who}: unexpected package request {r['uri']} ({r['status']})")
            got[r["uri"]] = got.get(r["uri"], 0) + r["bytes"]
        wrong = [uri for uri, size in want.items() if got.get(uri) != size]
        if wrong:
            raise SystemExit(f"{who} fetched {got.get(wrong[0], 0)} bytes of {wrong[0]} ({want[wrong[0]]} bytes)")

    @staticmethod
    def throughput(requests):
        """Bytes per second from the first package request's start to the last one's end."""
        if not requests:
            return 0.0
        span = max(r["end"] for r in requests) - min(r["start"] for r in requests)
        return sum(r["bytes"] for r in requests) / max(span, 1e-3)

    # ---- the launcher ----
    def fresh_player(self, name, game=None, client=None):
        player = os.path.join(self.work, "players", name)
        shutil.rmtree(player, ignore_errors=True)
        if game:
            shutil.copytree(os.path.join(self.work, "games", game), player, copy_function=shutil.copy2)
        else:
            os.makedirs(player)
        shutil.copy2(client or os.path.join(self.build, "client"), os.path.join(player, "client"))
        return player

    def run_client(self, player, env=None):
        """Runs the launcher to its end: wall seconds, peak RSS in KiB and CPU seconds (user + system)."""
        out_path = player.rstrip("/") + ".out"
        rss_path = player.rstrip("/") + ".rss"
        with open(out_path, "w+", encoding="utf-8", errors="replace") as out:
            started = time.monotonic()
            # The launcher is started by GNU time, not by this process: a child's ru_maxrss starts
            # from the high-water mark of the memory it was started from (vfork shares this
            # process's, which holds the parsed lists of earlier shapes), so this process's own peak
            # would show as the launcher's.
            process = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_path, "./client"], cwd=player,
                                       env=env or CLIENT_ENV, stdout=out, stderr=subprocess.STDOUT,
                                       start_new_session=True)
            timer = threading.Timer(LAUNCHER_TIMEOUT, lambda: os.killpg(process.pid, signal.SIGKILL))
            timer.start()
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.monotonic() - started
            timer.cancel()
            process.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            output = out.read()
        os.remove(out_path)
        with open(rss_path, encoding="utf-8") as f:
            rss = int(f.read().split()[-1])  # after a "Command exited with non-zero status" line, if any
        os.remove(rss_path)
        if "zarn: lock=free" not in output:
            raise SystemExit(f"the launcher did not start the game in {player}:\n{output[-3000:]}")
        return dict(wall=wall, rss=rss, cpu=usage.ru_utime + usage.ru_stime)

    @staticmethod
    def check_installed(player, sizes):
        for name, size in sizes.items():
            path = os.path.join(player, name)
            if not os.path.isfile(path) or os.path.getsize(path) != size:
                raise SystemExit(f"installed {path} is missing or has the wrong size")

    # ---- install shapes ----
    def install_shape(self, key, label, short, sizes, folders, disk_floor=False):
        """The launcher (and the one without syncs) against curl --parallel 9 and parallel unzip; with
        disk_floor, also one durable write of the installed bytes (dd of zeros, conv=fdatasync), what
        the disk allows for the one copy a durable install must write."""
        print(f"==> full install: {label}", flush=True)
        self.serve(key)
        urls = self.package_urls(key)
        installed = sum(sizes.values())
        load = os.getloadavg()[0]  # other work on the machine shows in every figure
        sides = {"launcher": [], "baseline": []}
        many_files = len(sizes) >= MANY_FILES
        if self.nosync_client:
            sides["nosync"] = []
        if disk_floor:
            sides["floor"] = []

        def launcher_once(name, client):
            player = self.fresh_player("install", client=client)
            settle()
            mark = self.log_mark()
            run = self.run_client(player)
            if name == "nosync":
                # What the syncs-off run left only in the page cache, written out by one sync(1): the
                # same files made durable by the cheapest means, beside the launcher's ordered syncs.
                flushing = time.monotonic()
                os.sync()
                run["sync_after"] = time.monotonic() - flushing
            reqs = self.packages(self.requests_since(mark))
            self.check_installed(player, sizes)
            self.check_fetched_once("the launcher", reqs, urls)
            run["tp"] = self.throughput(reqs)
            sides[name].append(run)
            self.set_aside(player, many_files)

        def baseline_once():
            out = os.path.join(self.work, "players", "curl")
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(os.path.join(out, "zips"))
            os.makedirs(os.path.join(out, "files"))
            config = os.path.join(out, "curl.cfg")
            with open(config, "w") as f:
                for i, (url, _) in enumerate(urls):
                    f.write(f'url = "{url}"\noutput = "{out}/zips/{i}.zip"\n')
            settle()
            mark = self.log_mark()
            cpu0 = children_cpu()
            started = time.monotonic()
            subprocess.run(["curl", "-s", "-f", "--parallel", "--parallel-max", "9", "-K", config], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            downloaded = time.monotonic()
            cpu1 = children_cpu()
            # Parallel unzips race to create shared folders, so the folders are made first (timed too).
            for folder in folders:
                os.makedirs(os.path.join(out, "files", folder), exist_ok=True)
            subprocess.run(f"cd {out}/zips && ls | xargs -P 9 -n 1 unzip -q -o -d {out}/files", shell=True,
                           check=True)
            unzipped = time.monotonic()
            cpu2 = children_cpu()
            reqs = self.packages(self.requests_since(mark))
            if len(reqs) != len(urls) or any(r["status"] != 200 for r in reqs):
                raise SystemExit(f"curl made {len(reqs)} package requests for {len(urls)} packages")
            self.check_installed(os.path.join(out, "files"), sizes)
            sides["baseline"].append(dict(curl=downloaded - started, unzip=unzipped - downloaded,
                                          wall=unzipped - started, curl_cpu=cpu1 - cpu0, unzip_cpu=cpu2 - cpu1,
                                          tp=self.throughput(reqs)))
            self.set_aside(out, many_files)

        def floor_once():
            target = os.path.join(self.work, "players", "floor.bin")
            blocks = (installed + 8 * MIB - 1) // (8 * MIB)
            settle()
            started = time.monotonic()
            subprocess.run(["dd", "if=/dev/zero", f"of={target}", "bs=8M", f"count={blocks}", "conv=fdatasync",
                            "status=none"], check=True)
            sides["floor"].append(dict(wall=time.monotonic() - started))
            os.remove(target)

        order = [lambda: launcher_once("launcher", None), baseline_once]
        if self.nosync_client:
            order.insert(1, lambda: launcher_once("nosync", self.nosync_client))
        if disk_floor:
            order.append(floor_once)
        for run in range(self.runs):
            shift = run % len(order)
            for side in order[shift:] + order[:shift]:
                side()
            l, b = sides["launcher"][-1], sides["baseline"][-1]
            extra = (f"; without syncs {sides['nosync'][-1]['wall']:.2f} s, then sync "
                     f"{sides['nosync'][-1]['sync_after']:.2f} s" if self.nosync_client else "")
            if disk_floor:
                extra += f"; dd conv=fdatasync {sides['floor'][-1]['wall']:.2f} s"
            print(f"  run {run + 1}: launcher {l['wall']:.2f} s ({mib(l['tp']):.0f} MiB/s, CPU {l['cpu']:.2f} s, "
                  f"RSS {l['rss'] / 1024:.1f} MiB){extra}; curl {b['curl']:.2f} s ({mib(b['tp']):.0f} MiB/s) "
                  f"+ unzip {b['unzip']:.2f} s (CPU {b['unzip_cpu']:.2f} s)", flush=True)
        self.remove_set_aside()
        self.results[key] = dict(kind="install", label=label, short=short, load=load, packages=len(urls),
                                 package_bytes=sum(s for _, s in urls), files=len(sizes), installed=installed,
                                 sides=sides)

    # ---- no-op checks ----
    def noop_shape(self, key, label, short, game):
        """The launcher on an installed, up-to-date folder against curl of the list plus find -printf."""
        print(f"==> no-op check: {label}", flush=True)
        self.serve(key)
        player = self.fresh_player("noop", game=game)
        self.run_client(player)  # settles the launcher's own files (lock, branding cache)
        launcher, base = [], []
        load = os.getloadavg()[0]
        list_out = os.path.join(self.work, "players", "list.json")

        def launcher_once():
            settle()
            mark = self.log_mark()
            run = self.run_client(player)
            fetched = self.packages(self.requests_since(mark))
            if fetched:
                raise SystemExit(f"the no-op check downloaded {len(fetched)} packages")
            launcher.append(run)

        def base_once():
            settle()
            started = time.monotonic()
            subprocess.run(f"curl -s -f -o {list_out} '{self.base}/api/client/v3/filelist?_t=1' && "
                           f"find {player} -printf '%s %T@\\n' >/dev/null", shell=True, check=True)
            base.append(time.monotonic() - started)

        for run in range(max(self.runs, 5)):
            for side in ((launcher_once, base_once) if run % 2 == 0 else (base_once, launcher_once)):
                side()
        listed = len(json.load(open(list_out, encoding="utf-8"))["zip_files"])
        list_bytes = os.path.getsize(list_out)
        shutil.rmtree(player)
        print(f"  launcher {spread([r['wall'] for r in launcher], 1000, 0)} ms, curl + find "
              f"{spread(base, 1000, 0)} ms ({listed} listed, list {list_bytes / 1e6:.2f} MB, "
              f"RSS {spread([r['rss'] for r in launcher], 1 / 1024, 1)} MiB)", flush=True)
        self.results["noop_" + key] = dict(kind="noop", label=label, short=short, load=load, launcher=launcher,
                                           base=base, listed=listed,
                                           list_bytes=list_bytes)

    # ---- the shapes, one after another ----
    def scaled(self, n, least=1):
        return max(least, int(round(n * self.scale)))

    def shape_game(self):
        files, total = self.scaled(1000, 20), self.scaled(1100, 20)
        if not self.room_for("the current game", 5 * total * MIB):
            return
        sizes, folders = self.make_tree("game", "--files", str(files), "--total-mib", str(total))
        self.install_shape("game", f"the generated game: {len(sizes):,} files of 1 KiB to 16 MiB, {total} MiB",
                           f"game, {len(sizes):,} files", sizes, folders)
        self.drop_tree("game")

    def shape_mixed(self):
        files, total = self.scaled(1200, 20), self.scaled(780, 10)
        if not self.room_for("many files under 2 MiB", 5 * total * MIB):
            return
        sizes, folders = self.make_tree("mixed", "--mixed", str(files), "--total-mib", str(total), "--compressible")
        self.install_shape("mixed", f"{len(sizes):,} files, 85 % of them 8 KiB to 1.9 MiB, the rest 2 to 3 MiB, "
                           "compressible", f"{len(sizes):,} files under 2 MiB + tail", sizes, folders)
        self.drop_tree("mixed")

    def shape_small(self):
        files = self.scaled(30000, 100)
        if not self.room_for("30,000 small files", 5 * files * 33 * 1024):
            return
        sizes, folders = self.make_tree("small", "--small", str(files))
        self.install_shape("small", f"{len(sizes):,} files of 1 to 64 KiB", f"{len(sizes):,} files of 1–64 KiB",
                           sizes, folders)
        self.noop_shape("small", f"{len(sizes):,} up-to-date files of 1 to 64 KiB", f"{len(sizes):,} files", "small")
        self.drop_tree("small")

    def shape_list(self):
        # The records' length in the compact form the publisher writes for long lists is taken from a
        # small tree of the same names, then as many files are listed as fill 96 % of the cap.
        probe_files = 1000
        self.make_tree("probe", "--small", str(probe_files), "--max-kib", "4", "--first", "40000", keep_source=False)
        per_record = len(self.compact_list("probe")) / (probe_files + 2)
        self.drop_tree("probe")
        full = int(0.96 * LIST_CAP / per_record)
        files = self.scaled(full, 100)
        if not self.room_for("the largest list", 3 * files * 3 * 1024):
            return
        # The publisher itself refuses a list over the cap, so what it writes is what players get.
        self.make_tree("list", "--small", str(files), "--max-kib", "4")
        list_bytes = os.path.getsize(self.list_path("list"))
        self.noop_shape("list", f"{files + 2:,} listed files of 1 to 4 KiB, the list at "
                        f"{100 * list_bytes / LIST_CAP:.0f} % of the 10 MiB cap", f"largest list, {files + 2:,} files",
                        "list")
        self.drop_tree("list")

    def compact_list(self, tree):
        """The tree's list with every record in the compact array form, without white space."""
        with open(self.list_path(tree), encoding="utf-8") as f:
            doc = json.load(f)
        records = []
        for item in doc["zip_files"]:
            if not isinstance(item, dict):
                records.append(item)
                continue
            z, o = item["zip_file"], item["original_file"]
            zip_part = [z["url"], z["size"], z["version"]] + ([z["delta"]] if "delta" in z else [])
            file_part = [o["name"], o["size"], o["crc32"], o["last_modified"]] + ([o["sha256"]] if "sha256" in o else [])
            records.append([zip_part, file_part])
        doc["zip_files"] = records
        return json.dumps(doc, separators=(",", ":"), ensure_ascii=False)

    def shape_huge(self):
        size = self.scaled(4096, 64)
        # The published package, the launcher's part file and the installed file, or curl's two copies.
        if not self.room_for("one large file", 3 * size * MIB):
            return
        sizes, folders = self.make_tree("huge", "--single-mib", str(size), keep_source=False)
        self.install_shape("huge", f"one file of {size} MiB", f"one {size} MiB file", sizes, folders, disk_floor=True)
        self.drop_tree("huge")

    def shape_big(self):
        """The 1 GiB package: one curl stream, and resuming after a kill at half."""
        size = self.scaled(1024, 64)
        if not self.room_for("the 1 GiB package", 4 * size * MIB):
            return
        self.make_tree("big", "--single-mib", str(size), keep_source=False)
        self.serve("big")
        url, package = max(self.package_urls("big"), key=lambda u: u[1])
        self.single_stream(url)
        self.resume(url, package)
        self.drop_tree("big")

    def single_stream(self, url):
        print("==> one curl stream of the large package to /dev/null", flush=True)
        speeds = []
        for _ in range(self.runs):
            settle()
            mark = self.log_mark()
            subprocess.run(["curl", "-s", "-f", "-o", "/dev/null", url], check=True)
            speeds.append(self.throughput(self.packages(self.requests_since(mark))))
        print(f"  {spread(speeds, 1 / MIB, 0)} MiB/s", flush=True)
        self.results["stream"] = dict(kind="stream", speeds=speeds)

    def resume(self, url, size):
        print("==> resume after SIGKILL at half of the large package", flush=True)
        launcher_r, aria_r, aria_len = [], [], []
        path = "/" + url.split("://", 1)[1].split("/", 1)[1].split("?")[0]
        for run in range(self.runs):
            player = self.fresh_player("resume")
            staging = os.path.join(player, "_update")

            def part_file():
                # The largest part file is the large package's (the other is small). Part files sit in
                # the staging folder's shard folders.
                parts = []
                for folder, _, names in os.walk(staging):
                    parts += [os.path.join(folder, n) for n in names if n.endswith(".zip.part")]
                try:
                    return max(parts, key=os.path.getsize) if parts else None
                except FileNotFoundError:
                    return None

            have = self.kill_at_half(["./client"], player, CLIENT_ENV, part_file, size)
            mark = self.log_mark()
            self.run_client(player)
            fetched = sum(r["bytes"] for r in self.packages(self.requests_since(mark)) if r["uri"].startswith(path))
            launcher_r.append(fetched / (size - have))
            shutil.rmtree(player)
            aria_r.append(self.aria_resume(url, size, keep_control=True))
            aria_len.append(self.aria_resume(url, size, keep_control=False))
            print(f"  run {run + 1}: launcher {launcher_r[-1]:.4f} (part {have / MIB:.0f} MiB), "
                  f"aria2c {aria_r[-1]:.4f}, aria2c by file length {aria_len[-1]:.4f}", flush=True)
        self.results["resume"] = dict(kind="resume", launcher=launcher_r, aria=aria_r, aria_by_length=aria_len)

    def aria_resume(self, url, size, keep_control):
        """aria2c killed at half and run again with -c; without its control file it resumes from the
        file's length."""
        folder = os.path.join(self.work, "players", "aria2")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        target = os.path.join(folder, "big.zip")
        aria = ["aria2c", "-c", "-q", "-x1", "-s1", "--file-allocation=none", "--console-log-level=error",
                "-d", folder, "-o", "big.zip", url]
        have = self.kill_at_half(aria, folder, None, lambda: target if os.path.exists(target) else None, size)
        if not keep_control and os.path.exists(target + ".aria2"):
            os.remove(target + ".aria2")
        mark = self.log_mark()
        subprocess.run(aria, cwd=folder, check=True, timeout=600)
        fetched = sum(r["bytes"] for r in self.packages(self.requests_since(mark)))
        if os.path.getsize(target) != size:
            raise SystemExit("aria2c did not complete the package")
        shutil.rmtree(folder)
        return fetched / (size - have)

    @staticmethod
    def held_bytes(path):
        """The bytes a partial download holds: its length, or for a file written at several offsets
        at once (with holes between) its allocated blocks, whichever is less."""
        st = os.stat(path)
        return min(st.st_size, st.st_blocks * 512)

    @staticmethod
    def kill_at_half(command, cwd, env, find_file, size):
        process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                path = find_file()
                if path and Bench.held_bytes(path) >= size // 2:
                    break
                if process.poll() is not None:
                    raise SystemExit(f"{command[0]} ended before half of the package arrived")
                time.sleep(0.002)
            os.kill(process.pid, signal.SIGKILL)
        finally:
            process.wait()
        return Bench.held_bytes(find_file())

    # ---- the window ----
    def shape_window(self):
        """A tree whose one package answers 404: the session ends Failed and the window stays open."""
        self.make_tree("fail", "--files", "20", "--total-mib", "8")
        for root, _, files in os.walk(os.path.join(self.work, "trees", "fail", "packages")):
            for f in files:
                if f.startswith("Data_g03_"):
                    os.remove(os.path.join(root, f))
        self.serve("fail")
        display = None
        for n in range(90, 140):
            if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
                display = n
                break
        if display is None:
            self.notes.append("window figures: no free X display number found")
            return
        fake = os.path.join(self.work, "fakebin")
        os.makedirs(fake, exist_ok=True)
        self.asked = os.path.join(self.work, "zenity.asked")
        with open(os.path.join(fake, "zenity"), "w") as f:
            f.write(f'#!/bin/sh\n# answers every question "Hayır"\necho "$@" >> {self.asked}\n'
                    'case "$*" in *--question*) exit 1;; esac\nexit 0\n')
        os.chmod(os.path.join(fake, "zenity"), 0o755)
        xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(50):
                if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                    break
                time.sleep(0.1)
            env = dict(CLIENT_ENV, DISPLAY=f":{display}", PATH=fake + ":" + os.environ["PATH"])
            self.first_frame(env)
            self.window_cpu(env)
        finally:
            xvfb.terminate()
            xvfb.wait()
        self.drop_tree("fail")

    def first_frame(self, env):
        print("==> time to the first window frame (Xvfb), beside the least a GLFW window costs", flush=True)
        if not self.shim:
            self.notes.append("first frame: the timing library was not built")
            return
        launcher, floor = [], []

        def launcher_once():
            player = self.fresh_player("frame")
            launcher.append(self.frame_once(["./client"], player, env))
            shutil.rmtree(player, ignore_errors=True)

        def floor_once():
            floor.append(self.frame_once([self.floor], self.work, env))

        sides = (launcher_once, floor_once) if self.floor else (launcher_once,)
        for run in range(max(self.runs, 5)):
            for side in sides if run % 2 == 0 else tuple(reversed(sides)):
                side()
            m = launcher[-1]
            extra = f"; the bare window {floor[-1]['presented']:.1f} ms" if floor else ""
            print(f"  run: loaded {m['loaded']:.1f} ms, GLFW {m['init']:.1f} ms, window {m['created']:.1f} ms, "
                  f"first frame {m['presented']:.1f} ms{extra}", flush=True)
        self.results["frame"] = dict(kind="frame", runs=launcher, floor=floor)

    def frame_once(self, command, cwd, env):
        """Milliseconds from just before the exec to each of the preloaded library's stamps."""
        stamps = os.path.join(self.work, "first_frame.txt")
        if os.path.exists(stamps):
            os.remove(stamps)
        settle()
        run_env = dict(env, LD_PRELOAD=self.shim, BENCH_FIRST_FRAME_FILE=stamps)
        started = time.monotonic_ns()
        process = subprocess.Popen(command, cwd=cwd, env=run_env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and process.poll() is None:
                if os.path.exists(stamps) and "presented" in open(stamps).read():
                    break
                time.sleep(0.005)
        finally:
            process.send_signal(signal.SIGKILL)
            process.wait()
        marks = {}
        if os.path.exists(stamps):
            for line in open(stamps):
                what, ns = line.split()
                marks[what] = (int(ns) - started) / 1e6
        if "presented" not in marks:
            raise SystemExit(f"{command[0]} presented no window frame within 30 s")
        return marks

    def window_cpu(self, env):
        print("==> the window's CPU use while only its tick runs (Xvfb)", flush=True)
        samples = []
        for _ in range(self.runs):
            if os.path.exists(self.asked):
                os.remove(self.asked)
            player = self.fresh_player("window")
            client = subprocess.Popen(["./client"], cwd=player, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 60
                while not os.path.exists(self.asked) and time.monotonic() < deadline and client.poll() is None:
                    time.sleep(0.05)
                if not os.path.exists(self.asked) or client.poll() is not None:
                    raise SystemExit("the launcher did not reach the failed state with its window open")
                time.sleep(2)  # the question is answered; let the session wind down
                tick = os.sysconf("SC_CLK_TCK")
                cpu0, t0 = self.cpu_ticks(client.pid), time.monotonic()
                time.sleep(10)
                cpu1, t1 = self.cpu_ticks(client.pid), time.monotonic()
                if client.poll() is not None:
                    raise SystemExit("the window closed while it was measured")
                samples.append(100.0 * (cpu1 - cpu0) / tick / (t1 - t0))
                print(f"  run: {samples[-1]:.2f} % of one core", flush=True)
            finally:
                client.send_signal(signal.SIGKILL)
                client.wait()
                shutil.rmtree(player, ignore_errors=True)
        self.results["window"] = dict(kind="window", samples=samples)

    @staticmethod
    def cpu_ticks(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    # ---- results ----
    def write(self, path, complete):
        from bench_report import report  # noqa: E402 (kept apart: the tables are long)

        text = report(self, complete)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        print(text.split("\nRaw runs")[0])
        print(f"results written to {path}")


STEPS = ["game", "mixed", "small", "list", "huge", "big", "window"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--nosync-client", default="")
    parser.add_argument("--nosync-note", default="")
    parser.add_argument("--branding", required=True)
    parser.add_argument("--first-frame-shim", default="")
    parser.add_argument("--window-floor", default="")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--out", required=True)
    parser.add_argument("--partial-out", required=True)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    if args.runs < 3:
        print(f"note: {args.runs} runs per figure; min, median and max want at least 3", flush=True)
    bench = Bench(args)
    only = [s for s in args.only.split(",") if s] or STEPS
    unknown = set(only) - set(STEPS)
    if unknown:
        raise SystemExit(f"unknown steps {sorted(unknown)}; the steps are {','.join(STEPS)}")
    for name in STEPS:
        if name in only:
            getattr(bench, "shape_" + name)()
    complete = only == STEPS and args.scale == 1.0 and args.runs >= 3
    bench.write(args.out if complete else args.partial_out, complete)


if __name__ == "__main__":
    sys.dont_write_bytecode = True  # no __pycache__ beside the sources
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    sys.exit(main())
