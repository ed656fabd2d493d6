"""Shared plumbing of the fake peers: a threaded HTTP/1.1 server on a free
loopback port (printed as "PORT <n>" on standard output), a record of the
calls it received and a control interface for the tests:

  GET  /_fake/calls   the calls so far, oldest first
  POST /_fake/config  merges a JSON object into the peer's settings
"""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from types import SimpleNamespace
from urllib.parse import parse_qs


class Peer:
    def __init__(self, config):
        self.lock = threading.Lock()
        self.calls = []
        self.config = dict(config)

    def record(self, call):
        with self.lock:
            self.calls.append(call)

    def get(self, key, default=None):
        with self.lock:
            return self.config.get(key, default)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    peer = None  # set by serve()

    def log_message(self, *args):
        pass

    @property
    def url(self):
        # Not urlsplit: a path beginning "//" would be read as a host.
        path, _, query = self.path.partition("?")
        return SimpleNamespace(path=path, query=query)

    def query(self, key, default=""):
        return parse_qs(self.url.query).get(key, [default])[0]

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send_bytes(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, status, obj):
        self.send_bytes(status, json.dumps(obj, ensure_ascii=False).encode())

    def do_POST(self):
        if not self.control("POST"):
            self.send_json(404, {"error": "not found"})

    def control(self, method):
        """Answers the control interface; False when the path is not one of it."""
        if not self.url.path.startswith("/_fake/"):
            return False
        if method == "GET" and self.url.path == "/_fake/calls":
            with self.peer.lock:
                self.send_json(200, list(self.peer.calls))
        elif method == "POST" and self.url.path == "/_fake/config":
            update = json.loads(self.read_body() or b"{}")
            with self.peer.lock:
                self.peer.config.update(update)
            self.send_json(200, {"ok": True})
        else:
            self.send_json(404, {"error": "no such control"})
        return True


def serve(handler_class, peer):
    handler_class.peer = peer
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler_class)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
