#!/usr/bin/env python3
"""WebSocket echo through an HTTP proxy: ws_client.py PROXY_PORT HOST PORT [CAFILE].
With CAFILE the connection goes through CONNECT and TLS (wss), otherwise
the upgrade is sent to the proxy as a plain absolute-URL request (ws).
Prints the echoed text."""
import base64
import os
import socket
import ssl
import sys


def main():
    proxy_port, host, port = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    cafile = sys.argv[4] if len(sys.argv) > 4 else None
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    target = "/ws"
    if cafile:
        sock.sendall(("CONNECT %s:%s HTTP/1.1\r\nHost: %s:%s\r\n\r\n" % (host, port, host, port)).encode())
        reply = b""
        while b"\r\n\r\n" not in reply:
            reply += sock.recv(1)
        context = ssl.create_default_context(cafile=cafile)
        sock = context.wrap_socket(sock, server_hostname=host)
    else:
        target = "http://%s:%s/ws" % (host, port)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (target, host, port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += sock.recv(1)
    if not head.startswith(b"HTTP/1.1 101"):
        print("no upgrade: " + head.decode(errors="replace").splitlines()[0])
        return 1
    payload = b"hello through the proxy"
    mask = os.urandom(4)
    frame = bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    sock.sendall(frame)
    reply = b""
    while len(reply) < 2 + len(payload):
        chunk = sock.recv(4096)
        if not chunk:
            break
        reply += chunk
    print(reply[2:].decode(errors="replace"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
