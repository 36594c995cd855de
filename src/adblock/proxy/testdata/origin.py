#!/usr/bin/env python3
"""A local web origin for the proxy's tests: HTML pages (plain, gzip,
chunked, a larger one), scripts, a request echo, a body that breaks off, a page that
stalls half-way, and a WebSocket echo. Listens on 127.0.0.1, port 0 by default, HTTPS with --cert/--key, and
prints "PORT <n>" once it accepts connections."""
import argparse
import base64
import gzip
import hashlib
import json
import socket
import ssl
import struct
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quorvel test page</title></head>
<body>
<div class="ad-banner" id="banner">Advertisement</div>
<div id="content">Hello from the origin</div>
<script src="/app.js"></script>
<script src="https://ads.test/ad.js"></script>
<img id="pixel" src="https://track.test/pixel.gif">
</body></html>
"""

APP_JS = "document.getElementById('content').setAttribute('data-ran', 'yes');\n"

# A page whose ad script comes from the site itself; "?v=N" is passed on to
# the script so that each visit asks for it anew.
SITE_AD_PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Quorvel site with an ad</title></head>
<body>
<div id="content">Hello from the origin</div>
<script src="/app.js?v={v}"></script>
<script src="/ads/banner.js?v={v}"></script>
</body></html>
"""

# The test page with 150 kB of article text: larger than what a budget that
# stalled pages have nearly filled has left over.
LARGE_PAGE = PAGE.replace('<div id="content">', '<div id="content">' + "lorem ipsum " * 12500)

BANNER_JS = "document.getElementById('content').setAttribute('data-ad', 'loaded');\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, content_type, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        self.send_body(200, "application/octet-stream", body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path in ("/", "/index.html"):
            self.send_body(200, "text/html; charset=utf-8", PAGE.encode())
        elif path == "/large":
            self.send_body(200, "text/html; charset=utf-8", LARGE_PAGE.encode())
        elif path == "/gzip":
            self.send_body(200, "text/html", gzip.compress(PAGE.encode()), [("Content-Encoding", "gzip")])
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            data = PAGE.encode()
            for i in range(0, len(data), 100):
                part = data[i:i + 100]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/site-ad":
            query = self.path.partition("?")[2]
            version = "".join(c for c in query.partition("v=")[2] if c.isalnum()) or "0"
            self.send_body(200, "text/html; charset=utf-8", SITE_AD_PAGE.format(v=version).encode(),
                           [("Cache-Control", "no-store")])
        elif path == "/ads/banner.js":
            self.send_body(200, "application/javascript", BANNER_JS.encode(), [("Cache-Control", "no-store")])
        elif path == "/app.js":
            self.send_body(200, "application/javascript", APP_JS.encode())
        elif path == "/echo":
            info = {"method": self.command, "target": self.path, "headers": [[k, v] for k, v in self.headers.items()]}
            self.send_body(200, "application/json", json.dumps(info).encode())
        elif path in ("/cut", "/cut.bin"):
            self.send_response(200)
            self.send_header("Content-Type", "text/html" if path == "/cut" else "application/octet-stream")
            self.send_header("Content-Length", "100000")
            self.end_headers()
            self.wfile.write(b"<html><head></head><body>" + b"x" * 70000)
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif path == "/stall":
            # Half of a 200 kB page, then nothing until the proxy gives up.
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", "200000")
            self.end_headers()
            self.wfile.write(b"<html><head></head><body>" + b"s" * (100000 - 25))
            self.wfile.flush()
            self.close_connection = True
            self.connection.settimeout(60)
            try:
                self.connection.recv(1)
            except OSError:
                pass
        elif path == "/ws":
            self.websocket_echo()
        else:
            self.send_body(404, "text/plain", b"not found\n")

    def websocket_echo(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return
            opcode = head[0] & 0x0F
            length = head[1] & 0x7F
            if length == 126:
                length = struct.unpack(">H", self.rfile.read(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self.rfile.read(8))[0]
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(length)))
            if opcode == 8:
                self.wfile.write(b"\x88\x00")
                self.wfile.flush()
                return
            reply = bytes([0x80 | opcode])
            if len(data) < 126:
                reply += bytes([len(data)])
            elif len(data) < 65536:
                reply += bytes([126]) + struct.pack(">H", len(data))
            else:
                reply += bytes([127]) + struct.pack(">Q", len(data))
            self.wfile.write(reply + data)
            self.wfile.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
