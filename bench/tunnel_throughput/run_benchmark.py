#!/usr/bin/env python3
"""TCP throughput through our WireGuard tunnel beside a wireguard-go pair.

Two network namespaces joined by one veth pair (198.51.100.1/24 and
198.51.100.2/24). On that same path, one after the other:
  1. the bare veth (for reference),
  2. a wireguard-go pair (10.98.0.1 <-> 10.98.0.2),
  3. a pair of our packet loops, quorvel_tunnel_peer (10.97.0.1 <-> 10.97.0.2),
each measured with `iperf3 -t SECONDS` (one TCP stream). Then prints the
figures, our/wireguard-go ratio and the machine's single-core
ChaCha20-Poly1305 rate from `openssl speed`. Needs root.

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


def iperf(topo, server_ns, client_ns, address, seconds, streams=1):
    server = server_ns.spawn(["iperf3", "-s", "-1", "-B", address])
    time.sleep(0.5)
    out = client_ns.run(["iperf3", "-c", address, "-t", str(seconds), "-P", str(streams), "-J"], check=False,
                        timeout=seconds + 30)
    topo.stop(server)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout)["end"]["sum_received"]["bits_per_second"] / 1e9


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True, help="path of quorvel_tunnel_peer")
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "iperf3", "ping", "openssl"])
    figures = {}

    with netns.Topology("bench") as topo:
        work = topo.temp_dir("keys")
        a = topo.namespace("a")
        b = topo.namespace("b")
        topo.veth(a, A_VETH + "/24", b, B_VETH + "/24")

        figures["veth"] = iperf(topo, b, a, B_VETH, args.seconds)

        # wireguard-go pair.
        wg_a = WireGuardRelay(topo, a, "10.98.0.1/24", 51820, name=topo.ifname("wga"))
        wg_b = WireGuardRelay(topo, b, "10.98.0.2/24", 51820, name=topo.ifname("wgb"))
        wg_a.start()
        wg_b.start()
        wg_a.add_peer(wg_b.public_key, "10.98.0.2/32", f"{B_VETH}:51820")
        wg_b.add_peer(wg_a.public_key, "10.98.0.1/32", f"{A_VETH}:51820")
        if wait_ping(a, "10.98.0.2", 20):
            figures["wireguard-go"] = iperf(topo, b, a, "10.98.0.2", args.seconds)
        wg_a.stop()
        wg_b.stop()

        # Our pair: each side binds its port and talks to the other's.
        keys = {side: genkey() for side in "ab"}
        peers = {}
        for side, ns, inner, me, other in (("a", a, "10.97.0.1", A_VETH, B_VETH), ("b", b, "10.97.0.2", B_VETH, A_VETH)):
            key_file = os.path.join(work, f"{side}.key")
            with open(key_file, "w") as f:
                f.write(keys[side][0] + "\n")
            os.chmod(key_file, 0o600)
            other_side = "b" if side == "a" else "a"
            peers[side] = ns.spawn([args.peer, "--tun", topo.ifname("qv" + side), "--address", inner,
                                    "--netmask", "255.255.255.0", "--mtu", "1420",
                                    "--private-key-file", key_file, "--peer-public-key", keys[other_side][1],
                                    "--bind", f"{me}:51821", "--endpoint", f"{other}:51821"])
        # Both sides start a handshake at once; the retransmit timers settle
        # the crossing within a few seconds.
        if wait_ping(a, "10.97.0.2", 30):
            figures["quorvel"] = iperf(topo, b, a, "10.97.0.2", args.seconds)
        for p in peers.values():
            topo.stop(p)

    figures["chacha20-poly1305"] = chacha_limit()

    def show(v):
        return f"{v:.2f} Gbit/s" if isinstance(v, float) else "failed"

    print("TCP throughput over one veth path, one iperf3 stream, "
          f"{args.seconds} s each (nproc {os.cpu_count()}):")
    print(f"  raw veth              {show(figures.get('veth'))}")
    print(f"  wireguard-go pair     {show(figures.get('wireguard-go'))}")
    print(f"  quorvel pair          {show(figures.get('quorvel'))}")
    ours, theirs = figures.get("quorvel"), figures.get("wireguard-go")
    if isinstance(ours, float) and isinstance(theirs, float) and theirs > 0:
        print(f"  ratio quorvel / wireguard-go = {ours / theirs:.2f}  (target >= 2.00)")
    chacha = figures.get("chacha20-poly1305")
    if chacha:
        print(f"  openssl speed -evp chacha20-poly1305, one core: {chacha['1024']:.2f} Gbit/s at 1024-byte "
              f"blocks, {chacha['16384']:.2f} Gbit/s at 16384-byte blocks")
    return 0 if isinstance(ours, float) else 1


if __name__ == "__main__":
    sys.exit(main())
