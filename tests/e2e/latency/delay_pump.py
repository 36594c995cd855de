#!/usr/bin/env python3
"""One end of a delayed point-to-point link built from two TUN devices.

Used where the kernel has no netem qdisc: one pump runs in each namespace,
the two are joined by a SOCK_SEQPACKET socket pair, and every packet the
kernel sends out of this end's TUN device reaches the other end's device
`delay_ms` later. Prints "ready" once the device exists; the caller gives
it its address and brings it up.

    delay_pump.py <tun name> <delay ms> <socket fd>
"""

import fcntl
import heapq
import os
import select
import socket
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def main():
    name, delay_ms, sock_fd = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    link = socket.socket(fileno=sock_fd)
    print("ready", flush=True)
    delay = delay_ms / 1000.0
    pending = []  # (due, sequence, packet)
    sequence = 0
    while True:
        timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else None
        readable, _, _ = select.select([tun, link], [], [], timeout)
        if tun in readable:
            packet = os.read(tun, 65535)
            heapq.heappush(pending, (time.monotonic() + delay, sequence, packet))
            sequence += 1
        if link in readable:
            packet = link.recv(65535)
            if not packet:
                return 0
            try:
                os.write(tun, packet)
            except OSError:
                pass  # the device is not up yet: the packet is lost, as on a wire
        while pending and pending[0][0] <= time.monotonic():
            link.send(heapq.heappop(pending)[2])


if __name__ == "__main__":
    sys.exit(main())
