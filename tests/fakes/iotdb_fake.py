#!/usr/bin/env python3
"""A stand-in for IoTDB's REST service (v2) for tests and demos.

It keeps time series in memory and answers the statements the server sends:
CREATE DATABASE, CREATE TIMESERIES, INSERT INTO, the history SELECT, SHOW
TIMESERIES, SELECT LAST and the bucketed AVG/MIN/MAX. Query answers come in the column
form ("timestamps" + "values") or, when switched, the row form ("data").

Control (JSON bodies, no authentication):
  POST /_control  {"fail": null|"http500"|"code507"|"empty"|"timeout", "failOn": "any"|"insert"|"create"|"query",
                   "delay": seconds, "form": "column"|"row", "answer": null|{"status": N, "body": "raw text"}}
  GET  /_state    {"databases": [...], "series": [...], "points": {path: [[ts, value], ...]}, "statements": [...]}
  POST /_reset

Usage: iotdb_fake.py [--port N] [--user U] [--password P]; prints "listening PORT" when ready.
"""
import argparse
import base64
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {}
CONTROL = {}


def reset():
    with LOCK:
        STATE.clear()
        STATE.update(databases=set(), series=set(), points={}, statements=[])
        CONTROL.clear()
        CONTROL.update(fail=None, failOn="any", delay=0.0, form="column", answer=None)


reset()

SEGMENT = r"(?:`(?:[^`]|``)*`|[^.`\s()]+)"
PATH = rf"{SEGMENT}(?:\.{SEGMENT})*"


def split_path(path):
    """Node names of a path, back-ticks removed and doubled ones undone."""
    return [
        (s[1:-1].replace("``", "`") if s.startswith("`") else s)
        for s in re.findall(SEGMENT, path)
    ]


def quote(name):
    return "`" + name.replace("`", "``") + "`"


def series_key(device_path, metric_segment):
    return ".".join(quote(n) if i > 2 else n for i, n in enumerate(split_path(device_path) + split_path(metric_segment)))


def ok():
    return 200, {"code": 200, "message": "SUCCESS_STATUS"}


def non_query(sql):
    m = re.fullmatch(r"CREATE DATABASE (\S+)", sql)
    if m:
        if m.group(1) in STATE["databases"]:
            return 200, {"code": 903, "message": f"Database {m.group(1)} already exists"}
        STATE["databases"].add(m.group(1))
        return ok()
    m = re.fullmatch(rf"CREATE TIMESERIES ({PATH}) WITH DATATYPE=DOUBLE, ENCODING=GORILLA, COMPRESSOR=LZ4", sql)
    if m:
        names = split_path(m.group(1))
        key = ".".join(names[:3] + [quote(n) for n in names[3:]])
        if key in STATE["series"]:
            return 200, {"code": 507, "message": f"Timeseries {key} already exist"}
        STATE["series"].add(key)
        return ok()
    m = re.fullmatch(rf"INSERT INTO ({PATH})\(timestamp, ({SEGMENT})\) VALUES\((-?\d+), (\S+)\)", sql)
    if m:
        names = split_path(m.group(1)) + split_path(m.group(2))
        key = ".".join(names[:3] + [quote(n) for n in names[3:]])
        if key not in STATE["series"]:
            return 200, {"code": 508, "message": f"Path {key} does not exist"}
        try:
            value = float(m.group(4))
        except ValueError:
            return 200, {"code": 700, "message": f"cannot parse value {m.group(4)}"}
        STATE["points"].setdefault(key, {})[int(m.group(3))] = value
        return ok()
    return 200, {"code": 700, "message": f"unsupported statement: {sql}"}


def column_or_rows(timestamps, columns, expressions):
    if CONTROL["form"] == "row":
        return {"data": [[ts] + [c[i] for c in columns] for i, ts in enumerate(timestamps)]}
    return {"expressions": expressions, "column_names": None, "timestamps": timestamps, "values": columns}


def query(sql, row_limit):
    m = re.fullmatch(
        rf"SELECT ({SEGMENT}) FROM ({PATH}) WHERE time >= (-?\d+) AND time <= (-?\d+) ORDER BY TIME DESC LIMIT (\d+)", sql)
    if m:
        names = split_path(m.group(2)) + split_path(m.group(1))
        key = ".".join(names[:3] + [quote(n) for n in names[3:]])
        lo, hi, limit = int(m.group(3)), int(m.group(4)), min(int(m.group(5)), row_limit)
        points = sorted(((ts, v) for ts, v in STATE["points"].get(key, {}).items() if lo <= ts <= hi), reverse=True)
        points = points[:limit]
        return 200, column_or_rows([p[0] for p in points], [[p[1] for p in points]], [key])
    m = re.fullmatch(rf"SELECT LAST \* FROM ({PATH})", sql)
    if m:
        prefix = ".".join(n if i < 3 else quote(n) for i, n in enumerate(split_path(m.group(1)))) + "."
        last = [(max(points), key, points[max(points)]) for key, points in sorted(STATE["points"].items())
                if key.startswith(prefix) and points]
        if CONTROL["form"] == "row":
            return 200, {"data": [[ts, key, repr(v), "DOUBLE"] for ts, key, v in last]}
        return 200, {"expressions": None, "column_names": ["Timeseries", "Value", "DataType"],
                     "timestamps": [t[0] for t in last],
                     "values": [[t[1] for t in last], [repr(t[2]) for t in last], ["DOUBLE"] * len(last)]}
    m = re.fullmatch(rf"SHOW TIMESERIES ({PATH})\.\*", sql)
    if m:
        prefix = ".".join(n if i < 3 else quote(n) for i, n in enumerate(split_path(m.group(1)))) + "."
        rows = [[key, None, "root.tavo", "DOUBLE", "GORILLA", "LZ4", None, None]
                for key in sorted(STATE["series"]) if key.startswith(prefix)]
        return 200, {"column_names": ["Timeseries", "Alias", "Database", "DataType", "Encoding", "Compression",
                                      "Tags", "Attributes"], "data": rows}
    m = re.fullmatch(
        rf"SELECT AVG\(({SEGMENT})\), MIN\({SEGMENT}\), MAX\({SEGMENT}\) FROM ({PATH}) WHERE time >= (-?\d+) AND "
        rf"time < (-?\d+) GROUP BY \(\[(-?\d+), (-?\d+)\), (\d+)m\)", sql)
    if m:
        names = split_path(m.group(2)) + split_path(m.group(1))
        key = ".".join(names[:3] + [quote(n) for n in names[3:]])
        lo, hi, start, end, minutes = (int(m.group(i)) for i in range(3, 8))
        step = minutes * 60000
        series = STATE["points"].get(key, {})
        timestamps, avgs, mins, maxs = [], [], [], []
        t = start
        while t < end and len(timestamps) < row_limit:
            vals = [v for ts, v in series.items() if t <= ts < min(t + step, end) and lo <= ts < hi]
            timestamps.append(t)
            avgs.append(sum(vals) / len(vals) if vals else None)
            mins.append(min(vals) if vals else None)
            maxs.append(max(vals) if vals else None)
            t += step
        return 200, column_or_rows(timestamps, [avgs, mins, maxs], ["AVG", "MIN", "MAX"])
    return 200, {"code": 700, "message": f"unsupported statement: {sql}"}


def kind_of(sql):
    if sql.startswith("INSERT"):
        return "insert"
    if sql.startswith("CREATE"):
        return "create"
    return "query"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    user = "root"
    password = "kvzt"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        return json.loads(raw) if raw else {}

    def do_GET(self):
        if self.path == "/_state":
            with LOCK:
                points = {k: sorted(v.items()) for k, v in STATE["points"].items()}
                self.answer(200, {"databases": sorted(STATE["databases"]), "series": sorted(STATE["series"]),
                                  "points": points, "statements": STATE["statements"]})
            return
        self.answer(404, {"code": 404, "message": "not found"})

    def do_POST(self):
        if self.path == "/_control":
            with LOCK:
                CONTROL.update(self.body())
            self.answer(200, {"ok": True})
            return
        if self.path == "/_reset":
            reset()
            self.answer(200, {"ok": True})
            return
        body = self.body()
        expected = "Basic " + base64.b64encode(f"{self.user}:{self.password}".encode()).decode()
        if self.headers.get("Authorization") != expected:
            self.answer(401, {"code": 800, "message": "WRONG_LOGIN_PASSWORD"})
            return
        sql = body.get("sql", "")
        with LOCK:
            STATE["statements"].append(sql)
            fail, fail_on, delay = CONTROL["fail"], CONTROL["failOn"], float(CONTROL["delay"] or 0)
            canned = CONTROL["answer"]
        if canned:
            data = canned.get("body", "").encode()
            self.send_response(int(canned.get("status", 200)))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if delay:
            time.sleep(delay)
        if fail and fail_on in ("any", kind_of(sql)):
            if fail == "http500":
                self.answer(500, {"code": 500, "message": "internal error"})
                return
            if fail == "code507":
                self.answer(200, {"code": 507, "message": "x"})
                return
            if fail == "empty":
                self.answer(200, None)
                return
            if fail == "timeout":
                time.sleep(30)
        with LOCK:
            if self.path == "/rest/v2/nonQuery":
                status, answer = non_query(sql)
            elif self.path == "/rest/v2/query":
                status, answer = query(sql, int(body.get("row_limit") or 2000))
            else:
                status, answer = 404, {"code": 404, "message": "not found"}
        self.answer(status, answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default="root")
    parser.add_argument("--password", default="kvzt")
    args = parser.parse_args()
    Handler.user, Handler.password = args.user, args.password
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print(f"listening {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
