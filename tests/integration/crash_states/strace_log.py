"""Reading what `strace -f -y -x -ttt` wrote: one Call per finished system call, in the order the
calls finished (a call another thread interrupted is joined with its "resumed" half)."""

import codecs
import re
from dataclasses import dataclass

# The calls a recording asks strace for: everything that can change a file or a folder, the calls
# that make data durable, and what is needed to follow descriptors and working folders.
TRACED_CALLS = (
    "open,openat,openat2,creat,write,writev,pwrite64,pwritev,pwritev2,lseek,ftruncate,truncate,fallocate,"
    "rename,renameat,renameat2,link,linkat,symlink,symlinkat,unlink,unlinkat,rmdir,mkdir,mkdirat,"
    "chmod,fchmod,fchmodat,utime,utimes,utimensat,futimesat,fsync,fdatasync,sync,syncfs,sync_file_range,"
    "copy_file_range,sendfile,splice,mmap,close,dup,dup2,dup3,fcntl,chdir,fchdir"
)

# Written data is printed in full, up to this many bytes per call (strace keeps a buffer four times
# its size); a longer write shows as truncated and stops the checker.
STRING_LIMIT = 16 * 1024 * 1024

LINE = re.compile(r"(\d+)\s+(\d+\.\d+)\s(.*)$", re.S)
RESUMED = re.compile(r"<\.\.\. ([a-z0-9_]+) resumed>(.*)$", re.S)
STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"(\.\.\.)?', re.S)
DECORATION = re.compile(r"<[^>\\]*(?:\\.[^>\\]*)*>", re.S)
RESULT = re.compile(r"\s*=\s*(-?\d+|0x[0-9a-f]+|\?)(<[^>\\]*(?:\\.[^>\\]*)*>)?(?:\s+(E[A-Z0-9]+))?")
UNFINISHED = " <unfinished ...>"
WRITE_CALLS = ("write", "writev", "pwrite64", "pwritev", "pwritev2")


class TraceError(Exception):
    """The record holds something the checker cannot follow."""


def unquote(text):
    """The bytes of a strace string literal (with its quotes) or of a <decoration>."""
    if text.endswith("..."):
        raise TraceError(f"strace cut a string short (more than {STRING_LIMIT} bytes in one call)")
    return codecs.escape_decode(text[1:-1].encode("latin-1"))[0]


def fd_path(arg):
    """"5</game/file>" -> ("/game/file" as text), None for a descriptor without a path."""
    at = arg.find("<")
    if at < 0 or not arg.endswith(">"):
        return None
    return unquote(arg[at:]).decode("utf-8", "surrogateescape")


def fd_number(arg):
    head = arg.split("<", 1)[0]
    return int(head) if head.lstrip("-").isdigit() else None


def split_arguments(text, start):
    """The top-level, comma-separated arguments from text[start:] up to the call's closing
    parenthesis; returns (arguments, index after the parenthesis)."""
    args, depth, piece_start, i = [], 0, start, start
    while i < len(text):
        c = text[i]
        if c == '"':
            m = STRING.match(text, i)
            if m is None:
                raise TraceError("unterminated string in the record")
            i = m.end()
            continue
        if c == "<":
            m = DECORATION.match(text, i)
            if m is not None:
                i = m.end()
                continue
        if c in "([{":
            depth += 1
        elif c in "}])":
            if depth == 0:
                piece = text[piece_start:i].strip()
                if piece:
                    args.append(piece)
                return args, i + 1
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[piece_start:i].strip())
            piece_start = i + 1
        i += 1
    raise TraceError("a call without its closing parenthesis")


@dataclass
class Call:
    index: int  # position among the finished calls of the record
    tid: int
    time: float
    name: str
    args: list
    ret: int | None  # None for "= ?"
    ret_path: str | None  # the path strace gives a returned descriptor
    error: str | None
    data: bytes | None = None  # what a write call was given (its buffer argument is then dropped)

    @property
    def ok(self):
        return self.error is None and self.ret is not None and self.ret >= 0

    def summary(self, root=""):
        """The call as strace showed it, with names relative to `root` and long strings cut."""
        shown = []
        for a in self.args:
            if root:
                a = a.replace(root + "/", "").replace("<" + root + ">", "<.>")
            if a.startswith('"') and len(a) > 80:
                a = a[:40] + '..."'
            shown.append(a)
        return f"{self.name}({', '.join(shown)}) = {self.ret if self.error is None else self.error}"


def parse_call(index, tid, time, body):
    name_end = body.find("(")
    if name_end <= 0:
        return None
    name = body[:name_end]
    args, after = split_arguments(body, name_end + 1)
    m = RESULT.match(body, after)
    if m is None:
        return None
    value = m.group(1)
    ret = None if value == "?" else int(value, 0)
    ret_path = unquote(m.group(2)).decode("utf-8", "surrogateescape") if m.group(2) else None
    data = None
    if name in WRITE_CALLS and len(args) > 1:
        # Decoded once here: the printed form is four times the size of the bytes.
        data = b"".join(unquote(s.group(0)) for s in STRING.finditer(args[1]))
        args[1] = "<data>"
    return Call(index, tid, time, name, args, ret, ret_path, m.group(3), data)


def read_calls(trace_path):
    """Every finished call of the record, in the order the calls finished."""
    pending = {}  # tid -> (time, first half)
    calls = []
    with open(trace_path, "r", encoding="latin-1") as f:
        for raw in f:
            line = raw.rstrip("\n")
            m = LINE.match(line)
            if m is None:
                continue
            tid, time, body = int(m.group(1)), float(m.group(2)), m.group(3)
            if body.startswith("---") or body.startswith("+++"):
                continue
            if body.endswith(UNFINISHED):
                pending[tid] = (time, body[: -len(UNFINISHED)])
                continue
            resumed = RESUMED.match(body)
            if resumed is not None:
                first = pending.pop(tid, None)
                if first is None:
                    continue  # began before the record did
                body = first[1] + resumed.group(2)
            call = parse_call(len(calls), tid, time, body)
            if call is not None:
                calls.append(call)
    return calls
