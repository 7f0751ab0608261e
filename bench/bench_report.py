"""Writes bench/results.md from a finished bench.py run: the goals first, then a table per shape."""

import argparse
import datetime
import json
import os
import statistics
import subprocess

MIB = 2**20
GIB = 2**30
med = statistics.median

# The goals the figures are held to.
INSTALL_VS_CURL_UNZIP = 0.5
INSTALL_VS_CURL = 1.2
NOOP_VS_CURL_FIND = 1.0
FIRST_FRAME_MS = 150
PEAK_RSS_MIB = 64
FLAT_RSS_SPREAD_MIB = 16  # no larger shape above the 30,000-file install by more than a quarter of the budget
THROUGHPUT_VS_CURL = 0.9
RESUME_FETCHED = 1.02
WINDOW_CPU_PERCENT = 5


def span(values, digits=2):
    return f"{med(values):.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def yes(met):
    return "yes" if met else "**no**"


def install_figures(shape):
    s = shape["sides"]
    gib = shape["installed"] / GIB
    l, b = s["launcher"], s["baseline"]
    f = dict(
        l_wall=[r["wall"] for r in l], l_cpu=[r["cpu"] for r in l], l_rss=[r["rss"] / 1024 for r in l],
        l_tp=[r["tp"] / MIB for r in l], curl=[r["curl"] for r in b], unzip=[r["unzip"] for r in b],
        base=[r["wall"] for r in b], curl_cpu=[r["curl_cpu"] for r in b], unzip_cpu=[r["unzip_cpu"] for r in b],
        c_tp=[r["tp"] / MIB for r in b], gib=gib)
    f["l_cpu_gib"] = [c / gib for c in f["l_cpu"]]
    f["unzip_cpu_gib"] = [c / gib for c in f["unzip_cpu"]]
    f["curl_cpu_gib"] = [c / gib for c in f["curl_cpu"]]
    # Run by run, each launcher run beside the baseline run of the same round.
    f["vs_base"] = [x / y for x, y in zip(f["l_wall"], f["base"])]
    f["vs_curl"] = [x / y for x, y in zip(f["l_wall"], f["curl"])]
    if "nosync" in s:
        f["n_wall"] = [r["wall"] for r in s["nosync"]]
        f["n_cpu"] = [r["cpu"] for r in s["nosync"]]
        f["n_rss"] = [r["rss"] / 1024 for r in s["nosync"]]
        f["n_tp"] = [r["tp"] / MIB for r in s["nosync"]]
        f["n_vs_base"] = [x / y for x, y in zip(f["n_wall"], f["base"])]
        if all("sync_after" in r for r in s["nosync"]):
            f["n_durable"] = [r["wall"] + r["sync_after"] for r in s["nosync"]]
    return f


def load_text(shape):
    return f" Load average when the shape began: {shape['load']:.1f}." if "load" in shape else ""


def changes_lines():
    """bench/changes.md: one line per profile-driven change and the figure it moved, kept by hand."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "changes.md")
    try:
        with open(path, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f if not line.startswith("#")]
    except FileNotFoundError:
        return ["(no changes recorded)"]


def run_facts(bench, complete):
    """What the report says about the run beside its figures; kept with the raw runs."""
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        commit = "unknown"
    return dict(date=datetime.date.today().isoformat(), commit=commit, cores=os.cpu_count(), runs=bench.runs,
                nosync=bool(bench.nosync_client), nosync_note=bench.nosync_note, notes=bench.notes,
                complete=complete)


def report(bench, complete):
    return render(bench.results, run_facts(bench, complete))


def render(r, meta):
    runs = meta["runs"]
    commit = meta["commit"]
    complete = meta["complete"]
    installs = [(k, v) for k, v in r.items() if v["kind"] == "install"]
    noops = [(k, v) for k, v in r.items() if v["kind"] == "noop"]

    goals = []  # (goal, shape, measured, met)
    details = []
    for key, shape in installs:
        f = install_figures(shape)
        name = shape["short"]
        ratio = med(f["l_wall"]) / med(f["base"])
        goals.append((f"full install ≤ {INSTALL_VS_CURL_UNZIP} × curl --parallel 9 + parallel unzip", name,
                      f"{med(f['l_wall']):.2f} s / {med(f['base']):.2f} s = {ratio:.2f}",
                      ratio <= INSTALL_VS_CURL_UNZIP))
        ratio = med(f["l_wall"]) / med(f["curl"])
        goals.append((f"full install ≤ {INSTALL_VS_CURL} × curl --parallel 9 alone", name,
                      f"{med(f['l_wall']):.2f} s / {med(f['curl']):.2f} s = {ratio:.2f}", ratio <= INSTALL_VS_CURL))
        goals.append(("CPU s per GiB installed ≤ unzip's", name,
                      f"{med(f['l_cpu_gib']):.2f} / {med(f['unzip_cpu_gib']):.2f} s/GiB",
                      med(f["l_cpu_gib"]) <= med(f["unzip_cpu_gib"])))
        goals.append((f"peak RSS ≤ {PEAK_RSS_MIB} MiB", name, f"{max(f['l_rss']):.1f} MiB (largest run)",
                      max(f["l_rss"]) <= PEAK_RSS_MIB))

        lines = [
            f"### Full install: {shape['label']}",
            "",
            f"{shape['packages']} packages, {shape['package_bytes'] / MIB:.0f} MiB of packages, {shape['files']} "
            f"files, {f['gib']:.2f} GiB installed.{load_text(shape)}",
            "",
            "| side | wall s | CPU s | CPU s/GiB | peak RSS MiB | download MiB/s |",
            "|---|---|---|---|---|---|",
            f"| launcher | {span(f['l_wall'])} | {span(f['l_cpu'])} | {span(f['l_cpu_gib'])} | "
            f"{span(f['l_rss'], 1)} | {span(f['l_tp'], 0)} |",
        ]
        if "n_wall" in f:
            lines.append(f"| launcher, syncs off | {span(f['n_wall'])} | {span(f['n_cpu'])} | "
                         f"{span([c / f['gib'] for c in f['n_cpu']])} | {span(f['n_rss'], 1)} | {span(f['n_tp'], 0)} |")
        if "n_durable" in f:
            lines.append(f"| launcher, syncs off, then `sync` | {span(f['n_durable'])} | | | | |")
        lines += [
            f"| curl --parallel --parallel-max 9 alone | {span(f['curl'])} | {span(f['curl_cpu'])} | "
            f"{span(f['curl_cpu_gib'])} | | {span(f['c_tp'], 0)} |",
            f"| parallel unzip after it | {span(f['unzip'])} | {span(f['unzip_cpu'])} | {span(f['unzip_cpu_gib'])} "
            "| | |",
            f"| curl + unzip | {span(f['base'])} | | | | |",
            "",
            f"Launcher / (curl + unzip): {med(f['l_wall']) / med(f['base']):.2f} of the medians, "
            f"{span(f['vs_base'])} run by run; launcher / curl alone: {med(f['l_wall']) / med(f['curl']):.2f} of the "
            f"medians, {span(f['vs_curl'])} run by run.",
        ]
        if "n_wall" in f:
            durable = (f"; syncs on / (syncs off, then `sync`): {med(f['l_wall']) / med(f['n_durable']):.2f}"
                       if "n_durable" in f else "")
            lines.append(f"Syncs on / off: {med(f['l_wall']) / med(f['n_wall']):.2f} of the medians{durable}; "
                         f"without syncs / (curl + unzip): {med(f['n_wall']) / med(f['base']):.2f}.")
        details += lines + [""]

    for key, shape in noops:
        name = shape["short"]
        lw = [x["wall"] * 1000 for x in shape["launcher"]]
        bw = [x * 1000 for x in shape["base"]]
        rss = [x["rss"] / 1024 for x in shape["launcher"]]
        ratio = med(lw) / med(bw)
        goals.append((f"no-op check ≤ {NOOP_VS_CURL_FIND} × curl of the list + find -printf", name,
                      f"{med(lw):.0f} ms / {med(bw):.0f} ms = {ratio:.2f}", ratio <= NOOP_VS_CURL_FIND))
        goals.append((f"peak RSS ≤ {PEAK_RSS_MIB} MiB", name, f"{max(rss):.1f} MiB (largest run)",
                      max(rss) <= PEAK_RSS_MIB))
        details += [
            f"### No-op check: {shape['label']}",
            "",
            f"{shape['listed']} listed files, a list of {shape['list_bytes'] / 1e6:.2f} MB "
            f"({shape['list_bytes'] / MIB:.2f} MiB), everything installed and up to date.{load_text(shape)}",
            "",
            "| side | wall ms | CPU s | peak RSS MiB |",
            "|---|---|---|---|",
            f"| launcher | {span(lw, 0)} | {span([x['cpu'] for x in shape['launcher']])} | {span(rss, 1)} |",
            f"| curl of the list + find -printf | {span(bw, 0)} | | |",
            "",
            f"Launcher / (curl + find): {ratio:.2f} of the medians.",
            "",
        ]

    # Memory from the 30,000-file install through the largest list to the largest file.
    flat = []
    for key, kind in (("small", "install"), ("noop_list", "noop"), ("huge", "install")):
        if key in r:
            runs_of = r[key]["sides"]["launcher"] if kind == "install" else r[key]["launcher"]
            flat.append((r[key]["short"], max(x["rss"] for x in runs_of) / 1024))
    if len(flat) >= 2:
        peaks = [p for _, p in flat]
        # Flat: memory does not grow with the shape. A larger list or file may need less (the 4 GiB
        # file holds one job), never more than the first shape's peak and the allowance.
        goals.append((f"peak RSS flat (none above the first by more than {FLAT_RSS_SPREAD_MIB} MiB, all ≤ "
                      f"{PEAK_RSS_MIB} MiB)", "; ".join(n for n, _ in flat),
                      " / ".join(f"{p:.1f}" for p in peaks) + " MiB",
                      max(peaks) - peaks[0] <= FLAT_RSS_SPREAD_MIB and max(peaks) <= PEAK_RSS_MIB))

    if "frame" in r:
        runs_f = r["frame"]["runs"]
        presented = [x["presented"] for x in runs_f]
        floor = r["frame"].get("floor") or []
        bare = f"; a bare GLFW window {med([x['presented'] for x in floor]):.0f} ms" if floor else ""
        goals.append((f"first window frame ≤ {FIRST_FRAME_MS} ms after exec", "Xvfb, a fresh folder",
                      f"{med(presented):.0f} ms (largest run {max(presented):.0f} ms){bare}",
                      med(presented) <= FIRST_FRAME_MS))
        details += [
            "### First window frame (Xvfb)",
            "",
            "| from exec to | ms |",
            "|---|---|",
            f"| the process loaded (the timing library's constructor) | {span([x['loaded'] for x in runs_f], 1)} |",
            f"| GLFW started (glfwInit called) | {span([x['init'] for x in runs_f], 1)} |",
            f"| the window created (glfwCreateWindow returned) | {span([x['created'] for x in runs_f], 1)} |",
            f"| the first frame presented (glfwSwapBuffers returned) | {span(presented, 1)} |",
            "",
        ]
        floor = r["frame"].get("floor") or []
        if floor:
            details[-1:-1] = [
                "",
                "The least a window costs here (bench/window_floor.c: GLFW, a window of the same size and context "
                "settings, one cleared frame), timed the same way:",
                "",
                "| from exec to | ms |",
                "|---|---|",
                f"| GLFW started | {span([x['init'] for x in floor], 1)} |",
                f"| the window created | {span([x['created'] for x in floor], 1)} |",
                f"| the first frame presented | {span([x['presented'] for x in floor], 1)} |",
            ]

    others = []
    if "game" in r:
        f = install_figures(r["game"])
        ratio = med(f["l_tp"]) / med(f["c_tp"])
        others.append(("download throughput, launcher / curl --parallel", r["game"]["short"],
                       f"{med(f['l_tp']):.0f} / {med(f['c_tp']):.0f} MiB/s = {ratio:.2f}",
                       f"≥ {THROUGHPUT_VS_CURL}", ratio >= THROUGHPUT_VS_CURL))
    for key, shape in installs:
        f = install_figures(shape)
        if "n_wall" in f:
            others.append(("full install with syncs / without (-DLAUNCHER_TEST_SKIP_SYNCS=ON)", shape["short"],
                           f"{med(f['l_wall']):.2f} / {med(f['n_wall']):.2f} s = "
                           f"{med(f['l_wall']) / med(f['n_wall']):.2f}", "", None))
        if "n_durable" in f:
            others.append(("full install with syncs / without, its files then made durable by one `sync`",
                           shape["short"], f"{med(f['l_wall']):.2f} / {med(f['n_durable']):.2f} s = "
                           f"{med(f['l_wall']) / med(f['n_durable']):.2f}", "", None))
    for key, shape in installs:
        if shape["sides"].get("floor"):
            others.append(("one durable write of the installed bytes, dd of zeros with conv=fdatasync (through a "
                           "growing page cache, which costs more here than the disk: not a floor)", shape["short"], f"{span([x['wall'] for x in shape['sides']['floor']])} s", "",
                           None))
    if "stream" in r:
        others.append(("one curl stream of the large package to /dev/null", "",
                       f"{span([s / MIB for s in r['stream']['speeds']], 0)} MiB/s", "", None))
    if "resume" in r:
        x = r["resume"]
        others.append(("resume after SIGKILL at half: fetched / missing, launcher", "", span(x["launcher"], 4),
                       f"≤ {RESUME_FETCHED}", med(x["launcher"]) <= RESUME_FETCHED))
        others.append(("the same, aria2c -c with its control file", "", span(x["aria"], 4), "", None))
        others.append(("the same, aria2c -c by the file's length", "", span(x["aria_by_length"], 4), "", None))
    if "window" in r and r["window"]["samples"]:
        w = r["window"]["samples"]
        others.append(("window CPU while idle (Xvfb, Failed state), % of one core", "", span(w),
                       f"< {WINDOW_CPU_PERCENT} %", med(w) < WINDOW_CPU_PERCENT))

    cores = meta["cores"]
    nosync = ("Each install shape also ran the launcher built with `-DLAUNCHER_TEST_SKIP_SYNCS=ON` (its syncs "
              "off) as a third side; the goals are judged on the normal build, syncs on."
              if meta["nosync"] else
              f"The launcher without its syncs was not measured: {meta['nosync_note'] or 'not built'}.")
    head = [
        "# Benchmarks",
        "",
        f"Measured {meta['date']} at commit {commit} on a machine with {cores} cores, nginx "
        f"on 127.0.0.1, release build, headless unless said. Every figure is min, median and max over "
        f"{runs} runs (no-op checks and the first frame: {max(runs, 5)}), each side taken beside its baseline in "
        "the same run after a `sync` and 1 s of rest, the sides taking turns going first; the installs of a shape "
        "of 1,000 files or more are set aside until the shape is done and removed then, followed by a `sync` and "
        "31 s of rest (this ext4 has no journal: each file creation skips every inode freed in the last 30 s, so "
        "a side started right after the previous one's files were removed paid for that removal). Goals are judged on "
        "the medians. " + nosync,
    ]
    if not complete:
        head += ["", "**A partial run** (some steps, fewer runs or scaled shapes): not the published figures."]
    lines = head + ["", "## Goals", "", "| goal | shape | measured (medians) | met |", "|---|---|---|---|"]
    for goal, shape, measured, met in goals:
        lines.append(f"| {goal} | {shape} | {measured} | {yes(met)} |")
    lines += ["", "Earlier figures, measured again:", "", "| figure | shape | measured | goal | met |",
              "|---|---|---|---|---|"]
    for name, shape, measured, goal, met in others:
        lines.append(f"| {name} | {shape} | {measured} | {goal} | {'' if met is None else yes(met)} |")
    lines += ["", "## Shapes", "", "Median (min–max) of each side.", ""] + details
    lines += [
        "## How each figure is taken",
        "",
        "- Shapes (bench/make_game.py, published by client-publish with deflate): the generated game of the "
        "earlier runs (a tenth of the files 2 to 16 MiB, the rest 1 KiB to 2 MiB, incompressible content); "
        "many files under 2 MiB with a tail of a few MiB, its content compressible to about two thirds so "
        "inflate decodes Huffman codes as with a game's data; 30,000 files of 1 to 64 KiB in folders of "
        "300; one 4 GiB file. Each is generated, measured and deleted before the next.",
        "- Full install into an empty folder: the launcher's wall time from exec to the demo game's return "
        "(update check, list, scan, downloads, extraction, commit, game start; headless it looks at the "
        "session's outcome every 100 ms). Against it `curl -s -f --parallel --parallel-max 9 -K <config>` "
        "writing every package URL to a file (\"curl alone\"), then the folders made and `ls | xargs -P 9 -n 1 "
        "unzip -q -o -d` of the packages. Both sides' results are checked file by file (sizes). The "
        "launcher without its syncs leaves its files in the page cache (they reach the disk minutes later); "
        "right after each such run the bench times one `sync`, so \"syncs off, then `sync`\" is the same "
        "install made durable by the cheapest means, beside the launcher's ordered syncs.",
        "- CPU: user + system seconds from `wait4` for the launcher, from `getrusage(RUSAGE_CHILDREN)` around "
        "curl and around the unzips; per GiB of files installed. The launcher's figure includes its "
        "downloads, the unzip figure only extraction.",
        "- Peak RSS: `ru_maxrss` of the launcher's process, as GNU time (`%M`) reports it: started by the "
        "bench's Python process itself, the launcher's figure would start from that process's own peak.",
        "- Download MiB/s: from nginx's access log, the package bytes over the time from the first package "
        "request's start to the last one's end.",
        "- No-op check: the installed folder copied from the game with its times, the launcher run once to "
        "settle its own files, then the launcher's wall time against `curl` of the list plus `find <folder> "
        "-printf '%s %T@\\n'`. The largest list: records of the same names measured on a small tree, then as "
        "many 1 to 4 KiB files as fill 98 % of the 10 MiB cap in the object form without white space.",
        "- First frame: the launcher under Xvfb with bench/first_frame.c preloaded (LD_PRELOAD), which "
        "stamps CLOCK_MONOTONIC when it is loaded, when glfwInit is called and when glfwCreateWindow and the first glfwSwapBuffers return; measured from "
        "just before the benchmark's fork and exec, in a fresh folder, against a small tree.",
        "- Resume: the launcher (and `aria2c -c -x1 -s1 --file-allocation=none`) killed with SIGKILL once the "
        "part file passed half of a 1 GiB package, then run again: the package bytes nginx sent to the "
        "second run over the package size minus the part file's length at the kill.",
        "- Idle window CPU: a tree whose one package answers 404, the question answered \"Hayır\" by a "
        "stand-in zenity; utime + stime from /proc/<pid>/stat over 10 s.",
        "",
        "## Changes behind the figures",
        "",
    ]
    lines += changes_lines() + [""]
    if meta["notes"]:
        lines += ["## Notes", ""] + [f"- {n}" for n in meta["notes"]] + [""]
    lines += [RAW_START, json.dumps(dict(meta=meta, results=r), indent=1), "```", ""]
    return "\n".join(lines)


RAW_START = "Raw runs:\n\n```"


def readme_table(r):
    """The README's summary: one line per shape and figure, medians."""
    rows = ["| Figure | Launcher | Baseline | Ratio | Goal | Met |", "|---|---|---|---|---|---|"]
    for key, shape in r.items():
        if shape["kind"] == "install":
            f = install_figures(shape)
            name = f"Full install, {shape['short']} ({shape['installed'] / MIB:,.0f} MiB)"
            lw, base, curl = med(f["l_wall"]), med(f["base"]), med(f["curl"])
            rows.append(f"| {name} | {lw:.2f} s | curl --parallel 9 + parallel unzip: {base:.2f} s | "
                        f"{lw / base:.2f} | ≤ {INSTALL_VS_CURL_UNZIP} | {yes(lw / base <= INSTALL_VS_CURL_UNZIP)} |")
            rows.append(f"| ... beside the download alone | | curl --parallel 9: {curl:.2f} s | {lw / curl:.2f} | "
                        f"≤ {INSTALL_VS_CURL} | {yes(lw / curl <= INSTALL_VS_CURL)} |")
            lc, uc = med(f["l_cpu_gib"]), med(f["unzip_cpu_gib"])
            rows.append(f"| ... CPU per GiB installed | {lc:.2f} s | unzip: {uc:.2f} s | {lc / uc:.2f} | ≤ 1 | "
                        f"{yes(lc <= uc)} |")
            if "n_wall" in f:
                nw = med(f["n_wall"])
                rows.append(f"| ... with its syncs off | {nw:.2f} s | curl --parallel 9 + parallel unzip: {base:.2f} s | "
                            f"{nw / base:.2f} | | |")
            rss = max(f["l_rss"])
            rows.append(f"| ... peak memory | {rss:.1f} MiB | | | ≤ {PEAK_RSS_MIB} MiB | {yes(rss <= PEAK_RSS_MIB)} |")
        elif shape["kind"] == "noop":
            lw = med([x["wall"] for x in shape["launcher"]]) * 1000
            bw = med(shape["base"]) * 1000
            rss = max(x["rss"] for x in shape["launcher"]) / 1024
            rows.append(f"| No-op check, {shape['short']} ({shape['list_bytes'] / 1e6:.1f} MB list) | {lw:.0f} ms | "
                        f"curl of the list + find -printf: {bw:.0f} ms | {lw / bw:.2f} | ≤ {NOOP_VS_CURL_FIND} | "
                        f"{yes(lw / bw <= NOOP_VS_CURL_FIND)} |")
            rows.append(f"| ... peak memory | {rss:.1f} MiB | | | ≤ {PEAK_RSS_MIB} MiB | {yes(rss <= PEAK_RSS_MIB)} |")
    if "frame" in r:
        p = med([x["presented"] for x in r["frame"]["runs"]])
        floor = r["frame"].get("floor") or []
        base = f"a bare GLFW window: {med([x['presented'] for x in floor]):.0f} ms" if floor else ""
        rows.append(f"| First window frame from exec (Xvfb) | {p:.0f} ms | {base} | | ≤ {FIRST_FRAME_MS} ms | "
                    f"{yes(p <= FIRST_FRAME_MS)} |")
    if "resume" in r:
        x = r["resume"]
        rows.append(f"| Resume after SIGKILL at half of 1 GiB: bytes fetched / missing | {med(x['launcher']):.4f} | "
                    f"aria2c -c: {med(x['aria_by_length']):.4f} ({med(x['aria']):.1f} with its control file) | | "
                    f"≤ {RESUME_FETCHED} | {yes(med(x['launcher']) <= RESUME_FETCHED)} |")
    if "window" in r and r["window"]["samples"]:
        w = med(r["window"]["samples"])
        rows.append(f"| Idle window CPU under Xvfb | {w:.2f} % of a core | | | < {WINDOW_CPU_PERCENT} % | "
                    f"{yes(w < WINDOW_CPU_PERCENT)} |")
    return "\n".join(rows)


def main():
    # Writes a results file again from the raw runs it holds (after a change to the tables), or
    # prints the README's summary of it.
    parser = argparse.ArgumentParser(description="python3 bench/bench_report.py [--readme] bench/results.md")
    parser.add_argument("--readme", action="store_true", help="print the README's table instead")
    parser.add_argument("results")
    args = parser.parse_args()
    text = open(args.results, encoding="utf-8").read()
    raw = json.loads(text[text.index(RAW_START) + len(RAW_START):].rsplit("```", 1)[0])
    if "meta" not in raw:
        raise SystemExit(f"{args.results} has no run facts beside its raw runs; run ./run bench again")
    if args.readme:
        print(readme_table(raw["results"]))
        return
    with open(args.results, "w", encoding="utf-8") as f:
        f.write(render(raw["results"], raw["meta"]))


if __name__ == "__main__":
    main()
