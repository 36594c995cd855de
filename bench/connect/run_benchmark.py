#!/usr/bin/env python3
"""The connect command's timings and the tunnel's throughput while the page
polls the connection status, against a wireguard-go relay.

    client --- router --- relay (wireguard-go) --- target
 192.0.2.2  192.0.2.1  198.51.100.2  10.99.0.1   203.0.113.2

Everything runs in network namespaces made for the run (a connected tunnel's
split routes would capture the host). The client namespace holds
connect_driver (the real core, dispatcher and tunnel manager) and the
backend stand-in in relay mode on its loopback.

1. `connect` to the "connected" event and to the relay's first handshake,
   over several connect/disconnect rounds, beside a wireguard-go client on
   the same path (interface started and configured to its first handshake).
2. Through the tunnel to the target, with get_connection_status polled at
   0 Hz, 1 Hz and 1 kHz: iperf3 TCP throughput, and iperf3 UDP at a fixed
   rate with its loss (limit: under 1 %) and where on the path datagrams
   were dropped, with the polls' answer counts and slowest answer.

Needs root, wireguard-go, wg, iperf3 and ping.

    bench/connect/run_benchmark.py --driver build/default/tests/e2e/connect/quorvel_connect_driver
"""

import argparse
import json
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "connect"))

import netns  # noqa: E402
from page_driver import Backend, Driver  # noqa: E402
from wireguard_relay import RelayChain, genkey  # noqa: E402

RELAY_ENDPOINT = RelayChain.RELAY_ENDPOINT
RELAY_PORT = 51820
TARGET = RelayChain.TARGET
ADAPTER = "Quorvel"
LOSS_LIMIT_PERCENT = 1.0


def handshake_watch(relay_ns, relay, started, key=None, timeout=10.0):
    """Polls the relay until a peer (`key`, or any) shows a handshake;
    returns seconds from `started` (monotonic) and the polling step, or
    (None, step)."""
    deadline = time.monotonic() + timeout
    steps = []
    while time.monotonic() < deadline:
        before = time.monotonic()
        out = relay_ns.run(["wg", "show", relay.name, "latest-handshakes"], check=False).stdout
        steps.append(time.monotonic() - before)
        for line in out.splitlines():
            fields = line.split()
            if len(fields) == 2 and fields[1] != "0" and (key is None or fields[0] == key):
                return time.monotonic() - started, statistics.median(steps)
    return None, statistics.median(steps) if steps else 0.0


def remove_peers(relay_ns, relay):
    for peer in relay_ns.output(["wg", "show", relay.name, "peers"]).split():
        relay_ns.run(["wg", "set", relay.name, "peer", peer, "remove"])


def time_connects(driver, relay_ns, relay, rounds):
    to_connected, to_handshake, step = [], [], 0.0
    for _ in range(rounds):
        # A fresh peer on the relay each round (the stand-in adds it back
        # during connect), so its first handshake is this round's.
        remove_peers(relay_ns, relay)
        result = {}
        started = time.monotonic()
        watcher = threading.Thread(target=lambda: result.update(
            zip(("handshake", "step"), handshake_watch(relay_ns, relay, started))))
        watcher.start()
        mark = len(driver.events)
        driver.ok("connect", {})
        watcher.join()
        connected = [stamp for name, payload, stamp in driver.events[mark:]
                     if name == "connection-state-changed" and payload == "connected"]
        to_connected.append((connected[0] - started) * 1000)
        if result.get("handshake") is not None:
            to_handshake.append(result["handshake"] * 1000)
        step = result.get("step", step)
        driver.ok("disconnect")
    return to_connected, to_handshake, step * 1000


def time_wireguard_go(topo, client, relay_ns, relay, rounds):
    """A wireguard-go client on the client namespace's path to the relay:
    from starting its process to the relay's first handshake (interface
    made, key and peer set, link up, a keepalive sent at once)."""
    work = topo.temp_dir("wgclient")
    out = []
    for n in range(rounds):
        remove_peers(relay_ns, relay)
        private, public = genkey()
        key_file = os.path.join(work, "client%d.key" % n)
        with open(key_file, "w") as f:
            f.write(private + "\n")
        os.chmod(key_file, 0o600)
        relay.add_peer(public, "10.99.0.200/32")
        name = topo.ifname("wgc%d" % n)
        started = time.monotonic()
        process = client.spawn(["wireguard-go", "-f", name], env=dict(os.environ, WG_PROCESS_FOREGROUND="1"))
        netns.wait_for(lambda: client.run(["wg", "show", name], check=False).returncode == 0, 10, interval=0.002)
        client.run(["wg", "set", name, "private-key", key_file, "peer", relay.public_key, "endpoint",
                    "%s:%d" % (RELAY_ENDPOINT, RELAY_PORT), "allowed-ips", "10.99.0.1/32", "persistent-keepalive",
                    "1"])
        client.run(["ip", "link", "set", name, "up"])
        took, _ = handshake_watch(relay_ns, relay, started, key=public)
        if took is not None:
            out.append(took * 1000)
        topo.stop(process)
    remove_peers(relay_ns, relay)
    return out


def iperf(client, args, seconds):
    run = client.run(["iperf3", "-c", TARGET, "-t", str(seconds), "-J", *args], check=False, timeout=seconds + 30)
    if run.returncode != 0:
        return None
    return json.loads(run.stdout)["end"]


def drops(client, relay_ns, target):
    """Datagrams dropped so far at each place on the path: the client's
    adapter queues and UDP receive buffers (ours), the relay's and the
    target's UDP receive buffers (the peers')."""
    def rcvbuf_errors(ns):
        rows = [line.split() for line in ns.output(["cat", "/proc/net/snmp"]).splitlines() if line.startswith("Udp:")]
        return dict(zip(rows[0][1:], map(int, rows[1][1:])))["RcvbufErrors"]
    link = json.loads(client.output(["ip", "-s", "-j", "link", "show", ADAPTER]))[0]["stats64"]
    return {"ours": rcvbuf_errors(client) + link["tx"]["dropped"] + link["rx"]["dropped"],
            "relay": rcvbuf_errors(relay_ns), "target": rcvbuf_errors(target)}


def under_polling(driver, path, hz, iperf_args, seconds):
    """iperf3 with the status polled at `hz` meanwhile; (iperf end, poll
    tally, drops by place during the run)."""
    client, relay_ns, target = path
    tally = {}
    poller = None
    before = drops(client, relay_ns, target)
    if hz:
        poller = threading.Thread(target=lambda: tally.update(
            zip(("answers", "errors", "slowest_ms"), driver.poll_status(hz, seconds))))
        poller.start()
    end = iperf(client, iperf_args, seconds)
    if poller:
        poller.join()
    after = drops(client, relay_ns, target)
    return end, tally, {place: after[place] - before[place] for place in after}


def median_text(values):
    if not values:
        return "failed"
    return "%7.1f ms (min %.1f, max %.1f, n=%d)" % (statistics.median(values), min(values), max(values), len(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True, help="path of quorvel_connect_driver")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--udp-rate", default="100M", help="iperf3 UDP target rate")
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "iperf3", "ping"])

    with netns.Topology("cbench") as topo:
        chain = RelayChain(topo, port=RELAY_PORT)
        client, relay_ns, target, relay = chain.client, chain.relay_ns, chain.target, chain.relay
        backend = Backend(topo, client, relay_ns, relay, TOP, "%s:%d" % (RELAY_ENDPOINT, RELAY_PORT))
        # No heartbeat during the figures.
        driver = Driver(topo, client, args.driver, backend, heartbeat_ms=3600 * 1000)
        driver.ok("signup", {"email": "connect-bench@example.test", "password": "secret-pass"})
        # The first connect also makes the WireGuard key; it is left out.
        driver.ok("connect", {})
        driver.ok("disconnect")

        to_connected, to_handshake, step = time_connects(driver, relay_ns, relay, args.rounds)
        wg_go = time_wireguard_go(topo, client, relay_ns, relay, args.rounds)

        driver.ok("connect", {})
        target.spawn(["iperf3", "-s", "-B", TARGET])
        if not netns.wait_for(lambda: client.run(["ping", "-c", "1", "-W", "1", TARGET], check=False).returncode == 0,
                              20, interval=0.2):
            print("FAILED: no traffic crosses the tunnel", flush=True)
            sys.exit(1)
        time.sleep(0.5)  # the iperf3 server's listening socket
        rows = []
        path = (client, relay_ns, target)
        for hz in (0, 1, 1000):
            tcp, tcp_polls, _ = under_polling(driver, path, hz, [], args.seconds)
            udp, udp_polls, udp_drops = under_polling(driver, path, hz, ["-u", "-b", args.udp_rate, "-l", "1200"],
                                                      args.seconds)
            rows.append((hz, tcp, udp, udp_drops, tcp_polls, udp_polls, os.getloadavg()[0]))
        driver.ok("disconnect")
        driver.quit()

    print("connect against a wireguard-go relay (%d rounds, nproc %d):" % (args.rounds, os.cpu_count()))
    print("  connect -> \"connected\" event          %s" % median_text(to_connected))
    print("  connect -> relay's first handshake    %s  (polled every ~%.1f ms)" % (median_text(to_handshake), step))
    print("  wireguard-go client start -> handshake %s" % median_text(wg_go))
    print()
    print("through the tunnel, %d s each, get_connection_status polled meanwhile (UDP loss limit < %.1f %%):"
          % (args.seconds, LOSS_LIMIT_PERCENT))
    print("  polls/s  TCP Mbit/s  UDP %s: Mbit/s  loss %%        dropped at: ours relay target"
          "   polls answered, errors, slowest (TCP run; UDP run)   load" % args.udp_rate)
    failed = False
    for hz, tcp, udp, udp_drops, tcp_polls, udp_polls, load in rows:
        tcp_rate = "%9.0f" % (tcp["sum_received"]["bits_per_second"] / 1e6) if tcp else "   failed"
        if udp:
            loss = udp["sum"]["lost_percent"]
            udp_text = "%12.0f  %6.2f %s  %11d %5d %6d" % (
                udp["sum"]["bits_per_second"] * (1 - loss / 100) / 1e6, loss,
                "ok  " if loss < LOSS_LIMIT_PERCENT else "OVER", udp_drops["ours"], udp_drops["relay"],
                udp_drops["target"])
        else:
            udp_text = "      failed"
        failed |= not tcp or not udp
        polls = "   " + "; ".join("%d, %d, %.1f ms" % (t["answers"], t["errors"], t["slowest_ms"])
                                 for t in (tcp_polls, udp_polls) if t) if tcp_polls or udp_polls else ""
        print("  %7d  %s   %s%-40s  %.1f" % (hz, tcp_rate, udp_text, polls, load))
    print("(loss dropped at the relay or the target is the peers' receive buffers overflowing, which a busy")
    print(" machine causes; \"ours\" counts the client's adapter queues and UDP receive buffers)")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
