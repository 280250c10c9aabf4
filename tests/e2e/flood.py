"""Connection flood for the end-to-end suite: TCP connections that never start TLS, and a burst
of TLS handshakes that present a client certificate from a CA the server does not trust.

Run inside the client's network namespace with the system interpreter:

    /usr/bin/python3 flood.py --target 198.18.0.1:443 --sources 198.18.4.1,198.18.4.2 \
        --idle 400 --hold 12 --bad-tls 200 --cert other.pem --key other.key

Idle connections are spread over the source addresses; one that the server closes is opened
again (at most --rate a second and --reopen times in all) until --hold seconds have passed, so
the pressure lasts.
Everything is bounded in count and time and ends by itself. Prints one summary line per part
and "flood done".
"""

import argparse
import concurrent.futures
import errno
import selectors
import socket
import ssl
import sys
import time


def connect_nonblocking(source, target):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.bind((source, 0))
    rc = s.connect_ex(target)
    if rc not in (0, errno.EINPROGRESS):
        s.close()
        raise OSError(rc, "connect")
    return s


def idle_flood(target, sources, count, hold, reopen, rate):
    sel = selectors.DefaultSelector()
    opened = closed_by_server = failed = 0
    turn = 0

    def open_one():
        nonlocal opened, failed, turn
        source = sources[turn % len(sources)]
        turn += 1
        try:
            s = connect_nonblocking(source, target)
        except OSError:
            failed += 1
            return
        opened += 1
        sel.register(s, selectors.EVENT_READ)

    for _ in range(count):
        open_one()
    print(f"flooding: {opened} idle connections opened", flush=True)
    start = time.monotonic()
    end = start + hold
    pending = reopened = 0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        # Closed connections are opened again, at most `rate` a second and `reopen` in all.
        due = min(pending, reopen - reopened, int(rate * (now - start)) - reopened)
        for _ in range(max(due, 0)):
            open_one()
            pending -= 1
            reopened += 1
        for key, _ in sel.select(timeout=min(end - now, 0.02)):
            s = key.fileobj
            try:
                data = s.recv(1)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if data:
                continue  # the server never sends first; ignore anything odd
            sel.unregister(s)
            s.close()
            closed_by_server += 1
            pending += 1
    still_open = len(sel.get_map())
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    sel.close()
    print(f"idle: opened={opened} closed_by_server={closed_by_server} failed={failed} open_at_end={still_open}",
          flush=True)


def bad_handshake(target, source, context, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(target)
        with context.wrap_socket(s, do_handshake_on_connect=False) as tls:
            tls.do_handshake()
            # With TLS 1.3 the server judges the certificate after the client's last flight:
            # its refusal (an alert, or the end of the stream) arrives on the first read.
            data = tls.recv(1)
            return "accepted" if data else "refused"
    except (ssl.SSLError, ConnectionError, OSError):
        return "refused"
    finally:
        s.close()


def tls_burst(target, sources, count, cert, key, workers, timeout):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(cert, key)
    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(bad_handshake, target, sources[i % len(sources)], context, timeout)
                   for i in range(count)]
        for f in concurrent.futures.as_completed(futures):
            results[f.result()] = results.get(f.result(), 0) + 1
    print("tls: " + " ".join(f"{k}={v}" for k, v in sorted(results.items())), flush=True)
    return results.get("accepted", 0) == 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--target", required=True)
    p.add_argument("--sources", required=True)
    p.add_argument("--idle", type=int, default=0)
    p.add_argument("--hold", type=float, default=10)
    p.add_argument("--reopen", type=int, default=4000)
    p.add_argument("--rate", type=float, default=400, help="reopened connections per second at most")
    p.add_argument("--bad-tls", type=int, default=0)
    p.add_argument("--tls-sources", help="source addresses of the TLS burst (default: --sources)")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--workers", type=int, default=16)
    args = p.parse_args()
    host, port = args.target.rsplit(":", 1)
    target = (host, int(port))
    sources = args.sources.split(",")

    ok = True
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as parts:
        idle = (parts.submit(idle_flood, target, sources, args.idle, args.hold, args.reopen, args.rate)
                if args.idle else None)
        tls_sources = args.tls_sources.split(",") if args.tls_sources else sources
        burst = (parts.submit(tls_burst, target, tls_sources, args.bad_tls, args.cert, args.key, args.workers, 10)
                 if args.bad_tls else None)
        if burst is not None:
            ok = burst.result()
        if idle is not None:
            idle.result()
    print("flood done", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
