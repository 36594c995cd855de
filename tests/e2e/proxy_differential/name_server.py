"""The differential suite's own name server, on 127.0.0.1:53 of its
namespace (resolv.conf points there in the suite's mount namespace):

    live-N.lookup.test   A 127.0.0.1 (AAAA: an empty answer)
    dead-N.lookup.test   never answered: the question is dropped
    anything else        NXDOMAIN

Prints "READY" once it listens, then one line "ASKED <type> <name>" per
question, so that a row can see which lookups are in flight.

    python3 name_server.py [--port 53]
"""
import argparse
import re
import socket
import sys

LIVE = re.compile(r"^live-\d+\.lookup\.test$", re.I)
DEAD = re.compile(r"^dead-\d+\.lookup\.test$", re.I)


def question(packet):
    """(name, qtype, end of the question) of a query, or None."""
    if len(packet) < 12:
        return None
    labels, at = [], 12
    while at < len(packet) and packet[at] != 0:
        length = packet[at]
        at += 1
        labels.append(packet[at:at + length].decode("ascii", "replace"))
        at += length
    if at + 5 > len(packet):
        return None
    qtype = int.from_bytes(packet[at + 1:at + 3], "big")
    return ".".join(labels), qtype, at + 5


def answer(packet, end, rcode, address=None):
    head = bytearray(packet[:end])
    head[2] = 0x80 | (packet[2] & 0x01)  # a response; recursion desired as asked
    head[3] = 0x80 | rcode               # recursion available
    head[6:12] = (1 if address else 0).to_bytes(2, "big") + b"\0\0\0\0"
    if address:
        head += b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(address)
    return bytes(head)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=53)
    port = parser.parse_args().port
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", port))
    print("READY", flush=True)
    while True:
        packet, sender = server.recvfrom(4096)
        parsed = question(packet)
        if not parsed:
            continue
        name, qtype, end = parsed
        print(f"ASKED {qtype} {name}", flush=True)
        if DEAD.match(name):
            continue
        if LIVE.match(name):
            reply = answer(packet, end, 0, "127.0.0.1" if qtype == 1 else None)
        else:
            reply = answer(packet, end, 3)
        server.sendto(reply, sender)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
