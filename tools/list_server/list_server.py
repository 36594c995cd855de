#!/usr/bin/env python3
"""A local stand-in for the filter-list hosts, for tests and development runs.
Python 3 standard library only (openssl for the test CA).

It serves every path of the client's list catalogue over HTTPS: the real
lists of ../shared/fixtures/filter-lists/ where there is one, a small
generated list for the rest. Its certificate comes from a CA it makes at
start in --state-dir (ca.pem is what the client trusts).

Test-control interface, only with the header "X-Quorvel-Test-Control: 1":
  GET    /__test/log    every list request seen so far: [{"method", "path"}]
  DELETE /__test/log    forget them
  POST   /__test/fail   {"path": "/easylist/easylist.txt" (or "*": every path without a failure of its own),
                         "mode": "status"|"empty"|"reset"|"stall"|"drip"|"redirect_http"|"redirect_https"|"body",
                         "status": 404, "seconds": 30, "body": "...", "times": -1}
                        "drip": the list's length announced, then one byte a second
                        ("interval" seconds apart) until the client goes away
  DELETE /__test/fail   clear all injected failures

Usage: list_server.py --state-dir DIR [--port N] [--fixtures DIR]
It prints "PORT <n>" on its first output line once it listens (port 0 picks a free one).
"""

import argparse
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TEST_CONTROL_HEADER = "X-Quorvel-Test-Control"
HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_FIXTURES = os.path.normpath(os.path.join(HERE, "..", "..", "..", "shared", "fixtures", "filter-lists"))

# Catalogue path -> fixture file (None: a generated list).
CATALOGUE = {
    "/easylist/easylist.txt": "easylist.txt",
    "/easylist/easyprivacy.txt": "easyprivacy.txt",
    "/extension/ublock/filters/2_without_easylist.txt": None,
    "/extension/ublock/filters/3.txt": None,
    "/ombrix-annoyance.txt": None,
    "/extension/ublock/filters/14.txt": None,
    "/uAssets/filters/filters.txt": "ublock_filters.txt",
    "/uAssets/filters/annoyances-others.txt": None,
    "/uAssets/filters/privacy.txt": "ublock_privacy.txt",
    "/uAssets/filters/badware.txt": "ublock_badware.txt",
    "/kelvrin/anti_adblock/master/anti-adblock-killer-filters.txt": None,
    "/malware-filter/phishing-filter.txt": None,
    "/malware-filter/urlhaus-filter.txt": "malware_url_blocklist.txt",
    "/CoinBlockerLists/list_browser_UBO.txt": None,
    "/extension/ublock/filters/4.txt": None,
    "/easylist/ombrix-social.txt": None,
    "/adservers/serverlist.php?hostformat=adblockplus&mimetype=plaintext": None,
}


def generated_list(path):
    stem = "".join(c if c.isalnum() else "-" for c in path.strip("/"))[:40].strip("-")
    lines = ["[Adblock Plus 2.0]", f"! Title: Stand-in list for {path}", ""]
    lines += [f"||{stem}-{i}.ads.test^" for i in range(20)]
    lines.append(f"##.{stem}-banner")
    return ("\n".join(lines) + "\n").encode()


def make_ca(state_dir):
    ca_key, ca_pem = os.path.join(state_dir, "ca-key.pem"), os.path.join(state_dir, "ca.pem")
    key, csr, crt = (os.path.join(state_dir, n) for n in ("server-key.pem", "server.csr", "server.pem"))
    ext = os.path.join(state_dir, "server.ext")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Quorvel list stand-in test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", crt, "-days", "2", "-extfile", ext)
    return crt, key


class State:
    def __init__(self, fixtures):
        self.fixtures = fixtures
        self.lock = threading.Lock()
        self.log = []
        self.failures = {}

    def body_for(self, path):
        if path not in CATALOGUE:
            return None
        name = CATALOGUE[path]
        if name and os.path.exists(os.path.join(self.fixtures, name)):
            with open(os.path.join(self.fixtures, name), "rb") as f:
                return f.read()
        return generated_list(path)

    def take_failure(self, path):
        with self.lock:
            failure = self.failures.get(path) or self.failures.get("*")
            if not failure:
                return None
            times = failure.get("times", -1)
            if times == 0:
                return None
            if times > 0:
                failure["times"] = times - 1
            return dict(failure)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quorvel-list-stand-in"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def control(self):
        if self.headers.get(TEST_CONTROL_HEADER) != "1":
            self.reply(403, b"missing test-control header")
            return
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        data = json.loads(self.rfile.read(length) or b"{}") if length else {}
        with state.lock:
            if self.path == "/__test/log" and self.command == "GET":
                body = json.dumps(state.log).encode()
            elif self.path == "/__test/log" and self.command == "DELETE":
                state.log.clear()
                body = b"{}"
            elif self.path == "/__test/fail" and self.command == "POST":
                state.failures[data["path"]] = data
                body = b"{}"
            elif self.path == "/__test/fail" and self.command == "DELETE":
                state.failures.clear()
                body = b"{}"
            else:
                self.reply(404)
                return
        self.reply(200, body, [("Content-Type", "application/json")])

    def do_POST(self):
        self.control()

    def do_DELETE(self):
        self.control()

    def do_GET(self):
        if self.path.startswith("/__test/"):
            self.control()
            return
        state = self.server.state
        with state.lock:
            state.log.append({"method": "GET", "path": self.path})
        body = state.body_for(self.path)
        failure = state.take_failure(self.path)
        if failure:
            mode = failure["mode"]
            if mode == "status":
                self.reply(failure.get("status", 404), failure.get("body", "not here").encode())
            elif mode == "empty":
                self.reply(failure.get("status", 204))
            elif mode == "body":
                self.reply(200, failure.get("body", "").encode("latin-1"))
            elif mode == "reset":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body or b"x" * 4096)))
                self.end_headers()
                self.wfile.write((body or b"x" * 4096)[:1024])
                self.wfile.flush()
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.close_connection = True
                self.connection.close()
            elif mode == "drip":
                data = body or b"x" * 4096
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    for i in range(len(data)):
                        self.wfile.write(data[i:i + 1])
                        self.wfile.flush()
                        time.sleep(failure.get("interval", 1))
                except OSError:
                    pass
                self.close_connection = True
            elif mode == "stall":
                time.sleep(failure.get("seconds", 30))
                self.close_connection = True
            elif mode in ("redirect_http", "redirect_https"):
                scheme = "http" if mode == "redirect_http" else "https"
                host = failure.get("host", "localhost")
                location = f"{scheme}://{host}:{self.server.server_port}{failure.get('to', self.path)}"
                self.reply(302, b"", [("Location", location)])
            return
        if body is None:
            self.reply(404, b"not in the catalogue")
            return
        self.reply(200, body, [("Content-Type", "text/plain; charset=utf-8")])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--fixtures", default=DEFAULT_FIXTURES)
    args = parser.parse_args()
    os.makedirs(args.state_dir, exist_ok=True)
    cert, key = make_ca(args.state_dir)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.state = State(args.fixtures)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"PORT {server.server_port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
