#!/usr/bin/python3
"""router_prover: the enrollment client (prover.py) on the cloud router, as a phone app
would reach a controller that shows a setup code.

The temporary network's id is the version-5 uuid of the 16 code characters under the
enrollment namespace (the controller's setting of the same name, default below). The client
connects to the router as a node of its own (--id), speaks on that network to the session
"OwnerTrust" on channel UI8(0) with unacknowledged messages, and learns the controller's
address from its first reply. Pieces of segmented replies are answered as the stack's
segment receiver answers them; keepalive services ("CF") are ignored.

  router_prover.py --connect host:port --code <code> --device <uuid> [--id <uuid>]
                   [--mtu 2048] [--timeout 5] [--namespace <uuid>]
  router_prover.py network-id <code> [--namespace <uuid>]

The first form prints "ready" once connected, then reads prover.py's commands from standard
input, one per line, and answers each with "DONE <json>" (see prover.py). The second prints
the network id of a code.
"""
import argparse
import json
import os
import select
import socket
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "wcom_peer"))

import framing  # noqa: E402
import prover  # noqa: E402
import wcom_peer  # noqa: E402

ENROLL_NAMESPACE = "c5b8e3a0-7d41-4f2b-9e63-0a1f5d2c8b47"
FUNCTION = wcom_peer.v_str("OwnerTrust")
CHANNEL = wcom_peer.v_ui8(0)
UNACK = 5


def network_id(code, namespace=ENROLL_NAMESPACE):
    return uuid.uuid5(uuid.UUID(namespace), code)


class RouterTransport(wcom_peer.Peer):
    """prover.py's transport over a router connection."""

    def __init__(self, sock, own_id, network, timeout):
        super().__init__(sock, own_id, None, network)
        self.timeout = timeout
        self.queue = []
        self.last_alive = 0

    def send(self, method, body):
        values = {
            "id": wcom_peer.v_ui16(self.next_id),
            "sequence": wcom_peer.v_ui64(self.sequence),
            "network": wcom_peer.v_uuid(self.network),
            "src": wcom_peer.v_uuid(self.own),
            "function": FUNCTION,
            "channel": CHANNEL,
            "method": wcom_peer.v_str(method),
        }
        if self.server is not None:
            values["dst"] = wcom_peer.v_uuid(self.server)
        self.next_id = (self.next_id + 1) & 0xFFFF
        self.sequence += 1
        self.sock.sendall(wcom_peer.frame(wcom_peer.build(UNACK, values, bytes(body))))

    def take(self, msg):
        """Queues an enrollment message of the device; answers the stack's own."""
        if msg.get("network") != (14, self.network) or msg.get("dst") not in (None, (14, self.own)):
            return
        if msg["type"] == wcom_peer.SEGMENT_REQUEST:
            msg = self.segment_piece(msg)
            if msg is None:
                return
        else:
            self.confirm(msg)
        method = msg.get("method")
        if msg.get("function") != (12, "OwnerTrust") or method is None or not method[1].startswith("Ot"):
            return
        if self.server is None and msg.get("src", (0, None))[0] == 14:
            self.server = msg["src"][1]
        self.queue.append((method[1], msg["body"]))

    def receive(self):
        deadline = time.monotonic() + self.timeout
        while not self.queue and time.monotonic() < deadline:
            if time.monotonic() - self.last_alive > 1:
                self.sock.sendall(wcom_peer.keepalive())
                self.last_alive = time.monotonic()
            ready, _, _ = select.select([self.sock], [], [], 0.05)
            if not ready:
                continue
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            for body in self.frames.feed(chunk):
                self.take(wcom_peer.parse(body))
        return self.queue.pop(0) if self.queue else None


def serve(args):
    host, port = args.connect.rsplit(":", 1)
    sock = socket.create_connection((host, int(port)))
    transport = RouterTransport(sock, uuid.UUID(args.id), network_id(args.code, args.namespace), args.timeout)
    client = prover.Prover(transport, args.code, args.device, args.mtu)
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            result = prover.run_command(client, words)
        except (prover.NoReply, prover.ProtocolError, framing.FramingError) as error:
            result = {"error": "%s: %s" % (type(error).__name__, error)}
        transport.queue.clear()
        print("DONE " + json.dumps(result), flush=True)
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "network-id":
        parser = argparse.ArgumentParser(prog="router_prover.py network-id")
        parser.add_argument("code")
        parser.add_argument("--namespace", default=ENROLL_NAMESPACE)
        args = parser.parse_args(sys.argv[2:])
        print(network_id(args.code, args.namespace))
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--connect", required=True)
    parser.add_argument("--code", required=True)
    parser.add_argument("--device", required=True)
    parser.add_argument("--id", default=str(uuid.uuid4()))
    parser.add_argument("--mtu", type=int, default=2048)
    parser.add_argument("--timeout", type=float, default=5.0)
    parser.add_argument("--namespace", default=ENROLL_NAMESPACE)
    return serve(parser.parse_args())


if __name__ == "__main__":
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import simoptions  # noqa: E402

    simoptions.standard_options(None, __doc__)
    sys.exit(main())
