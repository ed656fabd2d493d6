"""A fake media server (ZLMediaKit) offering one FLV file as every live
stream: GET /rtp/<stream>.live.flv sends the file given as the first
argument, paced when asked, then closes the connection (no length, as a live
stream has none). Settings (POST /_fake/config):
  status    the HTTP status of the answers (default 200)
  file      another FLV file to send
  rate      bytes per second to send at (default: as fast as the client reads)
  burst     bytes sent at once before the pacing starts (default 0)
"""
import sys
import time

from fakepeer import Handler, Peer, serve

FILE = sys.argv[1]


class Media(Handler):
    def do_GET(self):
        if self.control("GET"):
            return
        self.peer.record({"path": self.url.path})
        status = self.peer.get("status", 200)
        if not self.url.path.startswith("/rtp/") or status != 200:
            return self.send_json(status if status != 200 else 404, {"code": -500, "msg": "stream not found"})
        with open(self.peer.get("file", FILE), "rb") as f:
            data = f.read()
        rate, burst = self.peer.get("rate", 0), self.peer.get("burst", 0)
        self.send_response(200)
        self.send_header("Content-Type", "video/x-flv")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            for i in range(0, len(data), 16384):
                self.wfile.write(data[i:i + 16384])
                if rate and i >= burst:
                    time.sleep(16384 / rate)
        except (BrokenPipeError, ConnectionResetError):
            pass


if __name__ == "__main__":
    serve(Media, Peer({}))
