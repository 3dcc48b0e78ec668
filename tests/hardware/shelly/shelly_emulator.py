#!/usr/bin/python3
"""Shelly device emulator: shelly_emulator.py ADDRESS PORT KIND MAC [AUTH USER PASSWORD].

KIND: "shelly1" (gen 1, SHSW-1) or "plus1pm" (gen 2, SNSW-001P16EU). AUTH: "none", "basic"
or "digest"; "/shelly" never asks for credentials. Every request line is printed as
"GET <path>" (after authentication: "AUTH GET <path>"). Lines on standard input change the
device: "mode normal|slow|dead|swap" (slow answers after 3 s, dead closes connections
unanswered, swap answers "/shelly" with another MAC), "set <key> <json value>" (output,
apower, voltage, current, tC, input), "count" (prints "count <answers given>")."""
import base64
import hashlib
import http.server
import json
import socketserver
import sys
import threading
import time
import urllib.parse

ADDRESS, PORT, KIND, MAC = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
AUTH = sys.argv[5] if len(sys.argv) > 5 else "none"
USER = sys.argv[6] if len(sys.argv) > 6 else ""
PASSWORD = sys.argv[7] if len(sys.argv) > 7 else ""
REALM, NONCE = "shelly", "5f1c9a0e3b7d4c21"
state = {"output": False, "apower": 12.5, "voltage": 230.1, "current": 0.054, "tC": 41.2, "input": False,
         "mode": "normal", "served": 0}
lock = threading.Lock()
output = threading.Lock()


def say(line):
    # One write per line: the handlers' threads print at once, and print() writes the text
    # and its newline separately, so that lines of two threads could run into each other.
    with output:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def authorized(headers, method, uri):
    if AUTH == "none":
        return True
    header = headers.get("Authorization", "")
    if AUTH == "basic":
        return header == "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    if not header.startswith("Digest "):
        return False
    p = {}
    for part in header[len("Digest "):].split(","):
        if "=" in part:
            key, value = part.strip().split("=", 1)
            p[key] = value.strip('"')
    ha1 = md5(f"{USER}:{REALM}:{PASSWORD}")
    ha2 = md5(f"{method}:{p.get('uri', '')}")
    if "qop" in p:
        expected = md5(f"{ha1}:{NONCE}:{p.get('nc')}:{p.get('cnonce')}:{p.get('qop')}:{ha2}")
    else:
        expected = md5(f"{ha1}:{NONCE}:{ha2}")
    return p.get("username") == USER and p.get("uri") == uri and p.get("response") == expected


def identity():
    mac = "FFEEDDCCBBAA" if state["mode"] == "swap" else MAC
    if KIND == "shelly1":
        return {"type": "SHSW-1", "mac": mac, "auth": AUTH != "none", "fw": "20230913-112003/v1.14.0"}
    return {"name": None, "id": "shellyplus1pm-" + mac.lower(), "mac": mac, "model": "SNSW-001P16EU", "gen": 2,
            "fw_id": "20231107-164738/1.0.8", "ver": "1.0.8", "app": "Plus1PM", "auth_en": AUTH != "none",
            "auth_domain": None}


def answer_for(path, query):
    if KIND == "shelly1":
        if path == "/status":
            return {"relays": [{"ison": state["output"]}], "meters": [{"power": state["apower"]}],
                    "temperature": state["tC"], "inputs": [{"input": int(state["input"])}]}
        if path == "/relay/0":
            if "turn" in query:
                state["output"] = query["turn"][0] == "on"
            return {"ison": state["output"]}
        return None
    if path == "/rpc/Switch.GetStatus":
        return {"id": 0, "source": "http", "output": state["output"], "apower": state["apower"],
                "voltage": state["voltage"], "current": state["current"], "temperature": {"tC": state["tC"]}}
    if path == "/rpc/Switch.Set":
        was = state["output"]
        state["output"] = query.get("on", ["false"])[0] == "true"
        return {"was_on": was}
    if path == "/rpc/Input.GetStatus":
        return {"id": 0, "state": state["input"]}
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, code, body, headers=()):
        data = json.dumps(body).encode() if not isinstance(body, bytes) else body
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        say("GET " + self.path)
        mode = state["mode"]
        if mode == "dead":
            self.close_connection = True
            return
        if mode == "slow":
            time.sleep(3)
        parsed = urllib.parse.urlsplit(self.path)
        if parsed.path == "/shelly":
            self.send(200, identity())
            return
        if not authorized(self.headers, "GET", self.path):
            if AUTH == "basic":
                challenge = f'Basic realm="{REALM}"'
            else:
                challenge = f'Digest qop="auth", realm="{REALM}", nonce="{NONCE}", algorithm=MD5'
            self.send(401, b"", [("WWW-Authenticate", challenge)])
            return
        with lock:
            body = answer_for(parsed.path, urllib.parse.parse_qs(parsed.query))
        if body is None:
            self.send(404, b"Not Found")
            return
        say("AUTH GET " + self.path)
        self.send(200, body)
        with lock:
            state["served"] += 1


def control():
    for line in sys.stdin:
        words = line.split(None, 2)
        with lock:
            if len(words) == 2 and words[0] == "mode":
                state["mode"] = words[1]
            elif len(words) == 3 and words[0] == "set":
                state[words[1]] = json.loads(words[2])
            elif words == ["count"]:
                say(f"count {state['served']}")
                continue
        say("ok " + line.strip())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A device's polls, command and check connect at once, with the sweep's probes: the
    # default backlog of 5 drops connections while a loaded machine delays the accepts, and a
    # dropped SYN is resent only a second later, past the requests' time-outs.
    request_queue_size = 128


threading.Thread(target=control, daemon=True).start()
server = Server((ADDRESS, PORT), Handler)
say("ready")
server.serve_forever()
