#!/usr/bin/env python3
"""Captures what the Linux kernel hands an offloading TUN device, and what it
makes of those frames itself, for the split/coalesce table tests.

Run as root inside a private network namespace (nothing on the host changes):

    unshare -n python3 src/tunnel/offload/testdata/capture_fixtures.py src/tunnel/offload/testdata

Three namespaces, all made here:
  N0: TUN "tso0" with IFF_VNET_HDR and TCP/UDP segmentation offload on; the
      sending sockets live here.
  N1: TUN "tso1", the same; the receiving sockets live here. A relay thread
      copies frames (virtio header included) between the two devices, so real
      TCP connections run through them.
  N2: TUN "fwd0" (virtio header) and TUN "seg0" (plain, no offloads), IPv4 and
      IPv6 forwarding on. Each frame kept is written into fwd0; the kernel
      forwards it out of seg0 and, as seg0 offloads nothing, cuts it into
      packets and finishes their checksums in software. Those packets are
      what our split must produce (after the TTL/hop limit is lowered by one,
      as forwarding does).

Output, one file per scenario: records of [u8 kind][u32 LE length][bytes];
kind 1 = a frame read from tso0 (virtio header + packet), kind 2 = one packet
the kernel made of the frame before it.
"""

import ctypes
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time

TUNSETIFF = 0x400454CA
TUNSETOFFLOAD = 0x400454D0
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
IFF_VNET_HDR = 0x4000
TUN_F_CSUM, TUN_F_TSO4, TUN_F_TSO6, TUN_F_TSO_ECN, TUN_F_USO4, TUN_F_USO6 = 0x01, 0x02, 0x04, 0x08, 0x20, 0x40
CLONE_NEWNET = 0x40000000
UDP_SEGMENT = 103

libc = ctypes.CDLL(None, use_errno=True)


def sh(*args):
    subprocess.run(list(args), check=True)


def tun(name, vnet, offloads):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    flags = IFF_TUN | IFF_NO_PI | (IFF_VNET_HDR if vnet else 0)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), flags))
    if offloads:
        fcntl.ioctl(fd, TUNSETOFFLOAD, offloads)
    return fd


def new_ns():
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    sh("ip", "link", "set", "lo", "up")
    return os.open("/proc/self/ns/net", os.O_RDONLY)


def enter(ns_fd):
    if libc.setns(ns_fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def up(name, v4, v6, mtu):
    sh("ip", "link", "set", name, "mtu", str(mtu), "up")
    if v4:
        sh("ip", "addr", "add", v4, "dev", name)
    if v6:
        sh("ip", "-6", "addr", "add", v6, "dev", name, "nodad")


OFFLOADS = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN | TUN_F_USO4 | TUN_F_USO6


class Relay(threading.Thread):
    def __init__(self, a, b):
        super().__init__(daemon=True)
        self.a, self.b = a, b
        self.frames = []  # read from a, in order
        self.running = True

    def run(self):
        while self.running:
            ready, _, _ = select.select([self.a, self.b], [], [], 0.05)
            for fd in ready:
                while True:
                    try:
                        frame = os.read(fd, 70000)
                    except BlockingIOError:
                        break
                    if fd == self.a:
                        self.frames.append(frame)
                        os.write(self.b, frame)
                    else:
                        os.write(self.a, frame)


def gso_type(frame):
    return frame[1] & 0x7F


def forwarded_segments(fwd, seg, frame):
    """What the kernel makes of `frame` when it forwards it to a plain TUN."""
    while True:  # drain anything left over
        try:
            os.read(seg, 70000)
        except BlockingIOError:
            break
    os.write(fwd, frame)
    out = []
    deadline = time.time() + 1.0
    while time.time() < deadline:
        ready, _, _ = select.select([seg], [], [], 0.1)
        if not ready:
            if out:
                break
            continue
        while True:
            try:
                out.append(os.read(seg, 70000))
            except BlockingIOError:
                break
    return out


def save(path, records):
    with open(path, "wb") as f:
        for kind, data in records:
            f.write(struct.pack("<BI", kind, len(data)))
            f.write(data)


def main():
    outdir = sys.argv[1]
    sh("ip", "link", "set", "lo", "up")
    n0 = os.open("/proc/self/ns/net", os.O_RDONLY)
    a = tun("tso0", True, OFFLOADS)
    up("tso0", "10.11.0.1/24", "fd00:11::1/64", 1420)

    n1 = new_ns()
    b = tun("tso1", True, OFFLOADS)
    up("tso1", "10.11.0.2/24", "fd00:11::2/64", 1420)
    listeners = {}
    for family, addr in ((socket.AF_INET, "10.11.0.2"), (socket.AF_INET6, "fd00:11::2")):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.bind((addr, 0))
        s.listen(8)
        listeners[family] = s
    udp_rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp_rx.bind(("10.11.0.2", 0))
    udp6_rx = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    udp6_rx.bind(("fd00:11::2", 0))

    new_ns()
    fwd = tun("fwd0", True, OFFLOADS)
    seg = tun("seg0", False, 0)
    up("fwd0", "10.12.0.1/24", "fd00:12::1/64", 1500)
    up("seg0", "10.13.0.1/24", "fd00:13::1/64", 1500)
    for key in ("net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1", "net.ipv4.conf.all.rp_filter=0",
                "net.ipv4.conf.default.rp_filter=0", "net.ipv4.conf.fwd0.rp_filter=0"):
        sh("sysctl", "-q", "-w", key)
    sh("ip", "route", "add", "10.11.0.2/32", "dev", "seg0")
    sh("ip", "-6", "route", "add", "fd00:11::2/128", "dev", "seg0")

    relay = Relay(a, b)
    relay.start()
    enter(n0)

    def tcp_scenario(family, addr, chunks, nodelay=False):
        lst = listeners[family]
        c = socket.socket(family, socket.SOCK_STREAM)
        if nodelay:
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.connect((addr, lst.getsockname()[1]))
        server, _ = lst.accept()
        start = len(relay.frames)
        for chunk in chunks:
            c.sendall(chunk)
            time.sleep(0.05)
        c.shutdown(socket.SHUT_WR)
        got = 0
        total = sum(len(x) for x in chunks)
        server.settimeout(5)
        while got < total:
            data = server.recv(1 << 20)
            if not data:
                break
            got += len(data)
        time.sleep(0.2)
        c.close()
        server.close()
        time.sleep(0.1)
        return relay.frames[start:]

    def udp_scenario(family, addr, rx, size, payload):
        c = socket.socket(family, socket.SOCK_DGRAM)
        c.setsockopt(socket.IPPROTO_UDP, UDP_SEGMENT, size)
        start = len(relay.frames)
        c.sendto(payload, (addr, rx.getsockname()[1]))
        time.sleep(0.2)
        c.close()
        return relay.frames[start:]

    pattern = bytes(range(256)) * 1024
    scenarios = {
        # Bulk data: super-segments with timestamps, the last one with FIN.
        "tcp4_bulk": tcp_scenario(socket.AF_INET, "10.11.0.2", [pattern[:60000]]),
        "tcp6_bulk": tcp_scenario(socket.AF_INET6, "fd00:11::2", [pattern[7:60007]]),
        # A write that does not fill its last segment: PSH on the last packet.
        "tcp4_psh": tcp_scenario(socket.AF_INET, "10.11.0.2", [pattern[:5000], pattern[:3001]], nodelay=True),
        "udp4_gso": udp_scenario(socket.AF_INET, "10.11.0.2", udp_rx, 1200, pattern[:6100]),
        "udp6_gso": udp_scenario(socket.AF_INET6, "fd00:11::2", udp6_rx, 1000, pattern[3:4503]),
    }
    relay.running = False
    relay.join()

    for name, frames in scenarios.items():
        records = []
        kept = 0
        plain_kept = False
        for frame in frames:
            is_gso = gso_type(frame) != 0
            if is_gso:
                if kept >= 4:
                    continue
                kept += 1
            else:
                # One frame without segmentation whose checksum is left to us.
                if plain_kept or not (frame[0] & 1) or len(frame) < 60:
                    continue
                plain_kept = True
            segments = forwarded_segments(fwd, seg, frame)
            records.append((1, frame))
            records.extend((2, s) for s in segments)
            print(f"{name}: frame of {len(frame)} bytes, gso {frame[1]}, {len(segments)} packets")
        save(os.path.join(outdir, name + ".bin"), records)


if __name__ == "__main__":
    main()
