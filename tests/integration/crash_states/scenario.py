"""The whole program as a user meets it: a published game served on 127.0.0.1, and the launcher
started in a game folder (optionally under strace), with every launcher it restarted into waited
for."""

import base64
import json
import os
import random
import shutil
import signal
import subprocess
import time

from strace_log import STRING_LIMIT, TRACED_CALLS

RUN_LIMIT = 120  # seconds for one start, restarts included
# The test signing key of tests/support/signing.h (RFC 8032's first test vector): the signed e2e
# launcher trusts its public half.
TEST_SIGNING_PRIVATE_KEY = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
ED25519_PKCS8_PREFIX = "302e020100300506032b657004220420"
# What the demo game library prints once the launcher has started it.
GAME_STARTED = "zarn: lock=free"


def write_signing_key(path):
    der = bytes.fromhex(ED25519_PKCS8_PREFIX + TEST_SIGNING_PRIVATE_KEY)
    with open(path, "w") as f:
        f.write("-----BEGIN PRIVATE KEY-----\n" + base64.b64encode(der).decode() + "\n-----END PRIVATE KEY-----\n")


def make_game(folder, game_library, changed=False):
    """The published game: the demo game library, a tile file, two files large enough for the
    large-package pool and small ones in subfolders. `changed` alters one file (the one-file update)."""
    rng = random.Random(20261221)
    files = {"zarn.dylib": open(game_library, "rb").read()}
    tiles = "".join(f"tile {i:05} grass water stone\n" for i in range(4000))
    files["tiledata.mul"] = (tiles + ("changed tiles\n" if changed else "")).encode()
    files["art.uop"] = rng.randbytes(2_300_000)
    files["Data/sound.uop"] = rng.randbytes(2_100_000)
    for i in range(6):
        folder_name = ["", "Data/maps/", "Data/part1/"][i % 3]
        files[f"{folder_name}piece{i}.bin"] = rng.randbytes(3_000 + rng.randrange(90_000))
    for n, (name, content) in enumerate(sorted(files.items())):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        os.utime(path, (1_700_000_000 + n, 1_700_000_000 + n))


def publish(publisher, game, tree, base_url, launcher, key):
    subprocess.run([publisher, "publish", "--game", game, "--out", tree, "--base-url", base_url,
                    "--launcher", launcher, "--signing-key", key, "--jobs", "2"],
                   check=True, stdout=subprocess.DEVNULL)


def listed_files(tree):
    """name -> (size, last_modified) from the served file list."""
    with open(os.path.join(tree, "api", "client", "v3", "filelist"), encoding="utf-8") as f:
        document = json.load(f)
    out = {}
    for item in document["zip_files"]:
        original = item["original_file"]
        out[original["name"]] = (int(original["size"]), int(original["last_modified"]))
    return out


def make_sandbox(folder):
    """A game folder, the folder the launcher is started from, its temporary folder and a fake
    dialog program that answers every question with yes."""
    for part in ("elsewhere", "tmp", "bin"):
        os.makedirs(os.path.join(folder, part), exist_ok=True)
    zenity = os.path.join(folder, "bin", "zenity")
    with open(zenity, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/dialogs\"\nexit 0\n")
    os.chmod(zenity, 0o755)
    return os.path.join(folder, "game")


def launchers_running_in(game):
    """Processes whose program lies in the game folder: the launcher and any it restarted into."""
    prefix = os.path.realpath(game) + os.sep
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{name}/exe")
        except OSError:
            continue
        if exe.startswith(prefix):
            out.append(int(name))
    return out


def run_launcher(sandbox, output_name, traced_to=None):
    """Starts the game folder's launcher as a user would (from another folder, no window: the fake
    display cannot be opened) and waits for it and its restarts. Returns (exit status or None when
    it had to be stopped, output)."""
    game = os.path.join(sandbox, "game")
    env = {
        "PATH": os.path.join(sandbox, "bin") + ":/usr/bin:/bin",
        "DISPLAY": ":crash-states",
        "HOME": os.path.join(sandbox, "tmp"),
        "TMPDIR": os.path.join(sandbox, "tmp"),
    }
    if "ASAN_OPTIONS" in os.environ:
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
    command = [os.path.join(game, "client")]
    if traced_to is not None:
        # strace holds the launcher, so LeakSanitizer cannot attach to it at the end.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        command = ["strace", "-f", "-qq", "-y", "-x", "-ttt", "-s", str(STRING_LIMIT), "-e", "trace=" + TRACED_CALLS,
                   "-o", traced_to] + command
    output_path = os.path.join(sandbox, output_name)
    with open(output_path, "wb") as out:
        child = subprocess.Popen(command, cwd=os.path.join(sandbox, "elsewhere"), env=env, stdout=out,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        status = None
        try:
            status = child.wait(RUN_LIMIT)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
        deadline = time.monotonic() + (RUN_LIMIT if status is not None else 0)
        while launchers_running_in(game) and time.monotonic() < deadline:
            time.sleep(0.02)
        for pid in launchers_running_in(game):
            status = None
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
    with open(output_path, "rb") as f:
        return status, f.read().decode("utf-8", "replace")


def copy_folder(source, destination):
    shutil.copytree(source, destination, symlinks=True)
