#!/usr/bin/env python3
"""Measures the launcher beside its baselines; called by scripts/bench.sh, which builds the launcher,
publishes the generated trees into <work>/trees/<name> and serves <work>/current with nginx.

Every figure is taken side by side with its baseline in the same run; medians are written to the
results file. Package download times come from nginx's access log, whose lines are
"<method> <uri> <status> <body bytes> <msec at end> <request time>".
"""

import argparse
import datetime
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

def mib(n):
    return n / 2**20


CLIENT_ENV = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}


class Bench:
    def __init__(self, args):
        self.work = args.work
        self.build = args.build
        self.base = f"http://127.0.0.1:{args.port}"
        self.log = os.path.join(args.work, "nginx", "access.log")
        self.runs = args.runs
        self.rows = []
        self.notes = []

    # ---- serving ----
    def serve(self, tree):
        link = os.path.join(self.work, "current")
        tmp = link + ".new"
        if os.path.lexists(tmp):
            os.remove(tmp)
        os.symlink(os.path.join(self.work, "trees", tree), tmp)
        os.replace(tmp, link)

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
    def throughput(requests):
        """Bytes per second from the first package request's start to the last one's end."""
        if not requests:
            return 0.0, 0, 0.0
        span = max(r["end"] for r in requests) - min(r["start"] for r in requests)
        total = sum(r["bytes"] for r in requests)
        return total / max(span, 1e-3), total, span

    def package_urls(self, tree):
        doc = json.load(open(os.path.join(self.work, "trees", tree, "api/client/v3/filelist"), encoding="utf-8"))
        urls = []
        for item in doc["zip_files"]:
            z = item["zip_file"]
            urls.append((z["url"] + "?v=" + z["version"], z["size"]))
        return urls

    # ---- the launcher ----
    def fresh_player(self, name, game=None):
        player = os.path.join(self.work, "players", name)
        shutil.rmtree(player, ignore_errors=True)
        if game:
            shutil.copytree(os.path.join(self.work, "games", game), player, copy_function=shutil.copy2)
        else:
            os.makedirs(player)
        shutil.copy2(os.path.join(self.build, "client"), os.path.join(player, "client"))
        return player

    def run_client(self, player, env=None):
        """Runs the launcher to its end under /usr/bin/time -v: (wall seconds, max RSS KiB, output)."""
        started = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-v", "./client"], cwd=player, env=env or CLIENT_ENV,
                              capture_output=True, text=True, timeout=900)
        wall = time.monotonic() - started
        rss = 0
        for line in done.stderr.splitlines():
            if "Maximum resident set size" in line:
                rss = int(line.split(":")[1])
        if "zarn: lock=free" not in done.stdout:
            raise SystemExit(f"the launcher did not start the game in {player}:\n{done.stdout}\n{done.stderr[-3000:]}")
        return wall, rss, done.stdout

    @staticmethod
    def check_installed(player, game_dir):
        for root, _, files in os.walk(game_dir):
            for name in files:
                src = os.path.join(root, name)
                dst = os.path.join(player, os.path.relpath(src, game_dir))
                if os.path.getsize(src) != os.path.getsize(dst):
                    raise SystemExit(f"installed {dst} has the wrong size")

    # ---- figures ----
    def full_install(self):
        print("==> figure 1, 2, 4: full install of the generated game", flush=True)
        self.serve("game")
        urls = self.package_urls("game")
        game_dir = os.path.join(self.work, "games", "game")
        folders = sorted({os.path.relpath(root, game_dir) for root, _, _ in os.walk(game_dir)})
        launcher_t, curl_t, unzip_t, l_tp, c_tp, rss = [], [], [], [], [], []
        def launcher_once():
            player = self.fresh_player("install")
            settle()
            mark = self.log_mark()
            wall, kib, _ = self.run_client(player)
            reqs = self.packages(self.requests_since(mark))
            self.check_installed(player, game_dir)
            if len(reqs) != len(urls) or any(r["status"] != 200 for r in reqs):
                raise SystemExit(f"the launcher made {len(reqs)} package requests for {len(urls)} packages")
            tp, total, span = self.throughput(reqs)
            launcher_t.append(wall)
            l_tp.append(tp)
            rss.append(kib)
            shutil.rmtree(player)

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
            started = time.monotonic()
            subprocess.run(["curl", "-s", "-f", "--parallel", "--parallel-max", "9", "-K", config], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            downloaded = time.monotonic()
            # Parallel unzips race to create shared folders, so the folders are made first (timed too).
            for folder in folders:
                os.makedirs(os.path.join(out, "files", folder), exist_ok=True)
            subprocess.run(f"cd {out}/zips && ls | xargs -P 9 -n 1 unzip -q -o -d {out}/files", shell=True,
                           check=True)
            unzipped = time.monotonic()
            reqs = self.packages(self.requests_since(mark))
            ctp, _, _ = self.throughput(reqs)
            curl_t.append(downloaded - started)
            unzip_t.append(unzipped - downloaded)
            c_tp.append(ctp)
            shutil.rmtree(out)

        # Each side starts with the other's writes on disk (sync), and the two take turns going first,
        # so that neither pays for the other's dirty pages.
        def settle():
            os.sync()
            time.sleep(1)

        for run in range(self.runs):
            for side in ((launcher_once, baseline_once) if run % 2 == 0 else (baseline_once, launcher_once)):
                side()
            print(f"  run {run + 1}: launcher {launcher_t[-1]:.2f} s ({mib(l_tp[-1]):.0f} MiB/s, "
                  f"RSS {rss[-1] / 1024:.1f} MiB); curl {curl_t[-1]:.2f} s ({mib(c_tp[-1]):.0f} MiB/s) "
                  f"+ unzip {unzip_t[-1]:.2f} s", flush=True)
        self.install = dict(launcher=launcher_t, curl=curl_t, unzip=unzip_t, l_tp=l_tp, c_tp=c_tp, rss=rss,
                            packages=len(urls), bytes=sum(s for _, s in urls))

    def single_stream(self):
        print("==> figure 2: one curl stream of the 1 GiB package", flush=True)
        self.serve("big")
        url, size = max(self.package_urls("big"), key=lambda u: u[1])
        speeds = []
        for _ in range(self.runs):
            os.sync()
            mark = self.log_mark()
            subprocess.run(["curl", "-s", "-f", "-o", "/dev/null", url], check=True)
            tp, _, _ = self.throughput(self.packages(self.requests_since(mark)))
            speeds.append(tp)
        self.stream = speeds

    def single_package_rss(self):
        print("==> figure 4: memory while installing one large package", flush=True)
        self.single = {}
        for tree in ("mid", "big"):
            self.serve(tree)
            size = max(s for _, s in self.package_urls(tree))
            rss, walls = [], []
            for _ in range(self.runs):
                player = self.fresh_player("single")
                wall, kib, _ = self.run_client(player)
                rss.append(kib)
                walls.append(wall)
                shutil.rmtree(player)
            self.single[tree] = dict(size=size, rss=rss, wall=walls)
            print(f"  {tree}: package {size / 2**20:.0f} MiB, wall {statistics.median(walls):.2f} s, RSS {statistics.median(rss) / 1024:.1f} MiB", flush=True)

    def resume(self):
        print("==> figure 5: resume after SIGKILL at half of the 1 GiB package", flush=True)
        self.serve("big")
        url, size = max(self.package_urls("big"), key=lambda u: u[1])
        launcher_r, aria_r, aria_len = [], [], []
        for run in range(self.runs):
            player = self.fresh_player("resume")
            staging = os.path.join(player, "_update")

            def part_file():
                if not os.path.isdir(staging):
                    return None
                for name in os.listdir(staging):
                    if name.endswith(".zip.part") and "big.uop" in name:
                        return os.path.join(staging, name)
                return None

            have = self.kill_at_half(["./client"], player, CLIENT_ENV, part_file, size)
            mark = self.log_mark()
            self.run_client(player)
            fetched = sum(r["bytes"] for r in self.packages(self.requests_since(mark)) if "big.uop" in r["uri"])
            launcher_r.append(fetched / (size - have))
            shutil.rmtree(player)

            aria_r.append(self.aria_resume(url, size, keep_control=True))
            aria_len.append(self.aria_resume(url, size, keep_control=False))
            print(f"  run {run + 1}: launcher {launcher_r[-1]:.4f} (part {have / 2**20:.0f} MiB), "
                  f"aria2c {aria_r[-1]:.4f}, aria2c by file length {aria_len[-1]:.4f}", flush=True)
        self.resumed = dict(launcher=launcher_r, aria=aria_r, aria_by_length=aria_len)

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
    def kill_at_half(command, cwd, env, find_file, size):
        process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 300
            while time.monotonic() < deadline:
                path = find_file()
                if path and os.path.getsize(path) >= size // 2:
                    break
                if process.poll() is not None:
                    raise SystemExit(f"{command[0]} ended before half of the package arrived")
                time.sleep(0.002)
            os.kill(process.pid, signal.SIGKILL)
        finally:
            process.wait()
        return os.path.getsize(find_file())

    def noop(self):
        print("==> figure 3: no-op check of 30,000 up-to-date files", flush=True)
        self.serve("tiny")
        player = self.fresh_player("noop", game="tiny")
        self.run_client(player)  # settles the launcher's own files (lock, branding cache)
        launcher_t, base_t = [], []
        for _ in range(max(self.runs, 5)):
            mark = self.log_mark()
            wall, _, _ = self.run_client(player)
            fetched = self.packages(self.requests_since(mark))
            if fetched:
                raise SystemExit(f"the no-op check downloaded {len(fetched)} packages")
            launcher_t.append(wall)
            started = time.monotonic()
            subprocess.run(f"curl -s -f -o {self.work}/list.json '{self.base}/api/client/v3/filelist?_t=1' && "
                           f"find {player} -printf '%s %T@\\n' >/dev/null", shell=True, check=True)
            base_t.append(time.monotonic() - started)
        listed = len(json.load(open(f"{self.work}/list.json"))["zip_files"])
        shutil.rmtree(player)
        self.noop_t = dict(launcher=launcher_t, base=base_t, listed=listed)
        print(f"  launcher {statistics.median(launcher_t) * 1000:.0f} ms, curl + find "
              f"{statistics.median(base_t) * 1000:.0f} ms ({listed} listed)", flush=True)

    def window_cpu(self):
        print("==> figure 6: the window's CPU use while only its tick runs (Xvfb)", flush=True)
        self.serve("fail")
        display = None
        for n in range(90, 140):
            if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
                display = n
                break
        if display is None:
            self.window = None
            self.notes.append("figure 6: no free X display number found")
            return
        fake = os.path.join(self.work, "fakebin")
        os.makedirs(fake, exist_ok=True)
        asked = os.path.join(self.work, "zenity.asked")
        with open(os.path.join(fake, "zenity"), "w") as f:
            f.write(f'#!/bin/sh\n# answers every question "Hayır"\necho "$@" >> {asked}\n'
                    'case "$*" in *--question*) exit 1;; esac\nexit 0\n')
        os.chmod(os.path.join(fake, "zenity"), 0o755)
        xvfb = subprocess.Popen(["Xvfb", f":{display}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        samples = []
        try:
            for _ in range(50):
                if os.path.exists(f"/tmp/.X11-unix/X{display}"):
                    break
                time.sleep(0.1)
            env = dict(CLIENT_ENV, DISPLAY=f":{display}", PATH=fake + ":" + os.environ["PATH"])
            for _ in range(self.runs):
                if os.path.exists(asked):
                    os.remove(asked)
                player = self.fresh_player("window")
                client = subprocess.Popen(["./client"], cwd=player, env=env, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                try:
                    deadline = time.monotonic() + 60
                    while not os.path.exists(asked) and time.monotonic() < deadline and client.poll() is None:
                        time.sleep(0.05)
                    if not os.path.exists(asked) or client.poll() is not None:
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
        finally:
            xvfb.terminate()
            xvfb.wait()
        self.window = samples

    @staticmethod
    def cpu_ticks(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    # ---- results ----
    def write(self, path):
        med = statistics.median
        i = self.install
        l_wall, base = med(i["launcher"]), med([c + u for c, u in zip(i["curl"], i["unzip"])])
        l_tp, c_tp, s_tp = med(i["l_tp"]), med(i["c_tp"]), med(self.stream)
        n = self.noop_t
        r = self.resumed
        rows = [
            ("1. full install, launcher / (curl --parallel 9 + unzip -P 9)",
             f"{l_wall:.2f} s / ({med(i['curl']):.2f} + {med(i['unzip']):.2f} s)", f"{l_wall / base:.2f}", "≤ 0.9",
             l_wall / base <= 0.9),
            ("2. download throughput, launcher / curl --parallel",
             f"{mib(l_tp):.0f} / {mib(c_tp):.0f} MiB/s", f"{l_tp / c_tp:.2f}", "≥ 0.9", l_tp / c_tp >= 0.9),
            ("2. launcher / one curl stream", f"{mib(l_tp):.0f} / {mib(s_tp):.0f} MiB/s", f"{l_tp / s_tp:.2f}", "", None),
            ("2. curl --parallel / one curl stream", f"{mib(c_tp):.0f} / {mib(s_tp):.0f} MiB/s", f"{c_tp / s_tp:.2f}",
             "", None),
            ("3. no-op check, launcher / (curl list + find -printf)",
             f"{med(n['launcher']) * 1000:.0f} / {med(n['base']) * 1000:.0f} ms",
             f"{med(n['launcher']) / med(n['base']):.2f}", "≤ 1.5", med(n["launcher"]) / med(n["base"]) <= 1.5),
        ]
        rss_rows = [("figure 1 install", i["rss"])] + [
            (f"one {mib(v['size']):.0f} MiB package", v["rss"]) for v in self.single.values()]
        for label, values in rss_rows:
            peak = med(values) / 1024
            rows.append((f"4. peak RSS, {label}", f"{peak:.1f} MiB", f"{peak:.1f} MiB", "≤ 64 MiB", peak <= 64))
        rows.append(("5. resume, launcher: fetched / missing", "", f"{med(r['launcher']):.4f}", "≤ 1.02",
                     med(r["launcher"]) <= 1.02))
        rows.append(("5. resume, aria2c -c: fetched / missing", "control file as left by the kill",
                     f"{med(r['aria']):.4f}", "", None))
        rows.append(("5. resume, aria2c -c: fetched / missing", "control file removed (resumes by length)",
                     f"{med(r['aria_by_length']):.4f}", "", None))
        if self.window:
            w = med(self.window)
            rows.append(("6. window CPU while idle (Xvfb, Failed state)", f"{len(self.window)} × 10 s",
                         f"{w:.2f} %", "< 5 %", w < 5))
        else:
            rows.append(("6. window CPU while idle", "not measured", "-", "< 5 %", None))

        lines = [
            "# Benchmarks",
            "",
            f"Measured {datetime.date.today().isoformat()} on a machine with {os.cpu_count()} cores "
            f"(nproc {subprocess.run(['nproc'], capture_output=True, text=True).stdout.strip()}), nginx on 127.0.0.1, "
            f"release build, headless unless said. Medians of {self.runs} runs "
            f"(figure 3: {len(n['launcher'])}); every figure was measured beside its baseline in the same run.",
            "",
            "| figure | measured | value | goal | met |",
            "|---|---|---|---|---|",
        ]
        for name, measured, value, goal, met in rows:
            mark = "" if met is None else ("yes" if met else "**no**")
            lines.append(f"| {name} | {measured} | {value} | {goal} | {mark} |")
        lines += [
            "",
            "How each figure is taken:",
            f"- 1: a generated game of {i['packages']} packages, {mib(i['bytes']):.0f} MiB in all, installed into an "
            "empty folder: the launcher's wall time from start to the demo game's return, against `curl --parallel "
            "--parallel-max 9` writing the same package URLs to files, then `xargs -P 9 -n 1 unzip` of them. Each "
            "side starts after a `sync` and 1 s of rest, and the two take turns going first. The launcher's time "
            "includes its update check, the list, the scan, the commit and the demo game's start; headless it "
            "looks at the session's outcome every 100 ms, so up to 0.1 s of it is that poll.",
            "- 2: bytes per second over the download stage, from nginx's access log: the package requests' "
            "`$body_bytes_sent` summed, over the time from the first request's start (`$msec - $request_time`) to "
            "the last one's end (`$msec`). The same for curl --parallel (same runs as figure 1) and for one "
            "`curl -o /dev/null` of the 1 GiB package. "
            "One stream goes to /dev/null, while the launcher and curl --parallel write every byte to disk (the launcher twice: its part file, then the extracted file), so their fractions of the one stream show the disk as much as the network.",
            f"- 3: a tree of {n['listed']} listed files, all installed and up to date: the launcher's wall time "
            "(update check, list, scan, game start) against `curl` of the list plus `find -printf '%s %T@'` "
            "over the folder.",
            "- 4: `/usr/bin/time -v` \"Maximum resident set size\" of the launcher in the figure 1 runs and while "
            "installing one package alone.",
            "- 5: the launcher (and `aria2c -c -x1 -s1 --file-allocation=none`) killed with SIGKILL once the part "
            "file passed half of the 1 GiB package, then run again: the package bytes nginx sent to the second "
            "run divided by the package size minus the part file's length at the kill.",
            "- 6: the launcher with its window under Xvfb against a tree whose one package answers 404: the "
            "session ends Failed, the question is answered \"Hayır\" by a stand-in zenity, and the window stays "
            "open; utime + stime from /proc/<pid>/stat over 10 s, as % of one core.",
            "",
            "Raw runs:",
            "",
            "```",
            json.dumps(dict(install=i, stream=self.stream, single=self.single, noop=n, resume=r, window=self.window),
                       indent=1),
            "```",
        ]
        lines += [f"- {note}" for note in self.notes]
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        print("\n".join(lines[:8 + len(rows)]))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", required=True)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    bench = Bench(args)
    only = set(args.only.split(",")) if args.only else None
    steps = [("install", bench.full_install), ("stream", bench.single_stream), ("single", bench.single_package_rss),
             ("resume", bench.resume), ("noop", bench.noop), ("window", bench.window_cpu)]
    for name, step in steps:
        if only is None or name in only:
            step()
    if only is None:
        bench.write(args.out)


if __name__ == "__main__":
    sys.exit(main())
