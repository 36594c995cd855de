#!/usr/bin/env python3
"""Our packet loop against Debian's wireguard-go, across two namespaces.

client namespace: quorvel_tunnel_peer on a TUN device (10.99.0.2)
relay namespace:  wireguard-go (10.99.0.1), configured with `wg`
joined by veth:   198.51.100.2/24 <-> 198.51.100.1/24

Checks, in order: the handshake shows in `wg show`; ping both ways; iperf3
for 10 s without a stalled second; our traffic counters equal the inner
bytes the TUN device carried; replayed and corrupted datagrams are dropped;
a relay restart recovers through the timers; the stop signal ends the loop
and removes the adapter; an adapter deleted from outside ends the loop with
one error line; nothing of the run (namespaces, key files) is left. Exit 77
(skipped) without root, namespaces or the peer programs.
"""

import argparse
import json
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns  # noqa: E402
from wireguard_relay import WireGuardRelay, genkey  # noqa: E402

CLIENT_VETH = "198.51.100.2"
RELAY_VETH = "198.51.100.1"
RELAY_PORT = 51820
CLIENT_INNER = "10.99.0.2"
RELAY_INNER = "10.99.0.1"

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def link_bytes(ns, name):
    data = json.loads(ns.output(["ip", "-s", "-j", "link", "show", name]))[0]["stats64"]
    return {"rx_bytes": data["rx"]["bytes"], "tx_bytes": data["tx"]["bytes"], "rx_packets": data["rx"]["packets"]}


def read_stats(path):
    for _ in range(20):
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            time.sleep(0.05)
    raise RuntimeError("no stats file")


def settled_counters(ns, tun, stats_path):
    """Counters once the tunnel is quiet: two readings 0.3 s apart agree (the
    stats file is rewritten every 100 ms). A fixed pause was too short on a
    loaded machine, where the last ping answer of a capture can still be on
    its way; 10 s at most."""
    def reading():
        stats, link = read_stats(stats_path), link_bytes(ns, tun)
        return (stats, link), (stats.get("bytes_tx"), stats.get("bytes_rx"), link)
    time.sleep(0.3)
    last, last_key = reading()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now, key = reading()
        if key == last_key:
            return now
        last, last_key = now, key
    return last


# Runs in the client namespace: captures one relay->client transport
# datagram (type 4, with data) from the veth and prints its UDP payload and
# destination port. It prints READY once its socket is bound: the traffic
# it waits for starts only then, however slowly Python starts.
SNIFF = r"""
import socket, struct, sys, select, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
s.bind((sys.argv[1], 0))
print("READY", flush=True)
deadline = time.time() + 30
while time.time() < deadline:
    if not select.select([s], [], [], 0.5)[0]:
        continue
    frame = s.recv(65535)
    ip = frame[14:]
    if ip[9] != 17:
        continue
    ihl = (ip[0] & 15) * 4
    src = socket.inet_ntoa(ip[12:16])
    sport, dport = struct.unpack("!HH", ip[ihl:ihl + 4])
    payload = ip[ihl + 8:]
    if src == sys.argv[2] and sport == int(sys.argv[3]) and payload[:1] == b"\x04" and len(payload) > 32:
        print(dport, payload.hex(), flush=True)
        sys.exit(0)
sys.exit(1)
"""

# Runs in the relay namespace: sends UDP payloads from the relay's port to
# the client, as if wireguard-go had sent them.
INJECT = r"""
import socket, struct, sys
dst, sport, dport = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
for payload in sys.argv[4:]:
    data = bytes.fromhex(payload)
    s.sendto(struct.pack("!HHHH", sport, dport, 8 + len(data), 0) + data, (dst, 0))
"""


def read_line(process, timeout, pending=bytearray()):
    """The next line of a spawned process's standard output (opened as an
    unbuffered binary pipe), or None when none comes within `timeout`
    seconds or the process ends."""
    deadline = time.monotonic() + timeout
    while b"\n" not in pending:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            return None
        chunk = os.read(process.stdout.fileno(), 65536)
        if not chunk:
            return None
        pending += chunk
    line, _, rest = bytes(pending).partition(b"\n")
    pending[:] = rest
    return line.decode()


def capture_transport_datagram(client, relay_ns, client_veth):
    """One relay -> client transport datagram, as (destination port, payload
    hex), or None. The relay pings until the capture has it; the capture is
    listening before the first ping leaves."""
    sniffer = client.spawn(["python3", "-c", SNIFF, client_veth, RELAY_VETH, str(RELAY_PORT)],
                           stdout=subprocess.PIPE, bufsize=0)
    pending = bytearray()
    try:
        if (read_line(sniffer, 20, pending) or "").strip() != "READY":
            return None
        pinger = relay_ns.spawn(["ping", "-c", "150", "-i", "0.2", CLIENT_INNER])
        try:
            line = read_line(sniffer, 35, pending)
        finally:
            relay_ns.topology.stop(pinger)
        words = (line or "").split()
        return (words[0], words[1]) if len(words) == 2 else None
    finally:
        relay_ns.topology.stop(sniffer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", required=True, help="path of quorvel_tunnel_peer")
    parser.add_argument("--iperf-seconds", type=int, default=10)
    parser.add_argument("--crypto-workers", type=int, default=0, help="cipher threads per direction of the peer")
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "iperf3", "ping"])

    with netns.Topology("wg") as topo:
        work = topo.temp_dir("e2e")
        client = topo.namespace("client")
        relay_ns = topo.namespace("relay")
        client_veth, _ = topo.veth(client, CLIENT_VETH + "/24", relay_ns, RELAY_VETH + "/24")
        # No IPv6 chatter (router solicitations) in the client: every packet
        # through the tunnel is one the test sent.
        # The same in the relay, whose device's counters are the reference.
        for ns in (client, relay_ns):
            for key in ("all", "default"):
                # A kernel without IPv6 has no such setting, and no chatter either.
                ns.run(["sysctl", "-q", "-w", f"net.ipv6.conf.{key}.disable_ipv6=1"], check=False)

        client_private, client_public = genkey()
        key_file = os.path.join(work, "client.key")
        with open(key_file, "w") as f:
            f.write(client_private + "\n")
        os.chmod(key_file, 0o600)

        relay = WireGuardRelay(topo, relay_ns, RELAY_INNER + "/24", RELAY_PORT)
        relay.start()
        relay.add_peer(client_public, CLIENT_INNER + "/32")

        tun = topo.ifname("qv")
        stats_path = os.path.join(work, "stats.json")
        log_path = os.path.join(work, "peer.log")
        log = open(log_path, "w")
        peer = client.spawn([args.peer, "--tun", tun, "--address", CLIENT_INNER, "--mtu", "1420",
                             "--private-key-file", key_file, "--peer-public-key", relay.public_key,
                             "--endpoint", f"{RELAY_VETH}:{RELAY_PORT}", "--stats-file", stats_path,
                             "--crypto-workers", str(args.crypto_workers), "--workers-when-busy", "off"],
                            stdout=log, stderr=subprocess.STDOUT)
        if not netns.wait_for(lambda: client.run(["ip", "link", "show", tun], check=False).returncode == 0, 10):
            print(open(log_path).read())
            check(False, "the peer creates its TUN device")
            return 1
        client.run(["ip", "route", "add", "10.99.0.0/24", "dev", tun])

        # 1. The loop's first handshake reaches wireguard-go.
        check(netns.wait_for(lambda: relay.latest_handshake(client_public) > 0, 10),
              "handshake appears in `wg show latest-handshakes`")

        # 2. Ping both ways.
        out = client.run(["ping", "-c", "3", "-i", "0.2", "-W", "2", RELAY_INNER], check=False)
        check(out.returncode == 0, "ping client -> relay through the tunnel")
        out = relay_ns.run(["ping", "-c", "3", "-i", "0.2", "-W", "2", CLIENT_INNER], check=False)
        check(out.returncode == 0, "ping relay -> client through the tunnel")

        # 3. iperf3 for 10 s; every one-second interval carries data.
        before_stats, before_link = settled_counters(client, tun, stats_path)
        before_relay = link_bytes(relay_ns, relay.name)
        server = relay_ns.spawn(["iperf3", "-s", "-1", "-B", RELAY_INNER])
        # The client starts once the server listens, however slow the machine.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            listening = relay_ns.run(["ss", "-Hltn", f"sport = :5201"], check=False).stdout
            if listening.strip():
                break
            time.sleep(0.05)
        out = client.run(["iperf3", "-c", RELAY_INNER, "-t", str(args.iperf_seconds), "-J"], check=False,
                         timeout=args.iperf_seconds + 30)
        ok = check(out.returncode == 0, "iperf3 through the tunnel completes")
        if ok:
            result = json.loads(out.stdout)
            intervals = [i["sum"]["bits_per_second"] for i in result["intervals"]]
            gbps = result["end"]["sum_received"]["bits_per_second"] / 1e9
            print(f"     iperf3 client -> relay: {gbps:.2f} Gbit/s, per second: "
                  + " ".join(f"{b / 1e9:.2f}" for b in intervals), flush=True)
            check(len(intervals) >= args.iperf_seconds and min(intervals) > 1e6,
                  "no stalled second in the iperf3 run")
        topo.stop(server)

        # 4. The counters are the inner bytes the tunnel carried. Our own
        # device's counters see a segmentation offload frame as one packet,
        # its headers once; the relay's device (wireguard-go moves one packet
        # at a time) sees what arrived of each packet.
        after_stats, after_link = settled_counters(client, tun, stats_path)
        after_relay = link_bytes(relay_ns, relay.name)
        tx = after_stats["bytes_tx"] - before_stats["bytes_tx"]
        rx = after_stats["bytes_rx"] - before_stats["bytes_rx"]
        link_tx = after_link["tx_bytes"] - before_link["tx_bytes"]
        link_rx = after_link["rx_bytes"] - before_link["rx_bytes"]
        relay_rx = after_relay["rx_bytes"] - before_relay["rx_bytes"]
        relay_tx = after_relay["tx_bytes"] - before_relay["tx_bytes"]
        print(f"     counters: bytes_tx +{tx} (relay received {relay_rx}, TUN read {link_tx}), "
              f"bytes_rx +{rx} (relay sent {relay_tx}, TUN written {link_rx})")
        # Each header the split adds comes with a full segment of payload
        # (52 header bytes per 1368 at this MTU, IPv4 with timestamps), and
        # the relay receives no more than was sent (it may drop under load).
        check(link_tx <= tx <= link_tx + link_tx * 52 // 1368 and relay_rx <= tx and link_tx > 0,
              "bytes_tx is the inner bytes read from the TUN device, as carried")
        check(link_rx <= rx <= link_rx + link_rx * 52 // 1368 and rx <= relay_tx and link_rx > 0,
              "bytes_rx is the inner bytes written to the TUN device, as carried")

        # 5. Replayed and corrupted datagrams are dropped.
        sniffed = capture_transport_datagram(client, relay_ns, client_veth)
        if check(sniffed is not None, "captured a relay -> client transport datagram"):
            dport, payload = sniffed
            # A corrupted copy under a counter not seen yet, so it is the
            # authentication tag that rejects it, not the replay window.
            corrupted = bytearray.fromhex(payload)
            counter = int.from_bytes(corrupted[8:16], "little") + 1000
            corrupted[8:16] = counter.to_bytes(8, "little")
            corrupted[-1] ^= 0x80
            before = settled_counters(client, tun, stats_path)
            relay_ns.run(["python3", "-c", INJECT, CLIENT_VETH, str(RELAY_PORT), dport, payload, corrupted.hex()])
            after = settled_counters(client, tun, stats_path)
            check(after[1]["rx_packets"] == before[1]["rx_packets"] and after[0]["bytes_rx"] == before[0]["bytes_rx"],
                  "replayed and corrupted datagrams reach neither the TUN device nor the counters")
            text = open(log_path).read()
            check("Decapsulate error: DuplicateCounter" in text, "the replay is logged as DuplicateCounter")
            check("Decapsulate error: InvalidAeadTag" in text, "the corrupted datagram is logged as InvalidAeadTag")

        # 6. The relay restarts with no memory of the session; our timers
        # start a new handshake once sent data goes unanswered.
        relay.restart()
        started = time.monotonic()
        recovered = False
        while time.monotonic() - started < 45:
            if client.run(["ping", "-c", "1", "-W", "1", RELAY_INNER], check=False).returncode == 0:
                recovered = True
                break
        check(recovered, f"traffic flows again after a relay restart ({time.monotonic() - started:.1f} s)")

        # 7. The stop signal ends the loop and the adapter goes with it.
        topo.stop(peer)
        log.close()
        text = open(log_path).read()
        check(peer.returncode == 0, "the peer exits cleanly on its stop signal")
        shutdown_at = text.find("Tunnel shutdown signal received")
        check(0 <= shutdown_at < text.find("Tunnel loop exited"), "shutdown and exit are logged in order")
        check(client.run(["ip", "link", "show", tun], check=False).returncode != 0, "the TUN device is gone")

        # 8. The adapter deleted from outside: the loop ends with one error
        # line instead of retrying the dead device at full speed.
        tun2 = topo.ifname("qw")
        log2_path = os.path.join(work, "peer2.log")
        with open(log2_path, "w") as log2:
            peer2 = client.spawn([args.peer, "--tun", tun2, "--address", CLIENT_INNER, "--mtu", "1420",
                                  "--private-key-file", key_file, "--peer-public-key", relay.public_key,
                                  "--endpoint", f"{RELAY_VETH}:{RELAY_PORT}",
                                  "--crypto-workers", str(args.crypto_workers), "--workers-when-busy", "off"],
                                 stdout=log2, stderr=subprocess.STDOUT)
            if check(netns.wait_for(lambda: client.run(["ip", "link", "show", tun2], check=False).returncode == 0, 10),
                     "a second peer creates its TUN device"):
                client.run(["ip", "link", "del", tun2])
                try:
                    peer2.wait(timeout=netns.scaled(10))
                except subprocess.TimeoutExpired:
                    pass
                check(peer2.poll() is not None, "the loop ends when its adapter is deleted")
        topo.stop(peer2)
        text2 = open(log2_path).read()
        check(text2.count("TUN read error") == 1 and len(text2.splitlines()) < 50,
              f"the failed read is logged once ({text2.count('TUN read error')} times, {len(text2.splitlines())} lines)")
        if failures:
            print("---- peer log ----")
            print(text[-4000:])
        made_namespaces = [ns.name for ns in topo.namespaces]
        made_folders = list(topo.temp_dirs)
    # 9. Nothing of the run is left behind: namespaces, key files, logs.
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    left = [n for n in made_namespaces if n in listed] + [d for d in made_folders if os.path.exists(d)]
    check(not left, "the namespaces and the key and log folders are removed"
          + (f" ({' '.join(left)} left)" if left else ""))
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
