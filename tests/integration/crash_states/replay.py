"""Replaying a strace record on the model of the game folder (fs_model.py): each call that
changed the folder is applied in the order the calls finished, and named as a data write, a sync
or a change of names, sizes, modes or times."""

import os
import re

from fs_model import Node
from strace_log import TraceError, fd_number, fd_path, unquote

UMASK = 0o022  # the checker sets it for every launcher it starts
TIME = re.compile(r"UTIME_NOW|UTIME_OMIT|\{tv_sec=(-?\d+), tv_u?nsec=(\d+)\}")


class Replay:
    """Applies the record's calls to the tree; step() tells what a call changed."""

    def __init__(self, tree):
        self.tree = tree
        self.cwd = {}  # tid -> working folder, as strace shows it
        self.last_cwd = None
        self.positions = {}  # (descriptor, node id) -> [offset, appends]

    # --- resolving names -------------------------------------------------------------------
    def _note_cwd(self, call):
        for a in call.args:
            if a.startswith("AT_FDCWD<"):
                self.cwd[call.tid] = self.last_cwd = fd_path(a)

    def _path(self, call, arg, base=None):
        text = unquote(arg).decode("utf-8", "surrogateescape")
        if os.path.isabs(text):
            return os.path.normpath(text)
        if base is None:
            base = self.cwd.get(call.tid, self.last_cwd)
        if base is None:
            raise TraceError(f"a relative name before any working folder is known: {call.summary()}")
        return os.path.normpath(os.path.join(base, text))

    def _at(self, call, dirfd_arg, path_arg):
        if path_arg == "NULL":
            return fd_path(dirfd_arg)
        return self._path(call, path_arg, fd_path(dirfd_arg))

    def _node_of_fd(self, arg):
        rel = self.tree.relative(fd_path(arg))
        return (rel, self.tree.entries.get(rel)) if rel is not None else (None, None)

    # --- the calls -------------------------------------------------------------------------
    def step(self, call):
        """Applies the call; "write", "sync" or "meta" when it changed the game folder, else None."""
        self._note_cwd(call)
        if not call.ok:
            return None
        handler = getattr(self, "_" + call.name, None)
        return handler(call) if handler else None

    def _open_common(self, call, path, flags, mode):
        rel = self.tree.relative(call.ret_path or path)
        if rel is None:
            return None
        node = self.tree.entries.get(rel)
        changed = None
        if node is None:
            if "O_CREAT" not in flags:
                raise TraceError(f"opened a name the model does not have: {call.summary(self.tree.root)}")
            node = Node("file", mode & ~UMASK & 0o7777, call.time)
            self.tree.entries[rel] = node
            changed = "meta"
        elif "O_TRUNC" in flags and node.kind == "file" and ("O_WRONLY" in flags or "O_RDWR" in flags):
            if node.data:
                node.resize(0, call.time)
                changed = "meta"
        self.positions[(call.ret, node.id)] = [0, "O_APPEND" in flags]
        return changed

    def _openat(self, call):
        mode = int(call.args[3], 8) if len(call.args) > 3 else 0o666
        return self._open_common(call, self._at(call, call.args[0], call.args[1]), call.args[2], mode)

    def _open(self, call):
        mode = int(call.args[2], 8) if len(call.args) > 2 else 0o666
        return self._open_common(call, self._path(call, call.args[0]), call.args[1], mode)

    def _creat(self, call):
        return self._open_common(call, self._path(call, call.args[0]), "O_CREAT|O_WRONLY|O_TRUNC", int(call.args[1], 8))

    def _openat2(self, call):
        how = call.args[2]
        flags = re.search(r"flags=([A-Z_|0-9x]+)", how).group(1)
        mode = re.search(r"mode=(0[0-7]*)", how)
        return self._open_common(call, self._at(call, call.args[0], call.args[1]), flags,
                                 int(mode.group(1), 8) if mode else 0o666)

    def _written(self, call, offset=None):
        rel, node = self._node_of_fd(call.args[0])
        if node is None or node.kind != "file":
            return None
        data = call.data[: call.ret]
        position = self.positions.setdefault((fd_number(call.args[0]), node.id), [len(node.data), True])
        at = offset if offset is not None else (len(node.data) if position[1] else position[0])
        node.write(at, data, call.time)
        if offset is None:
            position[0] = at + len(data)
        return "write"

    def _write(self, call):
        return self._written(call)

    _writev = _write

    def _pwrite64(self, call):
        return self._written(call, int(call.args[3]))

    def _pwritev(self, call):
        return self._written(call, int(call.args[3]))

    _pwritev2 = _pwritev

    def _lseek(self, call):
        rel, node = self._node_of_fd(call.args[0])
        if node is not None:
            self.positions.setdefault((fd_number(call.args[0]), node.id), [0, False])[0] = call.ret
        return None

    def _close(self, call):
        rel, node = self._node_of_fd(call.args[0])
        if node is not None:
            self.positions.pop((fd_number(call.args[0]), node.id), None)
        return None

    def _dup(self, call):
        rel, node = self._node_of_fd(call.args[0])
        if node is not None:
            shared = self.positions.setdefault((fd_number(call.args[0]), node.id), [0, False])
            self.positions[(call.ret, node.id)] = shared
        return None

    _dup2 = _dup3 = _dup

    def _fcntl(self, call):
        return self._dup(call) if call.args[1].startswith("F_DUPFD") else None

    def _resized(self, node, size, time):
        if node is None or node.kind != "file" or size == len(node.data):
            return None
        node.resize(size, time)
        return "meta"

    def _ftruncate(self, call):
        return self._resized(self._node_of_fd(call.args[0])[1], int(call.args[1]), call.time)

    def _truncate(self, call):
        rel = self.tree.relative(self._path(call, call.args[0]))
        return self._resized(self.tree.entries.get(rel), int(call.args[1]), call.time)

    def _fallocate(self, call):
        rel, node = self._node_of_fd(call.args[0])
        if node is None:
            return None
        if call.args[1] != "0":
            raise TraceError(f"fallocate with a mode the model lacks: {call.summary(self.tree.root)}")
        end = int(call.args[2]) + int(call.args[3])
        return self._resized(node, end, call.time) if end > len(node.data) else None

    def _fsync(self, call):
        rel, node = self._node_of_fd(call.args[0])
        if node is None or node.kind != "file":
            return None
        node.sync()
        return "sync"

    _fdatasync = _fsync

    def _sync(self, call):
        for node in self.tree.entries.values():
            if node.kind == "file":
                node.sync()
        return "sync"

    _syncfs = _sync

    def _renamed(self, call, source, destination, flags=""):
        src, dst = self.tree.relative(source), self.tree.relative(destination)
        if src is None and dst is None:
            return None
        if src is None:
            raise TraceError(f"a name moved into the game folder from outside: {call.summary()}")
        if src not in self.tree.entries:
            raise TraceError(f"renamed a name the model does not have: {call.summary(self.tree.root)}")
        if dst is None:
            self.tree.remove(src)
        elif "RENAME_EXCHANGE" in flags:
            self.tree.exchange(src, dst)
        else:
            self.tree.move(src, dst)
        return "meta"

    def _rename(self, call):
        return self._renamed(call, self._path(call, call.args[0]), self._path(call, call.args[1]))

    def _renameat(self, call):
        return self._renamed(call, self._at(call, call.args[0], call.args[1]),
                             self._at(call, call.args[2], call.args[3]), call.args[4] if len(call.args) > 4 else "")

    _renameat2 = _renameat

    def _linked(self, call, source, destination):
        src, dst = self.tree.relative(source), self.tree.relative(destination)
        if dst is None:
            return None
        if src is None or src not in self.tree.entries:
            raise TraceError(f"a link to a file the model does not have: {call.summary()}")
        self.tree.entries[dst] = self.tree.entries[src]
        return "meta"

    def _link(self, call):
        return self._linked(call, self._path(call, call.args[0]), self._path(call, call.args[1]))

    def _linkat(self, call):
        return self._linked(call, self._at(call, call.args[0], call.args[1]), self._at(call, call.args[2], call.args[3]))

    def _made_link(self, call, target, path):
        rel = self.tree.relative(path)
        if rel is None:
            return None
        self.tree.entries[rel] = Node("link", 0o777, call.time, target=unquote(target).decode())
        return "meta"

    def _symlink(self, call):
        return self._made_link(call, call.args[0], self._path(call, call.args[1]))

    def _symlinkat(self, call):
        return self._made_link(call, call.args[0], self._at(call, call.args[1], call.args[2]))

    def _removed(self, path):
        rel = self.tree.relative(path)
        if rel is None or rel not in self.tree.entries:
            return None
        self.tree.remove(rel)
        return "meta"

    def _unlink(self, call):
        return self._removed(self._path(call, call.args[0]))

    _rmdir = _unlink

    def _unlinkat(self, call):
        return self._removed(self._at(call, call.args[0], call.args[1]))

    def _made_dir(self, call, path, mode):
        rel = self.tree.relative(path)
        if rel is None:
            return None
        self.tree.entries[rel] = Node("dir", mode & ~UMASK & 0o7777, call.time)
        return "meta"

    def _mkdir(self, call):
        return self._made_dir(call, self._path(call, call.args[0]), int(call.args[1], 8))

    def _mkdirat(self, call):
        return self._made_dir(call, self._at(call, call.args[0], call.args[1]), int(call.args[2], 8))

    def _moded(self, rel, mode):
        node = self.tree.entries.get(rel) if rel is not None else None
        if node is None:
            return None
        node.mode = int(mode, 8) & 0o7777
        return "meta"

    def _chmod(self, call):
        return self._moded(self.tree.relative(self._path(call, call.args[0])), call.args[1])

    def _fchmod(self, call):
        return self._moded(self._node_of_fd(call.args[0])[0], call.args[1])

    def _fchmodat(self, call):
        return self._moded(self.tree.relative(self._at(call, call.args[0], call.args[1])), call.args[2])

    def _stamped(self, call, path, times):
        rel = self.tree.relative(path)
        node = self.tree.entries.get(rel) if rel is not None else None
        if node is None:
            return None
        found = list(TIME.finditer(times))
        if times == "NULL" or (len(found) == 2 and found[1].group(0) == "UTIME_NOW"):
            node.mtime = call.time
        elif len(found) == 2 and found[1].group(0) != "UTIME_OMIT":
            scale = 1e6 if "tv_usec" in found[1].group(0) else 1e9
            node.mtime = int(found[1].group(1)) + int(found[1].group(2)) / scale
        else:
            return None
        node.stamped = True
        return "meta"

    def _utimensat(self, call):
        return self._stamped(call, self._at(call, call.args[0], call.args[1]), call.args[2])

    def _futimesat(self, call):
        return self._stamped(call, self._at(call, call.args[0], call.args[1]), call.args[2])

    def _utimes(self, call):
        return self._stamped(call, self._path(call, call.args[0]), call.args[1])

    def _chdir(self, call):
        self.cwd[call.tid] = self.last_cwd = self._path(call, call.args[0])
        return None

    def _fchdir(self, call):
        self.cwd[call.tid] = self.last_cwd = fd_path(call.args[0])
        return None

    def _copied(self, call, out_arg):
        if self._node_of_fd(out_arg)[1] is not None:
            raise TraceError(f"a copy inside the kernel the model lacks: {call.summary(self.tree.root)}")
        return None

    def _copy_file_range(self, call):
        return self._copied(call, call.args[2])

    def _sendfile(self, call):
        return self._copied(call, call.args[0])

    def _splice(self, call):
        return self._copied(call, call.args[2])

    def _mmap(self, call):
        if len(call.args) > 4 and "MAP_SHARED" in call.args[3] and "PROT_WRITE" in call.args[2]:
            if self._node_of_fd(call.args[4])[1] is not None:
                raise TraceError(f"a game file written through a shared mapping: {call.summary(self.tree.root)}")
        return None
