#!/usr/bin/env python3
"""Writes a generated game folder for the benchmarks.

  make_game.py --out DIR --files N --total-mib M    N files (plus tiledata.mul) of about M MiB in all
  make_game.py --out DIR --single-mib M             tiledata.mul and one file of exactly M MiB
  make_game.py --out DIR --tiny N                   N small files (plus tiledata.mul) in nested folders
  make_game.py --out DIR --mixed N --total-mib M    N files of about M MiB: 85 % of them 8 KiB to
                                                    1.9 MiB, the rest 2 to 3 MiB
  make_game.py --out DIR --small N                  N files of 1 to 64 KiB (--max-kib), 300 to a folder,
                                                    numbered from --first
  --compressible                                    content deflate shrinks to about two thirds

Only sizes matter to the benchmarks, so the content is made of 64 KiB blocks drawn from a small pool
of random blocks: quick to write, and since the repeats are further apart than deflate's window, the
packages are about as large as the files. With --compressible every byte takes one of 32 values, so
inflate decodes real Huffman codes as it does for a game's data (packages about 0.66 of the files). The same seed gives the same folder with the same times.
The demo game library (zarn.dylib) is copied in by the caller.
"""

import argparse
import os
import random
import sys

BLOCK = 64 * 1024
BASE_TIME = 1_700_000_000


class Content:
    def __init__(self, rng, pool_blocks=64, compressible=False):
        self.rng = rng
        self.pool = [rng.randbytes(BLOCK) for _ in range(pool_blocks)]
        if compressible:
            table = bytes((i % 32) * 8 for i in range(256))
            self.pool = [block.translate(table) for block in self.pool]

    def write(self, path, size):
        with open(path, "wb") as f:
            left = size
            while left > 0:
                block = self.rng.choice(self.pool)
                start = self.rng.randrange(0, 1024) if left > BLOCK else 0
                piece = block[start:] + block[:start]
                f.write(piece[:left] if left < BLOCK else piece)
                left -= min(left, BLOCK)


def game_sizes(rng, files, total):
    # Mostly small files below the 2 MiB split of the pools, a tenth large ones, scaled to the total.
    sizes = []
    for i in range(files):
        if i % 10 == 0:
            sizes.append(rng.randint(2 * 1024 * 1024, 16 * 1024 * 1024))
        else:
            sizes.append(int(2 ** rng.uniform(10, 21)))  # 1 KiB to 2 MiB, log-uniform
    small = sum(s for s in sizes if s < 2 * 1024 * 1024)
    large = sum(s for s in sizes if s >= 2 * 1024 * 1024)
    scale = (total - small) / large
    return [max(2 * 1024 * 1024, int(s * scale)) if s >= 2 * 1024 * 1024 else s for s in sizes]


def mixed_sizes(rng, files, total):
    # 85 % small files (8 KiB to 1.9 MiB, log-uniform), the rest a few MiB, the tail scaled to the total.
    small_count = files * 85 // 100
    small = [int(2 ** rng.uniform(13, 20.93)) for _ in range(small_count)]
    tail = [int(2 ** rng.uniform(21, 21.6)) for _ in range(files - small_count)]
    scale = (total - sum(small)) / max(1, sum(tail))
    sizes = small + [max(2 * 1024 * 1024, int(s * scale)) for s in tail]
    rng.shuffle(sizes)
    return sizes


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--files", type=int)
    parser.add_argument("--total-mib", type=int)
    parser.add_argument("--single-mib", type=int)
    parser.add_argument("--tiny", type=int)
    parser.add_argument("--mixed", type=int)
    parser.add_argument("--small", type=int)
    parser.add_argument("--max-kib", type=int, default=64)
    parser.add_argument("--first", type=int, default=0)
    parser.add_argument("--compressible", action="store_true")
    args = parser.parse_args()

    if os.path.exists(args.out) and os.listdir(args.out):
        sys.exit(f"make_game: {args.out} is not empty")
    rng = random.Random(args.seed)
    content = Content(rng, compressible=args.compressible)
    plan = [("tiledata.mul", 512 * 1024)]
    if args.single_mib:
        plan.append(("Data/big.uop", args.single_mib * 1024 * 1024))
    elif args.tiny:
        plan += [(f"Data/d{i % 100:02d}/s{i // 100:03d}/f{i}.dat", rng.randint(1, 512)) for i in range(args.tiny)]
    elif args.small:
        numbers = range(args.first, args.first + args.small)
        plan += [(f"Data/d{i // 300:03d}/f{i}.dat", rng.randint(1024, args.max_kib * 1024)) for i in numbers]
    elif args.mixed and args.total_mib:
        sizes = mixed_sizes(rng, args.mixed, args.total_mib * 1024 * 1024)
        plan += [(f"Data/m{i % 40:02d}/file{i}.mul", size) for i, size in enumerate(sizes)]
    elif args.files and args.total_mib:
        sizes = game_sizes(rng, args.files, args.total_mib * 1024 * 1024)
        plan += [(f"Data/g{i % 40:02d}/file{i}.mul", size) for i, size in enumerate(sizes)]
    else:
        sys.exit("make_game: give --files or --mixed with --total-mib, --single-mib, --tiny or --small")

    total = 0
    for number, (name, size) in enumerate(plan):
        full = os.path.join(args.out, name)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        content.write(full, size)
        stamp = BASE_TIME + number
        os.utime(full, (stamp, stamp))
        total += size
    print(f"generated game: {len(plan)} files, {total / (1024 * 1024):.1f} MiB in {args.out}")


if __name__ == "__main__":
    main()
