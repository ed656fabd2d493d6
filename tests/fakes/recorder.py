"""A fake recording service as the server uses it:

  POST /record/start  {"cameraId", "channelId", "deviceId", "stream"} -> 200 when recording
  POST /record/stop   {"stream"}
  GET  /record/status -> {"recordings": [{stream, cameraId, startedAt, totalBytes, segmentCount}]}

It remembers what it records, as the real one does. Settings (POST /_fake/config):
  startStatus / startBody  the answer to a start (default 200 / {"ok": true})
  startDelay               seconds to wait before answering a start
  statusCode               the status of the status answer (default 200)
  recordings               a list sent instead of its own recordings
  server / apiKey          where and with which x-api-key it reports (below)

POST /_fake/finish {"cameraId", "stream", "clip": {...}} ends a recording the
way the real service does: it reports the clip to the server's clip callback,
then tells the server that the recording has ended; it answers with the two
statuses and the clip callback's answer.
"""
import json
import time
import urllib.error
import urllib.request
from datetime import datetime, timezone

from fakepeer import Handler, Peer, serve


class Recorder(Peer):
    def __init__(self):
        super().__init__({"startStatus": 200, "statusCode": 200})
        self.active = {}


def post(url, key, obj):
    req = urllib.request.Request(url, data=json.dumps(obj).encode(), method="POST",
                                 headers={"Content-Type": "application/json", "x-api-key": key})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class RecorderHandler(Handler):
    def do_GET(self):
        if self.control("GET"):
            return
        peer = self.peer
        peer.record({"method": "GET", "path": self.url.path})
        if self.url.path != "/record/status":
            return self.send_json(404, {"error": "not found"})
        code = peer.get("statusCode", 200)
        if code != 200:
            return self.send_bytes(code, b"unavailable", "text/plain")
        with peer.lock:
            listed = peer.config.get("recordings")
            if listed is None:
                listed = list(peer.active.values())
        self.send_json(200, {"recordings": listed})

    def do_POST(self):
        if self.url.path == "/_fake/finish":
            return self.finish()
        if self.control("POST"):
            return
        peer = self.peer
        raw = self.read_body().decode()
        peer.record({"method": "POST", "path": self.url.path, "body": raw})
        body = json.loads(raw or "{}")
        if self.url.path == "/record/start":
            time.sleep(peer.get("startDelay", 0))
            status = peer.get("startStatus", 200)
            if status != 200:
                return self.send_bytes(status, peer.get("startBody", "").encode(), "text/plain")
            with peer.lock:
                peer.active[body["stream"]] = {
                    "stream": body["stream"], "cameraId": body["cameraId"],
                    "startedAt": datetime.now(timezone.utc).isoformat(), "totalBytes": 0, "segmentCount": 0}
            return self.send_json(200, {"ok": True})
        if self.url.path == "/record/stop":
            with peer.lock:
                peer.active.pop(body.get("stream"), None)
            return self.send_json(200, {"ok": True})
        self.send_json(404, {"error": "not found"})

    def finish(self):
        peer = self.peer
        order = json.loads(self.read_body() or b"{}")
        server, key = peer.get("server"), peer.get("apiKey", "")
        with peer.lock:
            peer.active.pop(order["stream"], None)
        clipStatus, clipAnswer = post(server + "/api/v1/video/clips/internal", key, order["clip"])
        endStatus, _ = post(server + "/api/v1/video/recordings/internal/end", key,
                            {"stream": order["stream"], "cameraId": order["cameraId"]})
        self.send_json(200, {"clipStatus": clipStatus, "clip": json.loads(clipAnswer or "null"),
                             "endStatus": endStatus})


if __name__ == "__main__":
    serve(RecorderHandler, Recorder())
