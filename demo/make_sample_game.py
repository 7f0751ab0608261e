#!/usr/bin/env python3
"""Writes a sample game folder for the demo and the benchmarks.

The same seed always gives the same folder, byte for byte and with the same modification times:
a few hundred files in nested folders, mostly small, some medium and several above 2 MiB, some
compressible and some not, a few names with spaces and Turkish letters, and the critical file
"tiledata.mul" at the top. The demo game library (zarn.dylib) is copied in by the caller.
"""

import argparse
import os
import random
import sys

FOLDERS = [
    "", "Data", "Data/Maps", "Data/Maps/Dungeons", "Data/Art", "Data/Art/Gumps", "Data/Art/Items",
    "Sound", "Sound/Music", "Sound/Effects", "Fonts", "Localization/tr", "Localization/en", "Müzik ve Ses",
]
WORDS = ["kılıç", "kalkan", "ejderha", "orman", "zindan", "harita", "büyü", "şövalye", "ağaç", "taş",
         "sword", "shield", "forest", "river", "castle", "rune", "scroll", "gold", "iron", "cloth"]
EXTENSIONS = [".mul", ".idx", ".uop", ".dat", ".txt", ".cfg", ".wav", ".mp3", ".def"]
BASE_TIME = 1_700_000_000  # fixed, so republishing an unchanged folder changes nothing


def content(rng, size):
    kind = rng.random()
    if kind < 0.4:  # already compressed data (music, art archives)
        return rng.randbytes(size)
    if kind < 0.8:  # text and tables: compress well
        words = []
        total = 0
        while total < size:
            w = rng.choice(WORDS)
            words.append(w)
            total += len(w.encode()) + 1
        return (" ".join(words).encode() + b"\n")[:size]
    # Records: a repeating structure with some noise.
    record = rng.randbytes(32)
    out = bytearray()
    while len(out) < size:
        out += record[:28] + rng.randbytes(4)
    return bytes(out[:size])


def pick_size(rng, index, large_count):
    if index < large_count:
        return rng.randint(2 * 1024 * 1024 + 1, 6 * 1024 * 1024)
    r = rng.random()
    if r < 0.05:
        return 0
    if r < 0.75:
        return rng.randint(16, 16 * 1024)
    if r < 0.95:
        return rng.randint(16 * 1024, 256 * 1024)
    return rng.randint(256 * 1024, 1536 * 1024)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="folder to create (must be empty or absent)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--files", type=int, default=300, help="number of files besides tiledata.mul")
    parser.add_argument("--large", type=int, default=5, help="how many of them are above 2 MiB")
    args = parser.parse_args()

    if os.path.exists(args.out) and os.listdir(args.out):
        sys.exit(f"make_sample_game: {args.out} is not empty")
    rng = random.Random(args.seed)
    names = set()
    files = [("tiledata.mul", rng.randbytes(512 * 1024))]
    names.add("tiledata.mul")
    for index in range(args.files):
        while True:
            folder = rng.choice(FOLDERS)
            stem = rng.choice(WORDS)
            if rng.random() < 0.1:
                stem += " " + rng.choice(WORDS)
            name = f"{stem}{index}{rng.choice(EXTENSIONS)}"
            path = f"{folder}/{name}" if folder else name
            if path.lower() not in names:
                break
        names.add(path.lower())
        files.append((path, content(rng, pick_size(rng, index, args.large))))

    total = 0
    for number, (path, data) in enumerate(files):
        full = os.path.join(args.out, path)
        os.makedirs(os.path.dirname(full) or args.out, exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        stamp = BASE_TIME + number * 3600
        os.utime(full, (stamp, stamp))
        total += len(data)
    print(f"sample game: {len(files)} files, {total / (1024 * 1024):.1f} MiB in {args.out}")


if __name__ == "__main__":
    main()
