#!/usr/bin/python3
"""A booking server on loopback: bns-server.py PORT ROOT [CERT KEY].

Answers POST of a request envelope over HTTPS (HTTP without CERT and KEY). The token is
recomputed from the "client" object: the lower-case hexadecimal HMAC-SHA1 of the decimal
"time", the "id" and the method under the client key of ROOT/clients.json ({"<id>": "<key>"});
an unknown client, a wrong "api" or a wrong token answers status 401. "GetCustomerData"
answers the customers of ROOT/customers.json whose "id" was asked for; "GetResourceData" the
bookings of ROOT/bookings.json (a list) of the asked resources (any case) that overlap the
window. Every request body is appended to ROOT/requests.log, one line each.

ROOT/mode, when present, holds one fault mode:
  busy        HTTP 500 with an envelope of status 503 "busy"
  html        HTTP 500 with an HTML page
  huge        HTTP 200 with a body of 4194305 bytes
  huge-error  HTTP 500 with a body of 4194305 bytes
  trickle     HTTP 200 whose body arrives one byte every 200 ms
  silent      headers never sent
  299         status 299 with the normal payload
  empty       an empty booking list
  many        600 bookings on the first asked resource, an hour apart from the window start
  case        two bookings whose ids differ only in letter case
"""
import hashlib
import hmac
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import https_standin  # noqa: E402

HUGE = 4194305


def read_json(root, name, default):
    path = os.path.join(root, name)
    if not os.path.isfile(path):
        return default
    with open(path) as f:
        return json.load(f)


def token(key, client_id, method, seconds):
    text = ("%d%s%s" % (seconds, client_id, method)).encode()
    return hmac.new(key.encode(), text, hashlib.sha1).hexdigest()


def envelope(code, msg, payload=None):
    body = {"status": {"code": code, "msg": msg}}
    if payload is not None:
        body["payload"] = payload
    return json.dumps(body).encode()


def customers(root, payload):
    asked = [c.lower() for c in payload.get("customers", []) if isinstance(c, str)]
    known = read_json(root, "customers.json", [])
    return {"customers": [c for c in known if str(c.get("id", "")).lower() in asked]}


def bookings(root, payload, mode):
    resources = [r for r in payload.get("resources", []) if isinstance(r, str)]
    start, end = payload.get("start", 0), payload.get("end", 0)
    if mode == "empty":
        return {"list": []}
    if mode == "many":
        return {"list": [{"id": "00000000-0000-4000-8000-%012d" % i, "resource": resources[0],
                          "start": start + 3600 * i, "end": start + 3600 * i + 1800, "heat": 1,
                          "title": "Booking %d" % i} for i in range(600)]}
    if mode == "case":
        one = {"resource": resources[0], "start": start + 3600, "end": start + 7200, "heat": 1}
        return {"list": [dict(one, id="abcdef00-0000-4000-8000-0000000000aa", title="first"),
                         dict(one, id="ABCDEF00-0000-4000-8000-0000000000AA", title="second")]}
    lower = [r.lower() for r in resources]
    listed = []
    for b in read_json(root, "bookings.json", []):
        try:
            overlaps = int(b["start"]) < end and int(b["end"]) > start
        except (KeyError, TypeError, ValueError):
            overlaps = True  # malformed fixtures go out as they are
        if str(b.get("resource", "")).lower() in lower and overlaps:
            listed.append(b)
    return {"list": listed}


class Handler(https_standin.Handler):
    def do_POST(self):
        root = self.server.root
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        with open(os.path.join(root, "requests.log"), "ab") as log:
            log.write(raw.replace(b"\n", b" ") + b"\n")
        mode = ""
        if os.path.isfile(os.path.join(root, "mode")):
            with open(os.path.join(root, "mode")) as f:
                mode = f.read().strip()
        try:
            request = json.loads(raw)
            method, client, payload = request["method"], request["client"], request.get("payload", {})
            key = read_json(root, "clients.json", {}).get(client["id"])
            good = (key is not None and client.get("api") == "1.1.13"
                    and isinstance(client.get("time"), int)
                    and hmac.compare_digest(token(key, client["id"], method, client["time"]),
                                            str(client.get("token", ""))))
        except (ValueError, KeyError, TypeError):
            return self.answer(400, envelope(400, "bad request"))
        if not good:
            return self.answer(200, envelope(401, "invalid token"))
        if mode == "silent":
            time.sleep(600)
            return
        if mode == "busy":
            return self.answer(500, envelope(503, "busy"))
        if mode == "html":
            return self.answer(500, b"<html><body>Internal Server Error</body></html>", "text/html")
        if mode in ("huge", "huge-error"):
            return self.stream(200 if mode == "huge" else 500, HUGE)
        if mode == "trickle":
            return self.trickle(envelope(200, "", {"list": []}))
        if method == "GetCustomerData":
            result = customers(root, payload)
        elif method == "GetResourceData":
            result = bookings(root, payload, mode)
        else:
            return self.answer(200, envelope(404, "unknown method"))
        code = 299 if mode == "299" else 200
        self.answer(200, envelope(code, "", result))

    def stream(self, code, size):
        head = b'{"status":{"code":200,"msg":"'
        tail = b'"},"payload":{"list":[]}}'
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        left = size - len(head) - len(tail)
        try:
            self.wfile.write(head)
            while left > 0:
                piece = min(left, 65536)
                self.wfile.write(b"x" * piece)
                left -= piece
            self.wfile.write(tail)
        except OSError:
            pass

    def trickle(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body) + 3000))
        self.end_headers()
        try:
            for _ in range(3000):
                self.wfile.write(b" ")
                self.wfile.flush()
                time.sleep(0.2)
            self.wfile.write(body)
        except OSError:
            pass


if __name__ == "__main__":
    https_standin.serve(Handler)
