"""A static update server on 127.0.0.1 for the crash-state runs: serves a published tree with byte
ranges (the launcher resumes part files with them) and ignores query strings, as nginx does."""

import http.server
import os
import re
import threading
import urllib.parse

RANGE = re.compile(r"bytes=(\d+)-(\d*)$")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # the runs print their own summary
        pass

    def do_GET(self):
        relative = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path).lstrip("/")
        root = self.server.root
        path = os.path.realpath(os.path.join(root, relative))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self._answer(404, b"not found")
            return
        with open(path, "rb") as f:
            body = f.read()
        wanted = RANGE.match(self.headers.get("Range", ""))
        if wanted is None:
            self._answer(200, body)
            return
        start = int(wanted.group(1))
        end = min(int(wanted.group(2)), len(body) - 1) if wanted.group(2) else len(body) - 1
        if start >= len(body) or start > end:
            self._answer(416, b"", {"Content-Range": f"bytes */{len(body)}"})
            return
        self._answer(206, body[start:end + 1], {"Content-Range": f"bytes {start}-{end}/{len(body)}"})

    def _answer(self, status, body, headers=None):
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class LocalServer:
    """Serves `root` until stop(); the root may be switched between runs."""

    def __init__(self, port):
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", port), _Handler)
        self._server.daemon_threads = True
        self._server.root = "/nonexistent"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def serve(self, root):
        self._server.root = os.path.realpath(root)

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
