#!/usr/bin/env python3
"""Mixed load for bench/soak.sh: logins, reads, writes, PATCHes, 404s,
malformed requests and half-open connections against one server, for a
fixed time. Prints the count of each kind of request at the end.

Usage: soak_load.py PORT SECONDS WORKERS
"""
import http.client
import json
import random
import socket
import sys
import threading
import time
import uuid

PORT, SECONDS, WORKERS = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
API = "/api/v1"
deadline = time.time() + SECONDS
counts = {}
lock = threading.Lock()


def count(kind, status):
    with lock:
        key = f"{kind} {status}"
        counts[key] = counts.get(key, 0) + 1


class Client:
    def __init__(self):
        self.conn = None
        self.token = ""

    def call(self, kind, method, path, body=None):
        for _ in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
                headers = {"Content-Type": "application/json"}
                if self.token:
                    headers["Authorization"] = "Bearer " + self.token
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
                count(kind, r.status)
                return r.status, data
            except (OSError, http.client.HTTPException):
                self.conn = None
        count(kind, "error")
        return 0, b""

    def login(self):
        status, data = self.call("login", "POST", API + "/auth/login",
                                 json.dumps({"username": "admin", "password": "mave@406"}))
        if status == 200:
            self.token = json.loads(data)["accessToken"]


def worker(seed):
    rng = random.Random(seed)
    c = Client()
    c.login()
    mine = []  # rooms this worker made
    while time.time() < deadline:
        roll = rng.random()
        if roll < 0.02:
            c.login()
        elif roll < 0.30:
            c.call("list", "GET", API + "/rooms")
        elif roll < 0.45 and mine:
            c.call("get", "GET", API + "/rooms/" + rng.choice(mine))
        elif roll < 0.55 and len(mine) >= 60:
            # Rooms are made and removed at the same rate past 60 per worker,
            # so the load itself stays the same size for the whole run.
            c.call("delete", "DELETE", API + "/rooms/" + mine.pop(rng.randrange(len(mine))))
        elif roll < 0.55:
            status, data = c.call("create", "POST", API + "/rooms",
                                  json.dumps({"name": f"soak {rng.random()}", "capacity": rng.randint(1, 500)}))
            if status == 201:
                mine.append(json.loads(data)["id"])
        elif roll < 0.68 and mine:
            body = {"name": f"patched {rng.random()}", "stage": "instar-" + str(rng.randint(1, 5))}
            if rng.random() < 0.2:
                body.update({f"unknown{i}": i for i in range(rng.randint(1, 2000))})
            c.call("patch", "PATCH", API + "/rooms/" + rng.choice(mine), json.dumps(body))
        elif roll < 0.72 and len(mine) > 50:
            c.call("delete", "DELETE", API + "/rooms/" + mine.pop(rng.randrange(len(mine))))
        elif roll < 0.80:
            c.call("404", "GET", API + rng.choice(["/rooms/" + str(uuid.uuid4()), "/rooms/%ff", "/alarms/x",
                                                   "/nowhere", "/devices/" + str(uuid.uuid4())]))
        elif roll < 0.85:
            c.call("audit", "POST", API + "/audit-logs",
                   json.dumps({"action": "soak", "metadata": {"n": rng.random(), "pad": "x" * rng.randint(0, 4000)}}))
        elif roll < 0.88:
            c.call("audit-list", "GET", API + "/audit-logs?limit=50")
        elif roll < 0.93:
            c.call("bad-body", "POST", API + "/rooms", rng.choice(["{", "[1]", "", '{"capacity":"x"}', "\x00\xff"]))
        else:
            garbage(rng)


def garbage(rng):
    pieces = [b"GET ", b"POST ", b"/api/v1/", b"rooms/", b"%", b"%zz", b"?", b" HTTP/1.1", b"\r\n",
              b"Content-Length: ", b"99999999999", b"Transfer-Encoding: chunked", b"\r\n\r\n", b"\xff\xfe", b"{\"a\":"]
    req = b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 10)))
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(req)
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
        count("malformed", "sent")
    except OSError:
        count("malformed", "error")


def half_open():
    """Keeps up to 200 connections that sent half a header; the server's
    header limit closes them and they are replaced."""
    held = []
    while time.time() < deadline:
        held = [s for s in held if alive(s)]
        while len(held) < 200:
            try:
                s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
                s.sendall(b"GET /api/v1/rooms HTTP/1.1\r\nHost: soak\r\n")
                s.setblocking(False)
                held.append(s)
                count("half-open", "opened")
            except OSError:
                count("half-open", "error")
                break
        time.sleep(1)
    for s in held:
        s.close()


def alive(s):
    try:
        if s.recv(1) == b"":
            s.close()
            count("half-open", "closed by server")
            return False
    except BlockingIOError:
        return True
    except OSError:
        s.close()
        return False
    return True


threads = [threading.Thread(target=worker, args=(i,)) for i in range(WORKERS)]
threads.append(threading.Thread(target=half_open))
for t in threads:
    t.start()
for t in threads:
    t.join()
for key in sorted(counts):
    print(f"  {key}: {counts[key]}")
