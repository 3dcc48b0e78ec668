#!/usr/bin/python3
"""Announces a Shelly on mDNS with python3-zeroconf: announce.py INSTANCE HOST ADDRESS.

"_shelly._tcp" instance INSTANCE on HOST.local at ADDRESS, port 80; "ready" once registered.
Runs until it is stopped; only ever inside the test's own network namespace."""
import signal
import socket
import sys
import time

from zeroconf import IPVersion, ServiceInfo, Zeroconf

instance, host, address = sys.argv[1:4]
info = ServiceInfo("_shelly._tcp.local.", f"{instance}._shelly._tcp.local.", addresses=[socket.inet_aton(address)],
                   port=80, server=f"{host}.local.", properties={"gen": "2", "app": "Plus1PM"})
zc = Zeroconf(ip_version=IPVersion.V4Only)
zc.register_service(info)
print("ready", flush=True)
signal.signal(signal.SIGTERM, lambda *_: (zc.unregister_all_services(), zc.close(), sys.exit(0)))
while True:
    time.sleep(3600)
