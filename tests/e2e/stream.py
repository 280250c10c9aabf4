"""One TCP stream of known bytes, for the end-to-end suite.

    /usr/bin/python3 stream.py sink ADDRESS PORT         prints "listening", then, after one
                                                         connection's end, "BYTES DIGEST"
    /usr/bin/python3 stream.py source ADDRESS PORT BYTES sends BYTES pseudo-random bytes and
                                                         prints "BYTES DIGEST"

DIGEST is the SHA-256 of the bytes. Every socket operation has a timeout; the sink accepts one
connection and ends.
"""

import hashlib
import socket
import sys

TIMEOUT = 30
BLOCK = 65536


def blocks(total):
    """Deterministic bytes that are not all alike: each block is a SHA-256 chain."""
    seed = hashlib.sha256(b"stream").digest()
    sent = 0
    while sent < total:
        block = bytearray()
        while len(block) < BLOCK:
            seed = hashlib.sha256(seed).digest()
            block += seed
        block = bytes(block[: min(BLOCK, total - sent)])
        sent += len(block)
        yield block


def sink(address, port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((address, port))
        listener.listen(1)
        listener.settimeout(TIMEOUT)
        print("listening", flush=True)
        conn, _ = listener.accept()
        with conn:
            conn.settimeout(TIMEOUT)
            digest, count = hashlib.sha256(), 0
            while True:
                data = conn.recv(BLOCK)
                if not data:
                    break
                digest.update(data)
                count += len(data)
    print(count, digest.hexdigest(), flush=True)


def source(address, port, total):
    digest = hashlib.sha256()
    with socket.create_connection((address, port), timeout=TIMEOUT) as conn:
        for block in blocks(total):
            conn.sendall(block)
            digest.update(block)
        conn.shutdown(socket.SHUT_WR)
        conn.recv(1)  # the sink's close
    print(total, digest.hexdigest(), flush=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "sink":
        sink(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 5 and sys.argv[1] == "source":
        source(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        sys.exit(__doc__)
