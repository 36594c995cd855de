#!/usr/bin/env python3
"""TCP throughput through our WireGuard tunnel beside a wireguard-go pair.

Two network namespaces joined by one veth pair (198.51.100.1/24 and
198.51.100.2/24). On that same path, one after the other:
  1. the bare veth (for reference),
  2. a wireguard-go pair (10.98.0.1 <-> 10.98.0.2),
  3. a pair of our packet loops, quorvel_tunnel_peer (10.97.0.1 <-> 10.97.0.2),
     with TUN offloads, then
  4. the same pair without them (--offload off),
our pair once per --workers count (crypto worker threads per direction;
0 is the loop alone, the default runs 0, 1 and 2),
each measured with `iperf3 -t SECONDS`, one TCP stream and then four. For
each run it prints the rate, the CPU seconds per GB carried of each side (the
sending and receiving tunnel processes a and b and, for the bare veth, the
two iperf3 processes) and the sender's TCP retransmits. Then the machine's
single-core ChaCha20-Poly1305 rate from `openssl speed` and the load average
seen while it ran (the machine may be shared). Needs root.

    sudo bench/tunnel_throughput/run_benchmark.py --peer build/default/tests/e2e/wireguard/quorvel_tunnel_peer
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e", "lib"))
import netns  # noqa: E402
from wireguard_relay import WireGuardRelay, genkey  # noqa: E402

A_VETH, B_VETH = "198.51.100.1", "198.51.100.2"
TICK = os.sysconf("SC_CLK_TCK")


def group_cpu(pgid):
    """CPU seconds (user + system) of every process in a process group."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid:  # field 5: pgrp
            total += int(fields[11]) + int(fields[12])  # fields 14, 15: utime, stime
    return total / TICK


def iperf(topo, server_ns, client_ns, address, seconds, streams=1, sides=None):
    """Rate in Gbit/s and CPU s/GB per side: {"rate": r, "cpu": {"a": .., "b": ..}} or None.
    `sides` maps a side name to a process group whose CPU is counted; without
    it the two iperf3 processes are the sides."""
    server = server_ns.spawn(["iperf3", "-s", "-1", "-B", address])
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if server_ns.run(["ss", "-Hltn", "sport = :5201"], check=False).stdout.strip():
            break
        time.sleep(0.05)
    before = {k: group_cpu(g) for k, g in (sides or {}).items()}
    out = client_ns.run(["iperf3", "-c", address, "-t", str(seconds), "-P", str(streams), "-J"], check=False,
                        timeout=seconds + 30)
    after = {k: group_cpu(g) for k, g in (sides or {}).items()}
    topo.stop(server)
    if out.returncode != 0:
        print(f"iperf3 to {address} failed ({out.returncode}): {(out.stdout + out.stderr)[-300:]}", file=sys.stderr)
        return None
    end = json.loads(out.stdout)["end"]
    received = end["sum_received"]
    gbytes = received["bytes"] / 1e9
    if sides:
        cpu = {k: (after[k] - before[k]) / gbytes for k in sides}
    else:
        # iperf3's own figures: percent of one core over the run.
        util = end["cpu_utilization_percent"]
        cpu = {"a": util["host_total"] / 100 * received["seconds"] / gbytes,
               "b": util["remote_total"] / 100 * received["seconds"] / gbytes}
    return {"rate": received["bits_per_second"] / 1e9, "cpu": cpu,
            "retransmits": end.get("sum_sent", {}).get("retransmits", 0)}


def wait_ping(ns, address, timeout):
    return netns.wait_for(lambda: ns.run(["ping", "-c", "1", "-W", "1", address], check=False).returncode == 0,
                          timeout, interval=0.2)


def chacha_limit():
    out = subprocess.run(["openssl", "speed", "-elapsed", "-seconds", "2", "-evp", "chacha20-poly1305"],
                         capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.lower().startswith("chacha20-poly1305"):
            fields = line.split()[1:]
            # Columns: 16, 64, 256, 1024, 8192, 16384 bytes, in kB/s ("1234.56k").
            rates = [float(f.rstrip("k")) * 1000 for f in fields]
            return {"1024": rates[3] * 8 / 1e9, "16384": rates[-1] * 8 / 1e9}
    return None


def wireguard_go_pair(topo, a, b, both):
    """Runs `both` over a wireguard-go pair (10.98.0.1 <-> 10.98.0.2) on the veth path."""
    wg_a = WireGuardRelay(topo, a, "10.98.0.1/24", 51820, name=topo.ifname("wga"))
    wg_b = WireGuardRelay(topo, b, "10.98.0.2/24", 51820, name=topo.ifname("wgb"))
    wg_a.start()
    wg_b.start()
    wg_a.add_peer(wg_b.public_key, "10.98.0.2/32", f"{B_VETH}:51820")
    wg_b.add_peer(wg_a.public_key, "10.98.0.1/32", f"{A_VETH}:51820")
    if wait_ping(a, "10.98.0.2", 20):
        both("wireguard-go pair", b, a, "10.98.0.2", {"a": wg_a.process.pid, "b": wg_b.process.pid})
    wg_a.stop()
    wg_b.stop()


def gate_decisions(log_path):
    """What each direction's worker gate decided over a peer's run, from the
    line the packet loop logs as it ends: {direction: {windows, open_windows,
    switches}}."""
    out = {}
    try:
        with open(log_path) as f:
            for line in f:
                if "Crypto worker gate" not in line:
                    continue
                fields = dict(re.findall(r"(\w+)=(\S+)", line))
                if "direction" in fields:
                    out[fields["direction"]] = {k: int(fields.get(k, 0)) for k in ("windows", "open_windows", "switches")}
    except OSError:
        pass
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True, help="path of quorvel_tunnel_peer")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--threads", type=int, default=1, help="runtime threads of each quorvel peer")
    parser.add_argument("--workers", type=int, nargs="*", default=[0, 1, 2],
                        help="crypto worker counts per direction to measure our pair with (0: no workers)")
    parser.add_argument("--offload", nargs="*", choices=["on", "off"], default=["on", "off"],
                        help="measure our pair with offloads, without, or both (the default)")
    parser.add_argument("--streams", type=int, nargs="*", default=[1, 4], help="iperf3 stream counts to run")
    parser.add_argument("--ours-only", action="store_true",
                        help="leave out the raw veth and the wireguard-go pair (quick comparisons of our builds)")
    parser.add_argument("--perf", metavar="DIR",
                        help="record `perf record -g` of each side of our pair into DIR during its first run")
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "iperf3", "ping", "openssl", "ss"])
    figures = {}
    loads = [os.getloadavg()[0]]
    # Our pair with offloads and without, each with every worker count asked for.
    runs = []
    for offload in args.offload:
        for workers in args.workers:
            label = "quorvel, " + ("offloads" if offload == "on" else "no offloads")
            if workers:
                label += f", {workers} wk"
            runs.append((label, offload, workers))

    def both(name, server_ns, client_ns, address, sides=None, profile=False):
        for streams in args.streams:
            recorders = []
            if profile and args.perf and streams == args.streams[0]:
                os.makedirs(args.perf, exist_ok=True)
                for side, pid in sides.items():
                    out = os.path.join(args.perf, re.sub(r"[^a-z0-9]+", "_", name) + f"_{side}.data")
                    recorders.append(subprocess.Popen(["perf", "record", "-q", "-g", "-p", str(pid), "-o", out],
                                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            figures[(name, streams)] = iperf(topo, server_ns, client_ns, address, args.seconds, streams, sides)
            for r in recorders:
                r.send_signal(2)
                r.wait(timeout=60)
            loads.append(os.getloadavg()[0])

    with netns.Topology("bench") as topo:
        work = topo.temp_dir("keys")
        a = topo.namespace("a")
        b = topo.namespace("b")
        topo.veth(a, A_VETH + "/24", b, B_VETH + "/24")

        if not args.ours_only:
            both("raw veth", b, a, B_VETH)
            wireguard_go_pair(topo, a, b, both)

        # Our pair, with offloads and without: each side binds its port and
        # talks to the other's.
        keys = {side: genkey() for side in "ab"}
        for label, offload, workers in runs:
            peers = {}
            # b first, a once b listens: a's initiation then finds b ready. Two
            # initiations that cross are both lost (each side's own handshake
            # state gives way to the other's), and the retransmit timer takes
            # 5 s or more to settle it.
            for side, ns, inner, me, other in (("b", b, "10.97.0.2", B_VETH, A_VETH),
                                               ("a", a, "10.97.0.1", A_VETH, B_VETH)):
                key_file = os.path.join(work, f"{side}.key")
                with open(key_file, "w") as f:
                    f.write(keys[side][0] + "\n")
                os.chmod(key_file, 0o600)
                other_side = "b" if side == "a" else "a"
                peers[side] = ns.spawn([args.peer, "--tun", topo.ifname("qv" + side), "--address", inner,
                                        "--netmask", "255.255.255.0", "--mtu", "1420",
                                        "--private-key-file", key_file, "--peer-public-key", keys[other_side][1],
                                        "--bind", f"{me}:51821", "--endpoint", f"{other}:51821",
                                        "--offload", offload, "--threads", str(args.threads),
                                        "--crypto-workers", str(workers)],
                                       # Its log (standard output) holds what the worker gate decided.
                                       stdout=open(os.path.join(work, f"{side}.log"), "w"),
                                       stderr=subprocess.STDOUT)
                if side == "b":
                    netns.wait_for(lambda: b.run(["ss", "-Huan", "sport = :51821"], check=False).stdout.strip(), 10,
                                   interval=0.05)
            if wait_ping(a, "10.97.0.2", 30):
                both(label, b, a, "10.97.0.2", {"a": peers["a"].pid, "b": peers["b"].pid}, profile=True)
            else:
                print(f"{label}: no ping through the tunnel within 30 s", file=sys.stderr)
                for side in "ab":
                    with open(os.path.join(work, f"{side}.log")) as f:
                        print(f"  {side}: " + "  ".join(f.readlines()[-8:]), file=sys.stderr)
            for p in peers.values():
                topo.stop(p)
            if workers:
                figures[("gate", label)] = {side: gate_decisions(os.path.join(work, f"{side}.log")) for side in "ab"}
            # The next pair needs the device names back.
            netns.wait_for(lambda: a.run(["ip", "link", "show", topo.ifname("qva")], check=False).returncode != 0, 10)

    if not args.ours_only:
        figures["chacha20-poly1305"] = chacha_limit()

    print(f"TCP throughput over one veth path, iperf3 {args.seconds} s per run (nproc {os.cpu_count()}, "
          f"load average {min(loads):.1f}-{max(loads):.1f} while it ran). CPU s/GB: sender side a, receiver side b "
          "(the tunnel processes; iperf3 itself for the bare veth).")
    heads = [f"{str(n) + (' stream' if n == 1 else ' streams'):>10} {'CPU a':>7} {'CPU b':>7} {'retr':>6}"
             for n in args.streams]
    print(f"  {'':26} " + "   ".join(heads))
    for name in ([] if args.ours_only else ["raw veth", "wireguard-go pair"]) + [r[0] for r in runs]:
        cells = []
        for streams in args.streams:
            f = figures.get((name, streams))
            if f:
                cells.append(f"{f['rate']:>5.2f} Gb/s {f['cpu']['a']:>7.2f} {f['cpu']['b']:>7.2f} {f['retransmits']:>6}")
            else:
                cells.append(f"{'failed':>10} {'':>7} {'':>7} {'':>6}")
        print(f"  {name:26} " + "   ".join(cells))
    veth = figures.get(("raw veth", 1))
    ours = None
    for label, offload, workers in runs:
        f = figures.get((label, 1))
        if offload != "on" or not f:
            continue
        ours = ours or f
        share = f", {f['rate'] / veth['rate'] * 100:.0f} % of raw veth" if veth else ""
        print(f"  one stream with offloads, {workers} crypto workers: {f['rate']:.2f} Gbit/s{share}, "
              f"{max(f['cpu'].values()):.2f} CPU s/GB on the busier side (target >= 8 Gbit/s, <= 2 CPU s/GB)")
    # With workers the loop hands batches over only while its gate is open:
    # sender a encrypts (send), receiver b decrypts (receive).
    for label, offload, workers in runs:
        gate = figures.get(("gate", label))
        if not gate:
            continue
        cells = []
        for side, direction in (("a", "send"), ("b", "receive")):
            g = gate[side].get(direction)
            if g and g["windows"]:
                cells.append(f"{side} {direction} open {g['open_windows'] / g['windows'] * 100:.0f} % of "
                             f"{g['windows']} windows, {g['switches']} switches")
            else:
                cells.append(f"{side} {direction}: no record")
        print(f"  gate, {label}: " + "; ".join(cells))
    chacha = figures.get("chacha20-poly1305")
    if chacha:
        print(f"  openssl speed -evp chacha20-poly1305, one core: {chacha['1024']:.2f} Gbit/s at 1024-byte "
              f"blocks, {chacha['16384']:.2f} Gbit/s at 16384-byte blocks")
    return 0 if ours else 1


if __name__ == "__main__":
    sys.exit(main())
