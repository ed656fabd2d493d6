"""A fake GB28181 video platform (WVP) as the server uses it:

  GET /api/user/login?username=&password=<md5 hex>  -> {code, msg, data: {accessToken}}
  GET /api/play/start/<device>/<channel>            -> {code, msg, data: {flv, hls, ...}}
  GET /api/play/stop/<device>/<channel>             -> {code, msg}
  GET /api/device/query/devices?page=1&count=100    -> {code, msg, data: {list: [...]}}

Every call but the log-in needs a token from a log-in in the access-token
header; an unknown token is answered with HTTP 200 and code 401, as the
platform does. Settings (POST /_fake/config):
  devices      the device list, [{"deviceId": ..., "onLine": ...}]
  offline      device ids whose play start fails
  play         an object that replaces the play answer's data
  forgetTokens true: every token issued so far stops working (once)
  always401    true: every call but the log-in answers code 401
  status       an HTTP status for every API answer (default 200)
  rawAnswer    a text sent instead of every API answer
"""
import hashlib
import sys

from fakepeer import Handler, Peer, serve

USERNAME = sys.argv[1] if len(sys.argv) > 1 else "admin"
PASSWORD = sys.argv[2] if len(sys.argv) > 2 else "vexor"
MEDIA_HOST = "zlmediakit"  # the media server's name inside the platform's network


class Platform(Peer):
    def __init__(self):
        super().__init__({"devices": [], "offline": [], "status": 200})
        self.tokens = set()
        self.logins = 0


class WVP(Handler):
    def do_GET(self):
        if self.control("GET"):
            return
        peer = self.peer
        path = self.url.path
        token = self.headers.get("access-token", "")
        # (http.server folds a leading "//" of the path; the request line keeps it.)
        raw = self.requestline.split(" ")[1].partition("?")[0]
        peer.record({"path": path, "raw": raw, "query": self.url.query, "token": token})
        status = peer.get("status", 200)
        answer = peer.get("rawAnswer")
        if path == "/api/user/login":
            ok = self.query("username") == USERNAME and \
                self.query("password") == hashlib.md5(PASSWORD.encode()).hexdigest()
            if not ok:
                return self.send_json(200, {"code": -1, "msg": "用户名或密码错误"})
            with peer.lock:
                peer.logins += 1
                fresh = "token-%d" % peer.logins
                peer.tokens.add(fresh)
            return self.send_json(200, {"code": 0, "msg": "success", "data": {"accessToken": fresh}})
        if answer is not None:
            return self.send_bytes(status, answer.encode())
        if status != 200:
            return self.send_json(status, {"code": -1, "msg": "HTTP %d" % status})
        with peer.lock:
            if peer.config.get("forgetTokens"):
                peer.tokens.clear()
                peer.config["forgetTokens"] = False
            known = token in peer.tokens and not peer.config.get("always401")
        if not known:
            return self.send_json(200, {"code": 401, "msg": "token expired"})
        parts = path.split("/")
        if path.startswith("/api/play/start/") and len(parts) == 6:
            device, channel = parts[4], parts[5]
            if device in peer.get("offline", []):
                return self.send_json(200, {"code": 100, "msg": "设备离线"})
            stream = "%s_%s" % (device, channel)
            data = peer.get("play") or {
                "flv": "http://%s:80/rtp/%s.live.flv" % (MEDIA_HOST, stream),
                "hls": "http://%s:80/rtp/%s/hls.m3u8" % (MEDIA_HOST, stream),
                "ws_flv": "ws://%s:80/rtp/%s.live.flv" % (MEDIA_HOST, stream),
                "fmp4": "http://%s:80/rtp/%s.live.mp4" % (MEDIA_HOST, stream),
                "rtsp": "rtsp://%s:554/rtp/%s" % (MEDIA_HOST, stream),
                "webRtc": "http://%s:80/index/api/webrtc?app=rtp&stream=%s" % (MEDIA_HOST, stream),
            }
            return self.send_json(200, {"code": 0, "msg": "success", "data": data})
        if path.startswith("/api/play/stop/") and len(parts) == 6:
            return self.send_json(200, {"code": 0, "msg": "success"})
        if path == "/api/device/query/devices":
            return self.send_json(200, {"code": 0, "msg": "success",
                                        "data": {"total": len(peer.get("devices")), "list": peer.get("devices")}})
        self.send_json(404, {"code": 404, "msg": "not found"})


if __name__ == "__main__":
    serve(WVP, Platform())
