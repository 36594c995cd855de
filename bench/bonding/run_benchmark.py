#!/usr/bin/env python3
"""Bonded tunnel throughput and latency per mode, beside one link and the
plain tunnel, on the same namespaces.

The network of tests/e2e/bonding_modes/shaped_links.py: a client namespace
with two links (eth0, wlan0) to an aggregator namespace, each limited to
--rate Mbit/s both ways with tc tbf (0: not limited), the stand-in
aggregator (tools/aggregator, Python) and a wireguard-go relay. One after
the other:
  1. the bare link eth0 (no tunnel),
  2. the plain tunnel (TunnelManager without bonding, straight to the
     relay over eth0),
  3. the bonded tunnel over one link (Speed mode, wlan0 cut at the
     aggregator and marked down),
  4. the bonded tunnel over both links in Speed, Redundant and Quality
     (live mode changes of one connection).
For each: one TCP stream up (client to relay) and down (iperf3 -R) for
--seconds, the ping round trip through an idle path and during the upload,
and the round trip added over the plain tunnel (medians). Then, for Speed and
Redundant, the longest receiver gap of an upload while wlan0 is cut
halfway. Needs root. The aggregator stand-in is a Python program: its
forwarding is part of every bonded figure (and its limit, unshaped).

    sudo bench/bonding/run_benchmark.py --client build/default/tests/e2e/bonding/quorvel_bonded_tunnel_client \\
        --aggregator tools/aggregator/aggregator.py
"""

import argparse
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "bonding_modes"))
import shaped_links  # noqa: E402
from shaped_links import AGGREGATOR, ShapedLinks, longest_stall, netns  # noqa: E402

DOWN = ("Degraded", "Failed")


def measure(net, seconds, address=shaped_links.RELAY_IP):
    """Up and down rate in Mbit/s, idle and loaded ping in ms."""
    idle = net.ping(40, target=address)["median_ms"]
    loaded = {}

    def ping_during():
        loaded.update(net.ping(int(seconds / 0.05), target=address))
    pinger = threading.Thread(target=ping_during)
    started = []

    def start(elapsed):
        if not started and elapsed >= 1:  # after iperf3's warm-up second
            started.append(elapsed)
            pinger.start()
    up = net.iperf(seconds, during=start, address=address)["mbit"]
    if started:
        pinger.join()
    down = net.iperf(seconds, reverse=True, address=address)["mbit"]
    return {"up": up, "down": down, "idle_ms": idle, "loaded_ms": loaded.get("median_ms")}


def cut_gap(net, seconds, rate_mbit):
    """Longest gap at the receiver (intervals under a tenth of one link's
    rate) of an upload with wlan0 cut halfway, and the rate."""
    cut = []

    def cut_midway(elapsed):
        if not cut and elapsed >= 1 + seconds / 2:
            net.silence("wlan0", True)
            cut.append(elapsed)
    result = net.iperf(seconds, during=cut_midway)
    net.silence("wlan0", False)
    floor = (rate_mbit or 1000) * 1e6 / 8 * 0.1 / 10
    return longest_stall(result["intervals"], floor), result["mbit"]


def settle(net):
    """Waits for wlan0 to come back after a cut, then lets one stream run
    unmeasured: right after, its share starts small (its loss is still high
    and its bandwidth sample 0), and the upload over links of unequal queues
    reaches the relay out of order (the stand-in aggregator does not sort
    what goes up), which costs TCP a few seconds of a lower rate."""
    net.wait_states({"wlan0": ("Active",)}, 10)
    net.iperf(3)


def fmt(value, spec=".1f"):
    return "-" if value is None else format(value, spec)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True, help="path of quorvel_bonded_tunnel_client")
    parser.add_argument("--aggregator", required=True, help="path of tools/aggregator/aggregator.py")
    parser.add_argument("--rate", type=int, default=20, help="Mbit/s per link and direction, 0 = not limited")
    parser.add_argument("--seconds", type=int, default=5)
    args = parser.parse_args()
    netns.skip_unless_available(shaped_links.PROGRAMS)
    loads = [os.getloadavg()[0]]
    rows = []
    with netns.Topology("bondbench") as topo:
        net = ShapedLinks(topo, args.aggregator, args.rate)
        rows.append(("bare link eth0", measure(net, args.seconds, address=AGGREGATOR)))

        net.connect(args.client, None)
        rows.append(("plain tunnel over eth0", measure(net, args.seconds)))
        net.disconnect()
        loads.append(os.getloadavg()[0])

        tunnel = net.connect(args.client, "Speed")
        if not net.wait_states({"eth0": ("Active",), "wlan0": ("Active",)}, 10):
            raise SystemExit(f"channels not both active: {tunnel.channels()}")
        net.silence("wlan0", True)
        net.wait_states({"wlan0": DOWN}, 10)
        rows.append(("bonded, one link (Speed)", measure(net, args.seconds)))
        net.silence("wlan0", False)
        settle(net)

        gaps = {}
        for mode in ("Speed", "Redundant", "Quality"):
            tunnel.command(f"mode {mode}")
            rows.append((f"bonded {mode}, two links", measure(net, args.seconds)))
            loads.append(os.getloadavg()[0])
            if mode in ("Speed", "Redundant"):
                gaps[mode] = cut_gap(net, args.seconds, args.rate)
                settle(net)
        net.disconnect()

    limit = f"{args.rate} Mbit/s each way (tc tbf)" if args.rate else "not rate-limited"
    print(f"\nTwo links of {limit}, stand-in aggregator, wireguard-go relay; one TCP stream, "
          f"{args.seconds} s each")
    plain = dict(rows)["plain tunnel over eth0"]
    one = dict(rows)["bonded, one link (Speed)"]
    print("(ping: the median round trip of 40 through an idle path, and during the upload)")
    print(f"{'path':<28}{'up Mbit/s':>10}{'down Mbit/s':>12}{'ping ms':>9}{'+ms vs plain':>13}"
          f"{'loaded ms':>10}{'up vs one link':>15}")
    for name, r in rows:
        added = r["idle_ms"] - plain["idle_ms"] if r["idle_ms"] is not None and plain["idle_ms"] else None
        ratio = r["up"] / one["up"] if one["up"] else None
        print(f"{name:<28}{fmt(r['up']):>10}{fmt(r['down']):>12}{fmt(r['idle_ms'], '.2f'):>9}"
              f"{fmt(added, '+.2f'):>13}{fmt(r['loaded_ms'], '.1f'):>10}{fmt(ratio, '.2f') + 'x':>15}")
    print("(The stand-in aggregator sends each datagram to the client once, over the links in turn, in every "
          "mode: Redundant copies only the uploads.)")
    print("\nwlan0 cut halfway through an upload: longest gap at the receiver (under a tenth of one link)")
    for mode, (gap, rate) in gaps.items():
        print(f"  {mode:<10} {gap:.1f} s, {rate:.1f} Mbit/s over the run")
    print(f"\nload average during the runs: {', '.join(f'{v:.2f}' for v in loads)} "
          f"({os.cpu_count()} cores; the machine may be shared)")


if __name__ == "__main__":
    main()
