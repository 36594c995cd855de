#!/usr/bin/env python3
"""A stand-in for the operator's bonding aggregator, for tests.

It speaks the client's bonding protocol on one UDP address: it records
each ChannelAnnounce, answers every Ping with a Pong, forwards data
payloads to a WireGuard relay (a UDP address) and frames the relay's
answers back to the client with its own downstream sequence numbers,
spread over the channels that answered last. Each channel can be made to
misbehave on command: silence (nothing in, nothing out), drop a share,
delay, duplicate or reorder what the aggregator sends on it.

    aggregator.py --listen 10.9.0.1:51830 --relay 10.9.0.1:51820 --control /tmp/x/agg.sock

The control socket (a UNIX stream socket, one JSON object per line, one
answer line per request) takes:
    {"cmd": "state"}                      channels, announces, counters
    {"cmd": "events"}                     every recorded event with its time
    {"cmd": "set", "channel": 1, "silence": true, "drop": 0.5,
     "delay_ms": 20, "duplicate": true, "reorder": true}
It prints "ready" on standard output once it listens. Standard library only;
meant for loopback and test namespaces, never a real network.
"""

import argparse
import collections
import heapq
import json
import os
import random
import selectors
import socket
import struct
import sys
import time

MAGIC = 0xB0
FLAG_DUPLICATE = 0x01
FLAG_CONTROL = 0x02
HEADER = struct.Struct(">BBHIIHH")
TYPES = ["Ethernet", "WiFi", "Cellular", "Unknown"]
MODES = ["Speed", "Redundant", "Quality"]


def roomy(sock):
    """Room for a burst: Python drains slower than a client sends."""
    for option in (getattr(socket, "SO_RCVBUFFORCE", None), socket.SO_RCVBUF):
        if option is None:
            continue
        try:
            sock.setsockopt(socket.SOL_SOCKET, option, 4 << 20)
            return
        except OSError:
            continue


def header(flags, channel, seq, length):
    return HEADER.pack(MAGIC, flags, channel, seq, 0, length, 0)


def decode_control(body):
    """The control message as a dict, or None when it does not decode."""
    if len(body) < 4:
        return None
    (index,) = struct.unpack_from("<I", body, 0)
    try:
        if index == 0:
            token = body[4:20]
            (cid, name_len) = struct.unpack_from("<HQ", body, 20)
            name = body[30:30 + name_len]
            if len(token) < 16 or len(name) < name_len:
                return None
            itype, mode = struct.unpack_from("<II", body, 30 + name_len)
            if itype > 3 or mode > 2:
                return None
            return {"kind": "announce", "token": token.hex(), "channel": cid,
                    "name": name.decode("utf-8"), "interface_type": TYPES[itype], "mode": MODES[mode]}
        if index == 1:
            (cid,) = struct.unpack_from("<H", body, 4)
            return {"kind": "notice", "channel": cid}
        if index == 2:
            cid, stamp = struct.unpack_from("<HI", body, 4)
            return {"kind": "ping", "channel": cid, "client_timestamp_us": stamp}
        if index == 3:
            cid, server, client = struct.unpack_from("<HII", body, 4)
            return {"kind": "pong", "channel": cid, "client_timestamp_us": client}
    except (struct.error, UnicodeDecodeError):
        return None
    return None


def pong_frame(channel, client_stamp):
    server = int(time.time() * 1e6) & 0xFFFFFFFF
    body = struct.pack("<IHII", 3, channel, server, client_stamp)
    return header(FLAG_CONTROL, channel, 0, len(body)) + body


class Channel:
    def __init__(self, cid):
        self.id = cid
        self.address = None
        self.name = None
        self.interface_type = None
        self.token = None
        self.announces = 0
        self.pings = 0
        self.pongs = 0
        self.data_in = 0
        self.duplicates_in = 0
        self.data_out = 0
        self.silence = False
        self.drop = 0.0
        self.delay_ms = 0
        self.duplicate = False
        self.reorder = False
        self.held = None  # a frame waiting for the next one (reorder)

    def state(self):
        return {k: v for k, v in self.__dict__.items() if k != "held" and k != "address"} | {
            "address": f"{self.address[0]}:{self.address[1]}" if self.address else None}


class Aggregator:
    def __init__(self, listen, relay, control_path):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        roomy(self.sock)
        self.sock.bind(listen)
        self.sock.setblocking(False)
        self.relay_sock = None
        if relay:
            self.relay_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            roomy(self.relay_sock)
            self.relay_sock.connect(relay)
            self.relay_sock.setblocking(False)
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(control_path):
            os.unlink(control_path)
        self.control.bind(control_path)
        self.control.listen(8)
        self.control.setblocking(False)
        self.channels = {}
        self.seen_up = set()
        self.seen_order = collections.deque()
        self.events = []
        self.next_down_seq = 0
        self.turn = 0
        self.timers = []  # (due, order, frame, address)
        self.order = 0
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.sock, selectors.EVENT_READ, self.on_client)
        if self.relay_sock:
            self.sel.register(self.relay_sock, selectors.EVENT_READ, self.on_relay)
        self.sel.register(self.control, selectors.EVENT_READ, self.on_control_accept)

    def channel(self, cid):
        if cid not in self.channels:
            self.channels[cid] = Channel(cid)
        return self.channels[cid]

    def record(self, kind, **fields):
        self.events.append({"time": time.time(), "kind": kind, **fields})

    # The client's side.
    def on_client(self, sock):
        while True:
            try:
                data, address = sock.recvfrom(65536)
            except BlockingIOError:
                return
            if len(data) < 16 or data[0] != MAGIC:
                continue
            ch = self.channel(HEADER.unpack_from(data)[2])
            if ch.delay_ms and not ch.silence:
                # The link's delay applies both ways: what comes in is
                # handled a delay later too.
                self.order += 1
                heapq.heappush(self.timers, (time.monotonic() + ch.delay_ms / 1000, self.order, ("in", data),
                                             address))
                continue
            self.handle_client(data, address)

    def handle_client(self, data, address):
        _, flags, cid, seq, _, length, _ = HEADER.unpack_from(data)
        body = data[16:16 + length]
        if len(body) < length:
            return
        ch = self.channel(cid)
        if ch.silence:
            if flags & FLAG_CONTROL:
                message = decode_control(body)
                if message and message["kind"] == "ping":
                    ch.pings += 1
                    self.record("ping", channel=cid, answered=False,
                                client_timestamp_us=message["client_timestamp_us"])
            return
        ch.address = address
        if flags & FLAG_CONTROL:
            message = decode_control(body)
            if message is None:
                return
            if message["kind"] == "announce":
                ch.announces += 1
                ch.name = message["name"]
                ch.interface_type = message["interface_type"]
                ch.token = message["token"]
                self.record("announce", channel=cid, name=ch.name, interface_type=ch.interface_type,
                            token=ch.token, mode=message["mode"], address=f"{address[0]}:{address[1]}")
            elif message["kind"] == "ping":
                ch.pings += 1
                ch.pongs += 1
                self.record("ping", channel=cid, answered=True,
                            client_timestamp_us=message["client_timestamp_us"])
                self.send_at(ch, pong_frame(cid, message["client_timestamp_us"]), address)
            return
        ch.data_in += 1
        if flags & FLAG_DUPLICATE:
            ch.duplicates_in += 1
        # The first copy of a number to arrive goes on; later copies
        # (Redundant mode) are dropped here.
        if seq in self.seen_up:
            return
        self.seen_up.add(seq)
        self.seen_order.append(seq)
        if len(self.seen_order) > 4096:
            self.seen_up.discard(self.seen_order.popleft())
        self.record("data", channel=cid, seq=seq, length=length, first=body[0] if body else None)
        if self.relay_sock:
            try:
                self.relay_sock.send(body)
            except OSError:
                pass

    # The relay's side: each answer goes down one channel, in turn, with
    # the aggregator's own numbering.
    def on_relay(self, sock):
        while True:
            try:
                payload = sock.recv(65536)
            except BlockingIOError:
                return
            except OSError:
                continue
            live = [c for c in sorted(self.channels.values(), key=lambda c: c.id) if c.address and not c.silence]
            if not live:
                continue
            ch = live[self.turn % len(live)]
            self.turn += 1
            seq = self.next_down_seq
            self.next_down_seq = (self.next_down_seq + 1) & 0xFFFFFFFF
            self.send_down(ch, header(0, ch.id, seq, len(payload)) + payload)

    def send_down(self, ch, frame):
        if ch.drop and random.random() < ch.drop:
            return
        frames = [frame, frame] if ch.duplicate else [frame]
        if ch.reorder:
            if ch.held is None:
                # Sent after the next frame, or alone after 1 ms when none follows.
                ch.held = frame
                self.order += 1
                heapq.heappush(self.timers, (time.monotonic() + 0.001, self.order, None, ch))
                return
            frames = frames + [ch.held]
            ch.held = None
        for f in frames:
            ch.data_out += 1
            self.send_at(ch, f, ch.address)

    def send_at(self, ch, frame, address):
        """Sends now, or after the channel's delay."""
        if ch.delay_ms:
            self.order += 1
            heapq.heappush(self.timers, (time.monotonic() + ch.delay_ms / 1000, self.order, frame, address))
        else:
            self.sock.sendto(frame, address)

    # Control.
    def on_control_accept(self, sock):
        try:
            conn, _ = sock.accept()
        except BlockingIOError:
            return
        conn.setblocking(True)
        conn.settimeout(2)
        try:
            line = conn.makefile("r").readline()
            answer = self.command(json.loads(line))
        except Exception as error:  # a bad request gets its reason back
            answer = {"error": str(error)}
        try:
            conn.sendall((json.dumps(answer) + "\n").encode())
        except OSError:
            pass
        conn.close()

    def command(self, request):
        cmd = request.get("cmd")
        if cmd == "state":
            return {"channels": [c.state() for c in sorted(self.channels.values(), key=lambda c: c.id)],
                    "next_down_seq": self.next_down_seq}
        if cmd == "events":
            return {"events": self.events}
        if cmd == "set":
            ch = self.channel(int(request["channel"]))
            for key in ("silence", "duplicate", "reorder"):
                if key in request:
                    setattr(ch, key, bool(request[key]))
            if "drop" in request:
                ch.drop = float(request["drop"])
            if "delay_ms" in request:
                ch.delay_ms = int(request["delay_ms"])
            self.record("set", channel=ch.id, **{k: v for k, v in request.items() if k not in ("cmd", "channel")})
            return {"ok": True}
        return {"error": f"unknown command {cmd!r}"}

    def run(self):
        print("ready", flush=True)
        while True:
            timeout = None
            if self.timers:
                timeout = max(0.0, self.timers[0][0] - time.monotonic())
            for key, _ in self.sel.select(timeout):
                key.data(key.fileobj)
            now = time.monotonic()
            while self.timers and self.timers[0][0] <= now:
                _, _, frame, target = heapq.heappop(self.timers)
                if isinstance(frame, tuple):  # a delayed incoming datagram
                    self.handle_client(frame[1], target)
                elif frame is None:  # a held frame nothing followed
                    if target.held is not None:
                        frame, target.held = target.held, None
                        self.sock.sendto(frame, target.address)
                else:
                    self.sock.sendto(frame, target)


def endpoint(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", required=True, type=endpoint)
    parser.add_argument("--relay", type=endpoint)
    parser.add_argument("--control", required=True)
    args = parser.parse_args()
    Aggregator(args.listen, args.relay, args.control).run()


if __name__ == "__main__":
    sys.exit(main())
