#!/usr/bin/env python3
"""A local stand-in for the update site, for tests and the run command.

Serves, from a folder:
  GET /api/update/check?platform=...&current=...
      the body of <root>/check.json (status 200, or the number in
      <root>/check.status when that file exists); when <root>/check.truncate
      exists, the full length is announced, half the body sent and the
      connection closed; when <root>/check.trickle exists, the body is sent
      one byte every 0.2 s; when <root>/check.redirect exists, a 302 to the
      address it holds
  GET /downloads/<name>[?mode=...]
      the file <root>/downloads/<name>; 404 when there is none. Modes:
        fixed     (default) Content-Length and the whole body
        chunked   chunked transfer coding, no length, in pieces of
                  `chunk` bytes (default 4096)
        truncate  announces the full length, sends half, then closes
        reset     announces the full length, sends half, then resets the
                  connection (RST)
        stall     announces the full length, sends half, then sends nothing
                  more for `stall` seconds (default 30)
        drip      announces the full length, then sends one byte every
                  `every` seconds (default 1)
        redirect  a 302 to the address `to`
  GET /_requests
      the request lines received so far, as a JSON array of paths

Plain HTTP by default; --cert and --key serve HTTPS. Prints
"listening <port>" once it accepts connections.

    update_site.py --root DIR [--host 127.0.0.1] [--port 0] [--cert C --key K]
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    requests = []
    lock = threading.Lock()

    def log_message(self, fmt, *args):  # quiet
        pass

    def reply(self, status, body, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        with Handler.lock:
            Handler.requests.append(self.path)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/_requests":
            with Handler.lock:
                body = json.dumps(Handler.requests).encode()
            return self.reply(200, body)
        if url.path == "/api/update/check":
            return self.check()
        if url.path.startswith("/downloads/"):
            return self.download(urllib.parse.unquote(url.path[len("/downloads/"):]), query)
        self.reply(404, b'{"error":"not found"}')

    def check(self):
        redirect_file = os.path.join(self.root, "check.redirect")
        if os.path.exists(redirect_file):
            with open(redirect_file) as f:
                location = f.read().strip()
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        status = 200
        status_file = os.path.join(self.root, "check.status")
        if os.path.exists(status_file):
            with open(status_file) as f:
                status = int(f.read().strip())
        try:
            with open(os.path.join(self.root, "check.json"), "rb") as f:
                body = f.read()
        except OSError:
            body = b"{}"
        if os.path.exists(os.path.join(self.root, "check.trickle")):
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            return
        if not os.path.exists(os.path.join(self.root, "check.truncate")):
            return self.reply(status, body)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body[:len(body) // 2])
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.connection.close()

    def download(self, name, query):
        if "/" in name or name in ("", ".", ".."):
            return self.reply(404, b"not found", "text/plain")
        try:
            with open(os.path.join(self.root, "downloads", name), "rb") as f:
                data = f.read()
        except OSError:
            return self.reply(404, b"not found", "text/plain")
        mode = query.get("mode", ["fixed"])[0]
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", query.get("to", ["/"])[0])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "chunked":
            size = max(1, int(query.get("chunk", ["4096"])[0]))
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(data), size):
                piece = data[i:i + size]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "fixed":
            self.wfile.write(data)
            return
        if mode == "drip":
            every = float(query.get("every", ["1"])[0])
            try:
                for i in range(len(data)):
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(every)
            except OSError:
                pass
            self.close_connection = True
            return
        self.wfile.write(data[:len(data) // 2])
        self.wfile.flush()
        if mode == "stall":
            time.sleep(float(query.get("stall", ["30"])[0]))
        elif mode == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR) if mode == "truncate" else None
        except OSError:
            pass
        self.connection.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    Handler.root = args.root
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"listening {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
