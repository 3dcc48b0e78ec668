#!/usr/bin/python3
"""HTTP test peer for the HTTP client tests: http_peer.py PORT [CERT KEY] [--store FOLDER].

Each path is one behaviour; answers are written by hand where framing matters. With --store,
"/store/<name>" is the file-transfer stand-in's store: PUT with "?key=" the write key and GET
with the read key of "<FOLDER>/<name>.keys" (write key, read key, one hex line each).
"""
import base64
import hashlib
import http.server
import os
import re
import urllib.parse
import socketserver
import ssl
import sys
import time

PAYLOAD = bytes((i * 7 + 3) % 256 for i in range(300000))
USER, PASSWORD, REALM, NONCE = "user", "secret", "vorn-test", "dcd98b7102dd2f0e8b11d0f600bfb0c093"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def digest_params(header):
    params = {}
    for part in header[len("Digest "):].split(","):
        if "=" in part:
            key, value = part.strip().split("=", 1)
            params[key] = value.strip('"')
    return params


STORE = None


def store_keys(path):
    """The store file and its (write, read) keys, or None for a path outside the store."""
    parts = urllib.parse.urlsplit(path)
    match = re.fullmatch(r"/store/([0-9a-f]{32})", parts.path)
    if STORE is None or not match:
        return None
    name = os.path.join(STORE, match.group(1))
    try:
        with open(name + ".keys") as keys:
            write, read = keys.read().split()
    except (OSError, ValueError):
        return name, None, None
    return name, write, read


def query_key(path):
    return urllib.parse.parse_qs(urllib.parse.urlsplit(path).query).get("key", [""])[0]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def store_get(self, entry):
        name, _, read = entry
        if read is None or query_key(self.path) != read or not os.path.exists(name):
            self.answer(403 if read is not None else 404, b"")
            return
        with open(name, "rb") as stored:
            self.answer(200, stored.read())

    def store_put(self, entry):
        name, write, _ = entry
        data = self.body()
        if write is None or query_key(self.path) != write:
            self.answer(403, b"")
            return
        with open(name + ".part", "wb") as stored:
            stored.write(data)
        os.replace(name + ".part", name)
        self.answer(201, b"")

    def log_message(self, *args):
        pass

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.raw(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        entry = store_keys(self.path)
        if entry is not None:
            self.store_get(entry)
        elif path == "/hello":
            self.answer(200, b"hello world")
        elif path == "/target":
            self.answer(200, (self.path + "|" + self.headers.get("Host", "")).encode())
        elif path == "/file.bin":
            self.answer(200, PAYLOAD)
        elif path == "/chunked":
            pieces = [b"1a;ext=1\r\n" + b"abcdefghijklmnopqrstuvwxyz" + b"\r\n", b"3\r\nABC\r\n", b"0\r\n\r\n"]
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            data = b"".join(pieces)
            if "slow" in self.path:
                for i in range(len(data)):
                    self.raw(data[i:i + 1])
                    time.sleep(0.002)
            else:
                self.raw(data)
        elif path == "/close":
            self.raw(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
            for piece in (b"body ", b"until ", b"the close"):
                time.sleep(0.05)
                self.raw(piece)
            self.close_connection = True
        elif path == "/close-stall":
            self.raw(b"HTTP/1.1 200 OK\r\n\r\npartial body")
            time.sleep(5)
            self.close_connection = True
        elif path == "/no-content":
            self.raw(b"HTTP/1.1 204 No Content\r\n\r\n")
            time.sleep(3)
        elif path == "/silent":
            time.sleep(5)
            self.close_connection = True
        elif path == "/notfound":
            self.answer(404, b"missing thing")
        elif path == "/code299":
            self.raw(b"HTTP/1.1 299 Odd\r\nContent-Length: 0\r\n\r\n")
        elif path == "/pad":
            # The query is the filler length: it moves the blank line across the client's read pieces.
            filler = b"p" * int(self.path.split("?")[1])
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Pad: " + filler + b"\r\n\r\nok")
        elif path == "/noreason":
            self.raw(b"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n")
        elif path == "/bigheader":
            self.raw(b"HTTP/1.1 200 OK\r\n" + b"X-Filler: " + b"f" * 17000 + b"\r\nContent-Length: 0\r\n\r\n")
        elif path == "/badlength":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\nxx")
        elif path == "/signedlength":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nxx")
        elif path == "/badchunk":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n")
        elif path == "/hugechunk":
            self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffff\r\nabc\r\n")
        elif path == "/huge":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n")
            time.sleep(1)
        elif path == "/basic":
            expected = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
            if self.headers.get("Authorization") == expected:
                self.answer(200, b"basic ok")
            else:
                self.answer(401, b"no", [("WWW-Authenticate", f'Basic realm="{REALM}"')])
        elif path == "/digest":
            algorithm = "MD5-sess" if "sess" in self.path else ("SHA-256" if "sha" in self.path else None)
            challenge = f'Digest realm="{REALM}", qop="auth,auth-int", nonce="{NONCE}", opaque="op42"'
            if algorithm:
                challenge += f", algorithm={algorithm}"
            header = self.headers.get("Authorization", "")
            if header.startswith("Digest "):
                p = digest_params(header)
                ha1 = md5(f"{USER}:{REALM}:{PASSWORD}")
                if algorithm == "MD5-sess":
                    ha1 = md5(f"{ha1}:{NONCE}:{p.get('cnonce')}")
                ha2 = md5(f"GET:{p.get('uri')}")
                want = md5(f"{ha1}:{NONCE}:{p.get('nc')}:{p.get('cnonce')}:auth:{ha2}")
                if p.get("response") == want and p.get("uri") == self.path and p.get("qop") == "auth":
                    self.answer(200, b"digest ok")
                    return
            self.answer(401, b"no", [("WWW-Authenticate", challenge)])
        elif path == "/digest-nononce":
            self.answer(401, b"no", [("WWW-Authenticate", f'Digest realm="{REALM}"')])
        else:
            self.answer(404, b"")

    def body(self):
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_POST(self):
        data = self.body()
        self.answer(200, b"got:" + data)

    def do_PUT(self):
        entry = store_keys(self.path)
        if entry is not None:
            self.store_put(entry)
            return
        data = self.body()
        self.answer(201, hashlib.md5(data).hexdigest().encode())

    def do_PATCH(self):
        data = self.body()
        self.answer(200, str(len(data)).encode() + b":" + hashlib.md5(data).hexdigest().encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global STORE
    args = sys.argv[1:]
    if "--store" in args:
        at = args.index("--store")
        STORE = args[at + 1]
        del args[at:at + 2]
    sys.argv[1:] = args
    server = Server(("127.0.0.1", int(sys.argv[1])), Handler)
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


main()
