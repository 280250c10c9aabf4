"""A stand-in service manager for the readiness tests.

notify_listener.py SOCKET LOG SECONDS UNTIL [OUT]

Binds a datagram socket at SOCKET, writes "bound" to LOG, then one line per datagram (its
lines joined by '|') until one holds the line UNTIL (e.g. READY=1 or STOPPING=1) or SECONDS
pass. With OUT, each line ends in " connected=yes" or " connected=no": whether the client's
output file OUT held "VPN is now connected" when the datagram arrived.
"""
import socket
import sys
import time

path, log, seconds, until = sys.argv[1:5]
out = sys.argv[5] if len(sys.argv) > 5 else None
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
deadline = time.monotonic() + float(seconds)
with open(log, "a", buffering=1) as f:
    f.write("bound\n")
    while time.monotonic() < deadline:
        s.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            data = s.recv(4096).decode()
        except socket.timeout:
            break
        line = data.replace("\n", "|")
        if out is not None:
            try:
                connected = "VPN is now connected" in open(out).read()
            except OSError:
                connected = False
            line += " connected=yes" if connected else " connected=no"
        f.write(line + "\n")
        if until in data.split("\n"):
            break
