#!/usr/bin/python3
"""The MCU firmware download server on loopback: firmware-server.py PORT ROOT [CERT KEY].

Serves the folder ROOT over HTTPS (HTTP without CERT and KEY): a folder path with the query
"json=true" answers the listing {"list": [{"name": ..., "dir": ...}, ...]} of that folder, or
the folder's file "listing.json" as it is when there is one (hand-made answers); any other
path answers the file. Every request is appended to ROOT/requests.log.
"""
import http.server
import json
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body, kind="application/octet-stream"):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def withdraw(self, local):
        canned = os.path.join(os.path.dirname(local), "listing.json")
        if not os.path.isfile(canned):
            return
        with open(canned) as f:
            listing = json.load(f)
        name = os.path.basename(local)
        listing["list"] = [e for e in listing.get("list", []) if e.get("name") != name]
        with open(canned + ".tmp", "w") as f:
            json.dump(listing, f)
        os.replace(canned + ".tmp", canned)

    def do_GET(self):
        root = self.server.root
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        url = urllib.parse.urlsplit(self.path)
        local = os.path.normpath(os.path.join(root, urllib.parse.unquote(url.path).lstrip("/")))
        if not local.startswith(root):
            return self.answer(403, b"")
        if os.path.isdir(local) and url.query == "json=true":
            canned = os.path.join(local, "listing.json")
            if os.path.isfile(canned):
                with open(canned, "rb") as f:
                    return self.answer(200, f.read(), "application/json")
            names = sorted(os.listdir(local))
            listing = [{"name": n, "dir": os.path.isdir(os.path.join(local, n))} for n in names]
            return self.answer(200, json.dumps({"list": listing}).encode(), "application/json")
        if os.path.isfile(local):
            if os.path.isfile(local + ".delay"):
                with open(local + ".delay") as f:
                    time.sleep(float(f.read().strip() or 0))
            with open(local, "rb") as f:
                self.answer(200, f.read())
            if os.path.isfile(local + ".once"):
                self.withdraw(local)
            return None
        return self.answer(404, b"not found")


def main():
    port, root = int(sys.argv[1]), os.path.abspath(sys.argv[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.root = root
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options("firmware-server.py PORT ROOT [CERT KEY]", __doc__)
    main()
