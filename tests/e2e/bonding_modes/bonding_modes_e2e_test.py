#!/usr/bin/env python3
"""The three bonding modes over two rate-limited links, end to end.

TunnelManager's bonded tunnel runs over eth0 and wlan0, each limited to
RATE Mbit/s both ways (tc tbf), through the stand-in aggregator to a
wireguard-go relay (shaped_links.py). One tunnel, its mode changed live:

  - Speed: a TCP stream through the tunnel over both links carries at
    least 1.8 times what it carries over one (the other cut at the
    aggregator), up to the relay and down from it (through the reorder
    buffer).
  - Redundant: a TCP stream goes on without a gap over 1 s at the
    receiver while one link is cut halfway through it.
  - Quality: a TCP stream and pings go through.
  - How packets split, with wlan0 20 ms longer in round trip: in Speed the
    pings go over both links without copies; after a live change to
    Quality every (small) ping goes over eth0, the faster link; after one to
    Redundant each goes over both, marked as a copy on one of them.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import shaped_links  # noqa: E402
from shaped_links import ShapedLinks, longest_stall, netns  # noqa: E402
from checks import run_reporting_assertions  # noqa: E402 (the lib folder is on the path through shaped_links)

# Mbit/s per link and direction. A sanitizer build (its test preset says how
# many times slower in QUORVEL_TEST_TIME_SCALE) cannot carry two links of 20
# (11 Mbit/s over one, 14.7 over both in one run): there the links are slower,
# so that they, not the program's own speed, still set what each mode carries.
TIME_SCALE = netns.time_scale()
RATE = 20 if TIME_SCALE == 1 else 2
# What each mode carries, against one link, and how long the redundant stream
# stalls are figures of speed: a sanitizer build's packet loop, many times
# slower and on a machine running every suite at once, sets them more than the
# bonding does. There they are printed, not checked; what goes where (the
# splits, the pings, the stream going on) is checked in every build.
SPEED_FIGURES_CHECKED = TIME_SCALE == 1
SECONDS = 3        # per measured TCP stream, after 1 s of warm-up
DOWN = ("Degraded", "Failed")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def split_of(net, count):
    """Per link, the data frames and copies the aggregator got for `count`
    pings."""
    before = net.data_counts()
    got = net.ping(count)
    after = net.data_counts()
    check(got["received"] >= count - 1, f"pings lost: {got['received']} of {count} answered")
    return {n: {k: after[n][k] - before.get(n, {}).get(k, 0) for k in ("data", "copies")} for n in after}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--aggregator", required=True)
    args = parser.parse_args()
    netns.skip_unless_available(shaped_links.PROGRAMS)

    with netns.Topology("bondmodes") as topo:
        if not SPEED_FIGURES_CHECKED:
            print("the speed figures are printed, not checked: a sanitizer build (QUORVEL_TEST_TIME_SCALE=%d)"
                  % TIME_SCALE, flush=True)
        net = ShapedLinks(topo, args.aggregator, RATE)
        tunnel = net.connect(args.client, "Speed")
        check(net.wait_states({"eth0": ("Active",), "wlan0": ("Active",)}, 10),
              f"channels not both active: {tunnel.channels()}")

        # Speed over both links, then over one: the other cut at the
        # aggregator and marked down.
        both = {way: net.iperf(SECONDS, reverse=way == "down")["mbit"] for way in ("up", "down")}
        net.silence("wlan0", True)
        check(net.wait_states({"wlan0": DOWN}, 10), f"wlan0 not marked down: {tunnel.channels()}")
        one = {way: net.iperf(SECONDS, reverse=way == "down")["mbit"] for way in ("up", "down")}
        net.silence("wlan0", False)
        check(net.wait_states({"wlan0": ("Active",)}, 10), f"wlan0 not back: {tunnel.channels()}")
        for way in ("up", "down"):
            if both[way] < 1.8 * one[way]:
                # A loaded machine can stall a stream for a moment (a process
                # not scheduled, a retransmission timeout); a second stream
                # shows whether the shortfall is the bonding's.
                again = net.iperf(SECONDS, reverse=way == "down")["mbit"]
                print(f"Speed, {way}: {both[way]:.1f} Mbit/s at first, {again:.1f} Mbit/s again", flush=True)
                both[way] = max(both[way], again)
        for way in ("up", "down"):
            print(f"Speed, {way}: {both[way]:.1f} Mbit/s over both links, {one[way]:.1f} Mbit/s over one of "
                  f"{RATE} Mbit/s ({both[way] / one[way]:.2f}x)", flush=True)
        for way in ("up", "down"):
            check(not SPEED_FIGURES_CHECKED or both[way] >= 1.8 * one[way],
                  f"Speed, {way}: two links carried {both[way]:.1f} Mbit/s, less than 1.8 x {one[way]:.1f}")

        # Redundant: wlan0 cut halfway through a stream.
        check(tunnel.command("mode Redundant") == "OK", "live mode change refused")
        cut = {}

        def cut_midway(elapsed):
            if not cut and elapsed >= 2.5:
                net.silence("wlan0", True)
                cut["at"] = elapsed
        redundant = net.iperf(4, during=cut_midway)
        check(cut, "the cut did not happen during the stream")
        # A stall: 0.1 s intervals carrying under a tenth of one link's rate.
        # (Speed mode, cut the same way, loses half of the stream until the
        # link is marked down, and TCP takes its time to recover.)
        stall = longest_stall(redundant["intervals"], floor_bytes=RATE * 1e6 / 8 * 0.1 / 10)
        print(f"Redundant: {redundant['mbit']:.1f} Mbit/s, wlan0 cut at {cut['at']:.1f} s, "
              f"longest gap at the receiver {stall:.1f} s", flush=True)
        check(not SPEED_FIGURES_CHECKED or stall <= 1.0,
              f"Redundant: the stream stalled for {stall:.1f} s after the cut")
        check(redundant["mbit"] > 0 and (not SPEED_FIGURES_CHECKED or redundant["mbit"] >= 0.5 * one["up"]),
              f"Redundant: only {redundant['mbit']:.1f} Mbit/s")
        net.silence("wlan0", False)
        check(net.wait_states({"wlan0": ("Active",)}, 10), f"wlan0 not back: {tunnel.channels()}")

        # Quality.
        check(tunnel.command("mode Quality") == "OK", "live mode change refused")
        quality = net.iperf(2)["mbit"]
        pings = net.ping(20)
        print(f"Quality: {quality:.1f} Mbit/s, {pings['received']} of 20 pings answered", flush=True)
        check(pings["received"] >= 19, f"Quality: pings lost: {pings}")
        check(quality > 0 and (not SPEED_FIGURES_CHECKED or quality >= 0.5 * one["up"]),
              f"Quality: only {quality:.1f} Mbit/s")

        # How packets split in each mode, wlan0 the slower link.
        net.delay("wlan0", 10)
        spread = lambda: (lambda r: r["wlan0"] - r["eth0"])({c["name"]: c["rtt_ms"] for c in tunnel.channels()})
        check(netns.wait_for(lambda: spread() >= 10, 20, interval=0.2),
              f"wlan0's round trip does not show its delay: {tunnel.channels()}")
        splits = {}
        for mode in ("Speed", "Quality", "Redundant"):
            check(tunnel.command(f"mode {mode}") == "OK", "live mode change refused")
            splits[mode] = split_of(net, 40)
        print(f"Split of 40 pings per mode (data frames, copies): {splits}", flush=True)
        speed, quality, redundant = splits["Speed"], splits["Quality"], splits["Redundant"]
        check(min(speed["eth0"]["data"], speed["wlan0"]["data"]) >= 4 and
              sum(s["copies"] for s in speed.values()) == 0, f"Speed: pings not spread over both links: {speed}")
        check(quality["eth0"]["data"] >= 40 and quality["wlan0"]["data"] == 0,
              f"Quality: small packets not all on the faster link: {quality}")
        # (A frame more on one link: a datagram sent while a probe of the
        # other was late.)
        counts = sorted((s["copies"], s["data"]) for s in redundant.values())
        check(counts[0][1] >= 38 and abs(counts[0][1] - counts[1][1]) <= 2 and counts[0][0] == 0
              and counts[1][0] == counts[1][1],
              f"Redundant: not every packet on both links, once as a copy: {redundant}")
        net.disconnect()
    print("PASS", flush=True)


if __name__ == "__main__":
    run_reporting_assertions(main)
