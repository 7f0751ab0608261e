#!/usr/bin/env python3
"""The power-cut model on a small hand-written record: what survives, what is lost, and that the
replay notices a folder it does not explain."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing is written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fs_model import Tree, compare_with_folder  # noqa: E402
from replay import Replay  # noqa: E402
from strace_log import read_calls  # noqa: E402

RECORD = """\
100 1.000000 openat(AT_FDCWD<{g}>, "{g}/part", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) = 3<{g}/part>
100 1.100000 write(3<{g}/part>, "hello", 5) = 5
100 1.200000 fdatasync(3<{g}/part>) = 0
100 1.300000 write(3<{g}/part>, "\\x77\\x6f\\x72\\x6c\\x64", 5) = 5
100 1.400000 close(3<{g}/part>) = 0
100 1.500000 utimensat(AT_FDCWD<{g}>, "{g}/part", [UTIME_OMIT, {{tv_sec=1700000000, tv_nsec=0}} /* x, y */], 0) = 0
101 1.550000 mkdir("{g}/Data", 0777 <unfinished ...>
100 1.600000 rename("{g}/part", "{g}/game.dat") = 0
101 1.650000 <... mkdir resumed>) = 0
100 1.700000 link("{g}/game.dat", "{g}/Data/backup") = 0
100 1.800000 openat(AT_FDCWD<{g}>, "{g}/old", O_WRONLY|O_APPEND|O_CLOEXEC) = 4<{g}/old>
100 1.900000 write(4<{g}/old>, "!", 1) = 1
100 2.000000 unlink("{g}/gone") = 0
100 2.100000 unlink("{g}/missing") = -1 ENOENT (No such file or directory)
"""

# A started write-back is no sync; one syncfs syncs every file of the file system.
GROUP_RECORD = """\
100 1.000000 openat(AT_FDCWD<{g}>, "{g}/a", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) = 3<{g}/a>
100 1.100000 write(3<{g}/a>, "aaaa", 4) = 4
100 1.200000 sync_file_range(3<{g}/a>, 0, 0, SYNC_FILE_RANGE_WRITE) = 0
100 1.300000 close(3<{g}/a>) = 0
101 1.400000 openat(AT_FDCWD<{g}>, "{g}/b", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) = 4<{g}/b>
101 1.500000 write(4<{g}/b>, "bb", 2) = 2
101 1.600000 syncfs(5<{g}>) = 0
101 1.700000 write(4<{g}/b>, "cc", 2) = 2
"""


class PowerCutModel(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        base = os.path.realpath(self.scratch.name)
        self.before, self.game = os.path.join(base, "before"), os.path.join(base, "game")
        os.makedirs(self.before)
        for name, content in (("old", b"durable"), ("gone", b"x")):
            with open(os.path.join(self.before, name), "wb") as f:
                f.write(content)
        record = os.path.join(base, "record.txt")
        with open(record, "w") as f:
            f.write(RECORD.format(g=self.game))
        self.tree = Tree.load(self.game, self.before)
        replay = Replay(self.tree)
        self.kinds = [k for k in (replay.step(c) for c in read_calls(record)) if k is not None]

    def tearDown(self):
        self.scratch.cleanup()

    def test_changes_are_told_apart_and_failed_calls_change_nothing(self):
        self.assertEqual(self.kinds, ["meta", "write", "sync", "write", "meta", "meta", "meta", "meta", "write", "meta"])
        self.assertEqual(sorted(self.tree.entries), ["", "Data", "Data/backup", "game.dat", "old"])

    def test_data_survives_up_to_its_last_sync_and_names_and_times_persist(self):
        node = self.tree.entries["game.dat"]
        self.assertIs(self.tree.entries["Data/backup"], node)
        self.assertEqual(node.content("kept"), b"helloworld")
        self.assertEqual(node.content("zeroed"), b"hello" + bytes(5))
        self.assertEqual(node.content("truncated"), b"hello")
        self.assertTrue(node.stamped)
        self.assertEqual(node.mtime, 1_700_000_000)
        old = self.tree.entries["old"]
        self.assertEqual(old.content("zeroed"), b"durable\0")
        self.assertEqual(old.content("truncated"), b"durable")
        self.assertEqual(self.tree.unsynced(), ["Data/backup", "game.dat", "old"])

    def test_states_differ_by_variant_and_are_written_with_their_links(self):
        self.assertNotEqual(self.tree.signature("zeroed"), self.tree.signature("truncated"))
        folder = os.path.join(self.scratch.name, "state")
        self.tree.materialize(folder, "zeroed")
        with open(os.path.join(folder, "game.dat"), "rb") as f:
            self.assertEqual(f.read(), b"hello" + bytes(5))
        self.assertTrue(os.path.samefile(os.path.join(folder, "game.dat"), os.path.join(folder, "Data", "backup")))
        self.assertEqual(os.stat(os.path.join(folder, "game.dat")).st_mtime, 1_700_000_000)

    def test_syncfs_syncs_every_file_and_a_started_write_back_syncs_none(self):
        game = os.path.join(self.scratch.name, "group")
        record = os.path.join(self.scratch.name, "group.txt")
        with open(record, "w") as f:
            f.write(GROUP_RECORD.format(g=game))
        tree = Tree.load(game, self.before)
        replay = Replay(tree)
        calls = list(read_calls(record))
        kinds = []
        for call in calls[:3]:
            kinds.append(replay.step(call))
        self.assertEqual(kinds, ["meta", "write", None])
        self.assertEqual(tree.entries["a"].content("truncated"), b"")
        kinds = [replay.step(c) for c in calls[3:]]
        self.assertEqual(kinds, [None, "meta", "write", "sync", "write"])
        self.assertEqual(tree.entries["a"].content("truncated"), b"aaaa")
        self.assertEqual(tree.entries["b"].content("zeroed"), b"bb\0\0")
        self.assertEqual(tree.entries["old"].content("truncated"), b"durable")
        self.assertEqual(tree.unsynced(), ["b"])

    def test_a_folder_the_replay_does_not_explain_is_reported(self):
        folder = os.path.join(self.scratch.name, "left")
        self.tree.materialize(folder, "kept")
        self.assertEqual(compare_with_folder(self.tree, folder), [])
        with open(os.path.join(folder, "old"), "ab") as f:
            f.write(b"?")
        os.mkdir(os.path.join(folder, "stray"))
        self.assertEqual(len(compare_with_folder(self.tree, folder)), 2)


if __name__ == "__main__":
    unittest.main()
