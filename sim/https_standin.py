"""What the Python HTTPS stand-ins in sim/ share: a quiet HTTP/1.1 handler that answers with a
length (and closes the connection after it when ROOT/close exists), appends every request to
ROOT/requests.log as "<unix ms> <path>", and a server on
127.0.0.1 that speaks TLS when given a certificate and key (PORT ROOT [CERT KEY]). PORT 0 takes a
free port and names it on standard output: "listening <port>"."""
import http.server
import os
import ssl
import sys
import time

import simoptions


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body, kind="application/json"):
        # ROOT/close: one request per connection (a driven clock holds while one is open).
        close = os.path.exists(os.path.join(self.server.root, "close"))
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def record(self):
        with open(os.path.join(self.server.root, "requests.log"), "a") as log:
            log.write("%d %s\n" % (int(time.time() * 1000), self.path))


def serve(handler, argv=None):
    argv = sys.argv if argv is None else argv
    simoptions.standard_options(os.path.basename(argv[0]) + " PORT ROOT [CERT KEY]",
                                sys.modules["__main__"].__doc__, argv)
    port, root = int(argv[1]), os.path.abspath(argv[2])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.root = root
    if len(argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(argv[3], argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    if port == 0:
        print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()
