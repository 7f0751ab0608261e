#!/usr/bin/env python3
"""Small helpers for scripts/demo.sh.

  tenants  --slug <slug> --base-url <url> --out <file> [--source <tenants.json>]
           [--display-name <name>] [--server-address <a.b.c.d>] [--server-port <n>] [--flag]
           With --source: that table with the slug's row pointed at the URL. Without it: a table for
           a tenant with one server, its row first and eleven inert rows after it (the build wants
           exactly twelve; the launcher only ever reads the default tenant's base_url).
  branding --out <folder>                      branding.json and a generated logo.png
  served   --base-url <url> --game <folder>    every listed package, fetched over HTTP, unpacks to the game file
  installed --published <folder> --installed <folder>   the player's folder holds the published game
"""

import argparse
import json
import os
import struct
import sys
import urllib.parse
import urllib.request
import zipfile
import zlib
from io import BytesIO

# What the launcher itself keeps in its folder besides the game.
LAUNCHER_OWN = {"client", ".client.lock", "error.log", "client.ico"}
LAUNCHER_OWN_FOLDERS = ("_update/", "Logs/", "Data/Launcher/")


TENANT_ROWS = 12


def inert_row(n):
    # Never selected (the default slug names the real row), so nothing in it is ever used.
    return {"slug": f"unused-{n}", "display_name": f"Unused {n}", "base_url": f"https://unused-{n}.invalid",
            "server_address": "0.0.0.0", "server_port": 0, "flag": False}


def tenants(args):
    if args.source:
        rows = json.load(open(args.source, encoding="utf-8"))
        matched = [row for row in rows if row["slug"] == args.slug]
        if not matched:
            sys.exit(f"demo_tools: no tenant row with slug {args.slug}")
        matched[0]["base_url"] = args.base_url
    else:
        own = {"slug": args.slug, "display_name": args.display_name or args.slug, "base_url": args.base_url,
               "server_address": args.server_address, "server_port": args.server_port, "flag": args.flag}
        rows = [own] + [inert_row(n) for n in range(1, TENANT_ROWS)]
    text = "[\n" + ",\n".join("  " + json.dumps(row, ensure_ascii=False) for row in rows) + "\n]\n"
    old = open(args.out, encoding="utf-8").read() if os.path.exists(args.out) else None
    if old != text:  # an unchanged file keeps the build from reconfiguring
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(text)


def png(width, height, pixel):
    raw = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(width)) for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def branding(args):
    os.makedirs(args.out, exist_ok=True)

    def pixel(x, y):  # a round badge in the accent colour on a transparent ground
        inside = (x - 47.5) ** 2 + (y - 47.5) ** 2 <= 46 ** 2
        ring = inside and (x - 47.5) ** 2 + (y - 47.5) ** 2 >= 38 ** 2
        if not inside:
            return (0, 0, 0, 0)
        return (0xE3, 0xE3, 0xE3, 255) if ring else (0x5A, 0x6A, 0x78, 255)

    with open(os.path.join(args.out, "logo.png"), "wb") as f:
        f.write(png(96, 96, pixel))
    doc = {"name": "Tessaly (demo)", "title": "Tessaly Demo Sunucusu", "logo": "logo.png",
           "colors": {"primary": "#E3E3E3", "secondary": "#8090A2", "accent": "#5A6A78"}}
    with open(os.path.join(args.out, "branding.json"), "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=2)


def fetch(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read()


def served(args):
    listing = json.loads(fetch(f"{args.base_url}/api/client/v3/filelist?_t=1"))
    entries = listing["zip_files"]
    bad = 0
    for entry in entries:
        name = entry["original_file"]["name"]
        version = entry["zip_file"]["version"]
        url = entry["zip_file"]["url"] + "?v=" + urllib.parse.quote(version, safe="-._~")
        package = fetch(url)
        if len(package) != entry["zip_file"]["size"]:
            print(f"  {name}: package is {len(package)} bytes, listed {entry['zip_file']['size']}")
            bad += 1
            continue
        with zipfile.ZipFile(BytesIO(package)) as z:
            info = z.getinfo(name)
            data = z.read(info)  # checks the CRC
        expected = open(os.path.join(args.game, name), "rb").read()
        if data != expected or info.CRC != int(entry["original_file"]["crc32"], 16):
            print(f"  {name}: package does not unpack to the published file")
            bad += 1
    print(f"  {len(entries) - bad}/{len(entries)} packages served and unpacked to their files")
    return 1 if bad else 0


def walk(root):
    found = {}
    for folder, _, files in os.walk(root):
        for f in files:
            path = os.path.join(folder, f)
            found[os.path.relpath(path, root).replace(os.sep, "/")] = path
    return found


def installed(args):
    published = walk(args.published)
    present = walk(args.installed)
    missing = [n for n in published if n not in present]
    differ = [n for n in published if n in present and open(published[n], "rb").read() != open(present[n], "rb").read()]
    extra = [n for n in present if n not in published and n not in LAUNCHER_OWN and not n.startswith(LAUNCHER_OWN_FOLDERS)]
    same = len(published) - len(missing) - len(differ)
    print(f"  {same}/{len(published)} published files installed byte for byte")
    for label, names in (("missing", missing), ("different", differ), ("unexpected", extra)):
        for n in names[:10]:
            print(f"    {label}: {n}")
        if len(names) > 10:
            print(f"    ... {len(names) - 10} more {label}")
    return 1 if missing or differ else 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("tenants")
    p.add_argument("--source")
    p.add_argument("--slug", required=True)
    p.add_argument("--base-url", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--display-name")
    p.add_argument("--server-address", default="0.0.0.0")
    p.add_argument("--server-port", type=int, default=0)
    p.add_argument("--flag", action="store_true")
    p = sub.add_parser("branding")
    p.add_argument("--out", required=True)
    p = sub.add_parser("served")
    p.add_argument("--base-url", required=True)
    p.add_argument("--game", required=True)
    p = sub.add_parser("installed")
    p.add_argument("--published", required=True)
    p.add_argument("--installed", required=True)
    args = parser.parse_args()
    sys.exit({"tenants": tenants, "branding": branding, "served": served, "installed": installed}[args.command](args) or 0)


if __name__ == "__main__":
    main()
