"""A front for the test object store that checks presigned addresses itself
(AWS Signature Version 4, query form, written here independently of the
server's signer) and passes only correctly signed, unexpired requests on to
the store behind it. Refusals are 403 with the reason in the body.

Arguments: the store's port, the access key, the secret key, the region.
"""
import hashlib
import hmac
import http.client
import sys
import time
from datetime import datetime, timezone
from urllib.parse import parse_qsl, quote

from fakepeer import Handler, Peer, serve

STORE_PORT = int(sys.argv[1])
ACCESS, SECRET, REGION = sys.argv[2], sys.argv[3], sys.argv[4]
HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "upgrade", "trailer"}


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def check(method, raw_path, raw_query, host):
    """None when the request is correctly signed and current, else the reason."""
    params = dict(parse_qsl(raw_query, keep_blank_values=True))
    given = params.pop("X-Amz-Signature", None)
    if given is None:
        return "no signature"
    if params.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256":
        return "wrong algorithm"
    if params.get("X-Amz-SignedHeaders") != "host":
        return "signed headers are not host"
    cred = params.get("X-Amz-Credential", "").split("/")
    if len(cred) != 5 or cred[0] != ACCESS or cred[2] != REGION or cred[3:] != ["s3", "aws4_request"]:
        return "bad credential"
    stamp = params.get("X-Amz-Date", "")
    try:
        signed_at = datetime.strptime(stamp, "%Y%m%dT%H%M%SZ").replace(tzinfo=timezone.utc).timestamp()
        expires = int(params.get("X-Amz-Expires", ""))
    except ValueError:
        return "bad date or expiry"
    if stamp[:8] != cred[1]:
        return "date and scope differ"
    now = time.time()
    if not (signed_at - 300 <= now < signed_at + expires):
        return "expired"
    query = "&".join("%s=%s" % (quote(k, safe="-_.~"), quote(v, safe="-_.~")) for k, v in sorted(params.items()))
    canonical = "\n".join([method, raw_path, query, "host:" + host, "", "host", "UNSIGNED-PAYLOAD"])
    scope = "/".join(cred[1:])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", stamp, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + SECRET).encode()
    for part in (cred[1], REGION, "s3", "aws4_request"):
        key = _hmac(key, part)
    want = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(want, given):
        return "signature does not match"
    return None


class Front(Handler):
    def relay(self, method):
        if self.control(method):
            return
        raw_path, _, raw_query = self.path.partition("?")
        reason = check(method, raw_path, raw_query, self.headers.get("Host", ""))
        self.peer.record({"method": method, "path": raw_path, "verified": reason is None, "reason": reason or ""})
        if reason:
            return self.send_bytes(403, reason.encode(), "text/plain")
        body = self.read_body() if method == "PUT" else None
        store = http.client.HTTPConnection("127.0.0.1", STORE_PORT, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
        store.request(method, self.path, body=body, headers=headers)
        answer = store.getresponse()
        self.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            while True:
                piece = answer.read(65536)
                if not piece:
                    break
                self.wfile.write(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        store.close()

    def do_GET(self):
        self.relay("GET")

    def do_HEAD(self):
        self.relay("HEAD")

    def do_PUT(self):
        self.relay("PUT")


if __name__ == "__main__":
    serve(Front, Peer({}))
