#!/usr/bin/env python3
"""Latency probes across a link with a known delay.

A client namespace and a relay namespace share a link whose two ends each
delay their egress by half the round trip: a veth pair with tc netem, or,
on a kernel without the netem qdisc, two TUN devices joined by a small
delaying pump (delay_pump.py). The relay
listens on TCP; 203.0.113.7 is routed to the relay, which does not forward,
so probes to it are dropped without an answer (a blackholed server).

Checks: a probe reports the configured round trip (never less, and well
under two round trips even on a loaded machine); a blackholed server gives
no value after about 3 s; 200 probes at once take about as long as the
slowest one.
"""

import argparse
import os
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns  # noqa: E402

RTT_MS = 60
PORT = 51820
LISTENER = r"""
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("198.51.100.1", int(sys.argv[1]))); s.listen(1024)
print("ready", flush=True)
while True:
    c, _ = s.accept(); c.close()
"""


def delayed_link(topo, client, relay):
    """Joins client (198.51.100.2) and relay (198.51.100.1) with RTT_MS of
    round trip; returns the client's interface name."""
    half = f"{RTT_MS // 2}ms"
    end_c, end_r = topo.veth(client, "198.51.100.2/24", relay, "198.51.100.1/24")
    netem = client.run(["tc", "qdisc", "add", "dev", end_c, "root", "netem", "delay", half, "limit", "10000"],
                       check=False)
    if netem.returncode == 0:
        relay.run(["tc", "qdisc", "add", "dev", end_r, "root", "netem", "delay", half, "limit", "10000"])
        print(f"link: veth with tc netem {half} each way", flush=True)
        return end_c
    client.run(["ip", "link", "del", end_c])
    print(f"link: tc netem unavailable ({netem.stderr.strip()}); TUN pump {half} each way", flush=True)
    pump = os.path.join(os.path.dirname(os.path.abspath(__file__)), "delay_pump.py")
    left, right = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    ends = []
    for ns, short, sock, cidr in ((client, "lc", left, "198.51.100.2/24"), (relay, "lr", right, "198.51.100.1/24")):
        name = topo.ifname(short)
        process = ns.spawn([sys.executable, pump, name, str(RTT_MS / 2), str(sock.fileno())],
                           pass_fds=(sock.fileno(),), stdout=subprocess.PIPE, text=True)
        if process.stdout.readline().strip() != "ready":
            raise RuntimeError("delay pump did not start")
        ns.run(["ip", "addr", "add", cidr, "dev", name])
        ns.run(["ip", "link", "set", name, "up"])
        ends.append(name)
    left.close()
    right.close()
    return ends[0]


def probe(client, tool, targets):
    out = client.output([tool, *targets], timeout=30)
    lines = out.strip().splitlines()
    results = {}
    order = []
    for line in lines[:-1]:
        target, value = line.split()
        order.append(target)
        results.setdefault(target, []).append(None if value == "none" else int(value))
    total = int(lines[-1].split()[1])
    return order, results, total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    netns.skip_unless_available(["tc", "python3"])

    failures = []

    def check(ok, text):
        print(("ok   " if ok else "FAIL ") + text, flush=True)
        if not ok:
            failures.append(text)

    with netns.Topology("lat") as topo:
        client = topo.namespace("client")
        relay = topo.namespace("relay")
        link_c = delayed_link(topo, client, relay)
        client.run(["ip", "route", "add", "203.0.113.0/24", "dev", link_c])
        relay.run(["sysctl", "-qw", "net.ipv4.ip_forward=0"])
        listener = relay.spawn([sys.executable, "-c", LISTENER, str(PORT)], stdout=subprocess.PIPE, text=True)
        if listener.stdout.readline().strip() != "ready":
            check(False, "relay listener started")
            return 1

        open_target = f"198.51.100.1:{PORT}"
        refused_target = f"198.51.100.1:{PORT + 1}"
        blackhole = f"203.0.113.7:{PORT}"

        # Warm the neighbour cache so the first SYN does not wait for ARP.
        probe(client, args.probe, [open_target])
        # A busy machine can only add time (most of all to the user-space
        # pump), never take it away: no value may fall below the link's
        # delay. The best of a few rounds is judged by its ratio to the
        # delay: well under two round trips (a probe that counts more than
        # its one connect), however loaded the machine; the rounds stop early
        # once one comes close.
        rtts, refused = [], []
        for _ in range(10):
            _, results, _ = probe(client, args.probe, [open_target, refused_target])
            rtts.append(results[open_target][0])
            refused.append(results[refused_target][0])
            if rtts[-1] is not None and rtts[-1] <= RTT_MS + 8:
                break
        answered = [v for v in rtts if v is not None]
        check(len(answered) == len(rtts) and min(answered) >= RTT_MS and min(answered) < RTT_MS * 1.8,
              f"delayed relay reports the round trip: {rtts} ms for {RTT_MS} ms configured")
        check(all(v is None for v in refused), "a refusing port gives no value")

        _, results, total = probe(client, args.probe, [blackhole])
        check(results[blackhole][0] is None, "a blackholed server gives no value")
        # Never before its 3 s limit; the upper bound leaves room for a loaded
        # machine and still catches a probe left to the system's own
        # connect time-out (minutes).
        check(2900 <= total <= 6000, f"the blackholed probe gives up after about 3 s ({total} ms)")

        targets = [open_target] * 199 + [blackhole]
        order, results, total = probe(client, args.probe, targets)
        values = results[open_target]
        check(order == targets, "results come in target order")
        check(all(v is not None for v in values), f"all 199 reachable probes answered ({values.count(None)} missing)")
        check(max(v for v in values if v is not None) < 1500,
              f"parallel probes are not queued behind each other (slowest {max(v or 0 for v in values)} ms)")
        check(2900 <= total <= 6000, f"200 probes take about as long as the slowest one ({total} ms)")

    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
