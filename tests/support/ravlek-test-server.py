#!/usr/bin/python3
"""The scripted HTTPS test server: answers each path as a JSON script says.

    ravlek-test-server.py --script FILE --log FILE --cert PEM --key PEM
                          --listen ADDR:PORT [--listen ...] [--plain ADDR:PORT ...]
                          [--ready FILE] [--lifetime SECONDS]

ADDR is an IPv4 address or a bracketed IPv6 one ([3ffe:ffff::44]:443).
--listen serves TLS with the certificate chain and key given; --plain serves
plain HTTP. --ready is written once every socket listens. The server ends
by itself after --lifetime seconds (default 900), even if nobody stops it.

The script is read again for every request, so a test can change the
answers while the server runs (write a new file and rename it over the old
one). Its form:

    {"paths": {"/some/path": ROW, ...}, "default": ROW}

A path is matched without its query. A ROW, or a list of ROWs served in
turn to the path's successive requests (the last one repeats), holds:

    status    HTTP status (default 200)
    headers   [[name, value], ...] in order (an object is taken too)
    body      text of the body; or body_size: that many "x" bytes
    delay     seconds to wait before the answer's head
    trickle   {"bytes": n, "every": s}: the body n bytes at a time, s
              seconds apart
    silence   true: read the request, then never answer (until the client
              goes away)
    endless   true: after the head, body bytes without end (no length)
    length    false: no Content-Length (the body ends with the connection)

Without a row for the path and without "default", the answer is 404.

Every request is logged as one JSON line once its head is read (so a TLS
request is logged only after a completed handshake): {"event": "request",
"method", "path" (with its query), "headers": [[name, value], ...] in wire
order, "listen", "tls": {"version", "cipher", "sni"} or null}. A failed
handshake is logged as {"event": "handshake-failed", "listen", "error"}.
"""

import argparse
import json
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

LOG_LOCK = threading.Lock()
COUNT_LOCK = threading.Lock()
COUNTS = {}
# A silent or endless answer is ended when its client goes away, and at the
# latest after this long, so that no test leaves a server thread behind.
MAX_HOLD_SECS = 600


def log_line(path, record):
    line = json.dumps(record, ensure_ascii=False) + "\n"
    with LOG_LOCK:
        # One write per line on O_APPEND: lines never mix.
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        try:
            os.write(fd, line.encode("utf-8"))
        finally:
            os.close(fd)


def load_row(script_path, path):
    try:
        with open(script_path, "rb") as f:
            script = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError) as e:
        return {"status": 500, "body": "script unreadable: %s" % e}
    row = script.get("paths", {}).get(path, script.get("default"))
    if row is None:
        return {"status": 404, "body": "no row for %s" % path}
    if isinstance(row, list):
        with COUNT_LOCK:
            n = COUNTS.get(path, 0)
            COUNTS[path] = n + 1
        row = row[min(n, len(row) - 1)] if row else {"status": 404}
    return row


def header_list(row):
    headers = row.get("headers", [])
    if isinstance(headers, dict):
        headers = list(headers.items())
    return [(str(k), str(v)) for k, v in headers]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ravlek-test-server"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass  # the JSON log is the record

    def do_GET(self):
        self.answer()

    def do_HEAD(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def client_gone(self, wait):
        """Waits up to `wait` seconds; True when the client closed or failed."""
        sock = self.connection
        sock.settimeout(wait)
        try:
            data = sock.recv(1)
            return data == b""
        except (socket.timeout, ssl.SSLWantReadError):
            return False
        except OSError:
            return True
        finally:
            sock.settimeout(None)

    def answer(self):
        srv = self.server
        tls = None
        if isinstance(self.connection, ssl.SSLSocket):
            cipher = self.connection.cipher()
            tls = {"version": self.connection.version(),
                   "cipher": cipher[0] if cipher else None,
                   "sni": getattr(self.connection, "ravlek_sni", None)}
        log_line(srv.log_path, {
            "event": "request", "time": time.time(), "method": self.command, "path": self.path,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "listen": srv.label, "tls": tls})
        row = load_row(srv.script_path, self.path.split("?", 1)[0])
        self.close_connection = True

        if row.get("silence"):
            deadline = time.time() + MAX_HOLD_SECS
            while time.time() < deadline and not self.client_gone(1.0):
                pass
            return
        if row.get("delay"):
            time.sleep(float(row["delay"]))

        if "body_size" in row:
            body = b"x" * int(row["body_size"])
        else:
            body = str(row.get("body", "")).encode("utf-8")
        endless = bool(row.get("endless"))
        headers = header_list(row)
        names = {k.lower() for k, _ in headers}
        try:
            self.send_response_only(int(row.get("status", 200)))
            for k, v in headers:
                self.send_header(k, v)
            if not endless and row.get("length", True) and "content-length" not in names:
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command == "HEAD":
                return
            if endless:
                deadline = time.time() + MAX_HOLD_SECS
                chunk = b"x" * 4096
                while time.time() < deadline:
                    self.wfile.write(chunk)
                    time.sleep(0.01)
                return
            trickle = row.get("trickle")
            if trickle:
                step = max(1, int(trickle.get("bytes", 1)))
                every = float(trickle.get("every", 0.1))
                for i in range(0, len(body), step):
                    self.wfile.write(body[i:i + step])
                    self.wfile.flush()
                    time.sleep(every)
                return
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass  # the client went away: nothing more to do


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, host, port, family, label, args, context):
        self.address_family = family
        self.label = label
        self.log_path = args.log
        self.script_path = args.script
        self.context = context
        super().__init__((host, port), Handler)

    def process_request_thread(self, request, client_address):
        # The handshake runs on the connection's own thread, so a client that
        # never completes one holds up nobody else.
        if self.context is not None:
            request.settimeout(30)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                log_line(self.log_path, {"event": "handshake-failed", "time": time.time(),
                                         "listen": self.label, "error": str(e)})
                request.close()
                return
            request.settimeout(None)
        super().process_request_thread(request, client_address)


def parse_address(text):
    if text.startswith("["):
        host, _, port = text[1:].partition("]:")
        return host, int(port), socket.AF_INET6
    host, _, port = text.rpartition(":")
    return host, int(port), socket.AF_INET


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--script", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--listen", action="append", default=[])
    p.add_argument("--plain", action="append", default=[])
    p.add_argument("--ready")
    p.add_argument("--lifetime", type=float, default=900.0)
    args = p.parse_args()
    if args.listen and not (args.cert and args.key):
        p.error("--listen needs --cert and --key")

    context = None
    if args.listen:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

        def remember_sni(sock, name, _ctx):
            sock.ravlek_sni = name
        context.sni_callback = remember_sni

    servers = []
    for text, ctx in [(a, context) for a in args.listen] + [(a, None) for a in args.plain]:
        host, port, family = parse_address(text)
        servers.append(Server(host, port, family, text, args, ctx))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    if args.ready:
        with open(args.ready + ".tmp", "w") as f:
            f.write("ready\n")
        os.rename(args.ready + ".tmp", args.ready)
    try:
        threading.Event().wait(args.lifetime)
    except KeyboardInterrupt:
        pass
    os._exit(0)  # the connection threads go with it


if __name__ == "__main__":
    sys.exit(main())
