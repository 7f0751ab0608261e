"""A model of the game folder under a power cut.

Names (creations, renames, links, removals), sizes, modes and times persist in the order they were
made, while a file's data survives only up to its last fsync/fdatasync (or sync/syncfs). Data
written after that is lost: `zeroed` keeps the file's size with the unsynced bytes read as zeros,
`truncated` cuts the file to the length it had when it was last synced (and zeroes what was
overwritten since). `kept` is everything written, as a killed process leaves it. A folder sync
changes nothing here: the model already keeps every name change, in order."""

import os

VARIANTS = ("zeroed", "truncated")


class Node:
    """A file, folder or link; several names may share one (hard links)."""

    _next_id = 0

    def __init__(self, kind, mode, mtime, data=b"", target=None):
        Node._next_id += 1
        self.id = Node._next_id
        self.kind = kind  # "file", "dir" or "link"
        self.mode = mode
        self.mtime = mtime  # seconds, as a float; exact when `stamped`
        self.stamped = False  # the time was set by a call (utimensat) after the last write
        self.data = bytearray(data)
        self.target = target
        self.version = 0  # counts data changes
        self.synced_len = len(data)
        self.synced_version = 0
        self.dirty = []  # merged [start, end) ranges written since the last sync

    def _mark(self, start, end):
        if start >= end:
            return
        if self.dirty and self.dirty[-1][0] <= start <= self.dirty[-1][1]:
            self.dirty[-1][1] = max(self.dirty[-1][1], end)
            return
        ranges = sorted(self.dirty + [[start, end]])
        merged = [ranges[0]]
        for s, e in ranges[1:]:
            if s <= merged[-1][1]:
                merged[-1][1] = max(merged[-1][1], e)
            else:
                merged.append([s, e])
        self.dirty = merged

    def write(self, offset, data, time):
        end = offset + len(data)
        if end > len(self.data):
            self.data.extend(bytes(end - len(self.data)))
        self.data[offset:end] = data
        self._mark(offset, end)
        self.version += 1
        self.mtime, self.stamped = time, False

    def resize(self, size, time):
        old = len(self.data)
        if size < old:
            del self.data[size:]
            self.synced_len = min(self.synced_len, size)
            self.dirty = [[s, min(e, size)] for s, e in self.dirty if s < size]
        else:
            self.data.extend(bytes(size - old))
            self._mark(old, size)
        self.version += 1
        self.mtime, self.stamped = time, False

    def sync(self):
        self.synced_len = len(self.data)
        self.synced_version = self.version
        self.dirty = []

    def content(self, variant):
        if variant == "kept" or not self.dirty and (variant != "truncated" or self.synced_len == len(self.data)):
            return bytes(self.data)
        size = self.synced_len if variant == "truncated" else len(self.data)
        out = bytearray(self.data[:size])
        for s, e in self.dirty:
            if s < size:
                out[s:min(e, size)] = bytes(min(e, size) - s)
        return bytes(out)

    def key(self, variant):
        """What decides this node's content in the variant (for finding identical states)."""
        if variant == "kept":
            return (self.version,)
        size = self.synced_len if variant == "truncated" else len(self.data)
        return (self.synced_version, size, tuple((s, min(e, size)) for s, e in self.dirty if s < size))


class Tree:
    """The game folder: relative path -> Node ("" is the folder itself)."""

    def __init__(self, root):
        self.root = root
        self.entries = {}

    @staticmethod
    def load(root, folder):
        """The folder as it was before the record: all of it durable."""
        tree = Tree(root)
        by_inode = {}
        st = os.lstat(folder)
        tree.entries[""] = Node("dir", st.st_mode & 0o7777, st.st_mtime)
        for dirpath, dirnames, filenames in os.walk(folder):
            for name in sorted(dirnames) + sorted(filenames):
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, folder)
                st = os.lstat(full)
                if (st.st_dev, st.st_ino) in by_inode:
                    tree.entries[rel] = by_inode[(st.st_dev, st.st_ino)]
                    continue
                if os.path.islink(full):
                    node = Node("link", 0o777, st.st_mtime, target=os.readlink(full))
                elif os.path.isdir(full):
                    node = Node("dir", st.st_mode & 0o7777, st.st_mtime)
                else:
                    with open(full, "rb") as f:
                        node = Node("file", st.st_mode & 0o7777, st.st_mtime, f.read())
                node.stamped = True
                by_inode[(st.st_dev, st.st_ino)] = node
                tree.entries[rel] = node
        return tree

    def relative(self, path):
        if path is None or path.endswith(" (deleted)"):
            return None
        path = os.path.normpath(path)
        if path == self.root:
            return ""
        if path.startswith(self.root + os.sep):
            return path[len(self.root) + 1:]
        return None

    def below(self, rel):
        prefix = rel + os.sep
        return [p for p in self.entries if p.startswith(prefix)]

    def remove(self, rel):
        self.entries.pop(rel, None)
        for p in self.below(rel):
            del self.entries[p]

    def move(self, source, destination):
        moved = {destination: self.entries[source]}
        for p in self.below(source):
            moved[destination + p[len(source):]] = self.entries[p]
        self.remove(source)
        self.remove(destination)
        self.entries.update(moved)

    def exchange(self, a, b):
        taken_a = {p: self.entries[p] for p in [a] + self.below(a)}
        taken_b = {p: self.entries[p] for p in [b] + self.below(b)}
        self.remove(a)
        self.remove(b)
        self.entries.update({b + p[len(a):]: n for p, n in taken_a.items()})
        self.entries.update({a + p[len(b):]: n for p, n in taken_b.items()})

    def signature(self, variant):
        out = []
        for path in sorted(self.entries):
            n = self.entries[path]
            out.append((path, n.kind, n.mode, n.id, n.mtime if n.stamped else None, n.target,
                        n.key(variant) if n.kind == "file" else None))
        return tuple(out)

    def signatures(self):
        return {variant: self.signature(variant) for variant in VARIANTS}

    def unsynced(self):
        """Names of files holding data that a power cut would lose."""
        return sorted(p for p, n in self.entries.items() if n.kind == "file" and (n.dirty or n.synced_len < len(n.data)))

    def materialize(self, folder, variant):
        """Writes the tree into the (new) folder as the variant leaves it."""
        os.makedirs(folder)
        written = {}
        folders = []
        for path in sorted(self.entries, key=lambda p: (p.count(os.sep), p)):
            n = self.entries[path]
            full = os.path.join(folder, path) if path else folder
            if n.kind == "dir":
                if path:
                    os.mkdir(full)
                folders.append((full, n))
            elif n.kind == "link":
                os.symlink(n.target, full)
            elif n.id in written:
                os.link(written[n.id], full)
            else:
                with open(full, "wb") as f:
                    f.write(n.content(variant))
                os.chmod(full, n.mode)
                os.utime(full, (n.mtime, n.mtime))
                written[n.id] = full
        for full, n in reversed(folders):
            os.chmod(full, n.mode | 0o700)


def compare_with_folder(tree, folder):
    """Differences between the replayed tree (all data kept) and the folder the recorded run left."""
    problems = []
    found = Tree.load(tree.root, folder)
    for path in sorted(set(tree.entries) | set(found.entries)):
        mine, real = tree.entries.get(path), found.entries.get(path)
        if mine is None or real is None:
            problems.append(f"{path or '.'}: {'missing from the replay' if mine is None else 'not in the folder'}")
        elif mine.kind != real.kind:
            problems.append(f"{path}: {mine.kind} in the replay, {real.kind} in the folder")
        elif mine.kind == "file" and mine.data != real.data:
            problems.append(f"{path}: {len(mine.data)} bytes in the replay, {len(real.data)} in the folder, or other bytes")
        elif path and mine.mode != real.mode:
            problems.append(f"{path}: mode {mine.mode:o} in the replay, {real.mode:o} in the folder")
        elif mine.kind == "file" and mine.stamped and abs(mine.mtime - real.mtime) > 1e-6:
            problems.append(f"{path}: time {mine.mtime} in the replay, {real.mtime} in the folder")
        elif mine.kind == "link" and mine.target != real.target:
            problems.append(f"{path}: link to {mine.target} in the replay, {real.target} in the folder")
    return problems
