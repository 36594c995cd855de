#!/usr/bin/env python3
"""Bonding over two real links to the stand-in aggregator.

A client namespace has two veth links to an aggregator namespace, named
eth0 and wlan0 inside the client (so they read as an Ethernet and a Wi-Fi
interface), a TUN device "Quorvel" with the tunnel's address 10.64.0.2 and a
"wg0" link, all up. The aggregator listens on 10.9.0.1, which the client
reaches over either link (each channel socket is pinned to its device), and
forwards data to a UDP echo standing for the WireGuard relay.

Checks: both links become channels 1 and 2, each announced once with its
kind and the session token, and go Active; neither the tunnel adapter nor
wg0 becomes a channel or is even tried; 200 datagrams go up and come back
in the relay's order and once each although the aggregator duplicates what
it sends on one link; a silenced wlan0 is marked Degraded after two and Failed after five
unanswered probes, is probed only in even seconds while Failed, and
recovers when answered again; the driver ends on request.
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys
import threading
import time
from datetime import datetime, timezone

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402
from checks import run_reporting_assertions  # noqa: E402

import bonding_net  # noqa: E402
from bonding_net import AGGREGATOR, PORT, control  # noqa: E402

RELAY_PORT = 51820
ECHO = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", socket.SO_RCVBUF), 4 << 20)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(65536)
    s.sendto(data, peer)
"""
# A sanitizer build runs many times slower (its test preset says how many in
# QUORVEL_TEST_TIME_SCALE). There a datagram on one of two equal links often
# comes later than the 5-10 ms the reorder buffer waits for it, and is dropped
# as late, as the bonded connection should (28 of a batch of 50 came back in
# one such run on a busy machine). There each batch of 50 need only bring back
# a quarter; what does come back must still be in the relay's order. The
# default build wants all 200, each once.
TIME_SCALE = netns.time_scale()
PER_BATCH = 50 if TIME_SCALE == 1 else 13
STAMP = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z")


class Driver:
    """The bonding driver in the client namespace, its output read by a thread."""

    def __init__(self, ns, path):
        env = ns.topology.env_with_private_home(QUORVEL_LOG="debug", NO_COLOR="1")
        self.process = ns.spawn([path, "--aggregator", f"{AGGREGATOR}:{PORT}", "--tunnel-adapter", "Quorvel",
                                 "--tunnel-address", "10.64.0.2"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, env=env)
        self.lines = []
        self.status = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            with self.lock:
                if line.startswith("STATUS "):
                    self.status = json.loads(line[len("STATUS "):])
                else:
                    self.lines.append(line)

    def tell(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def channels(self):
        with self.lock:
            return {c["name"]: c for c in self.status}

    def log(self):
        with self.lock:
            return list(self.lines)

    def log_time(self, needle):
        """The wall time (seconds) of the first log line holding `needle`."""
        for line in self.log():
            if needle in line:
                match = STAMP.match(line)
                if match:
                    return datetime.fromisoformat(match.group(1)).replace(tzinfo=timezone.utc).timestamp()
        return None


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--aggregator", required=True)
    args = parser.parse_args()
    netns.skip_unless_available()

    with netns.Topology("bond") as topo:
        client, agg = bonding_net.two_links(topo)
        # The tunnel's own adapter and a WireGuard link, both up with addresses.
        client.run(["ip", "tuntap", "add", "mode", "tun", "name", "Quorvel"])
        client.run(["ip", "addr", "add", "10.64.0.2/32", "dev", "Quorvel"])
        client.run(["ip", "link", "set", "Quorvel", "up"])
        client.run(["ip", "tuntap", "add", "mode", "tun", "name", "wg0"])
        client.run(["ip", "addr", "add", "10.65.0.2/32", "dev", "wg0"])
        client.run(["ip", "link", "set", "wg0", "up"])

        echo = agg.spawn([sys.executable, "-c", ECHO, AGGREGATOR, str(RELAY_PORT)], stdout=subprocess.PIPE, text=True)
        check(echo.stdout.readline().strip() == "ready", "echo relay did not start")
        control_path = bonding_net.start_aggregator(topo, agg, args.aggregator, RELAY_PORT)

        driver = Driver(client, args.driver)

        # Both links become Active channels, each announced once.
        def both_active():
            c = driver.channels()
            return all(c.get(n, {}).get("state") == "Active" for n in ("eth0", "wlan0"))
        check(netns.wait_for(both_active, 15), f"channels not Active: {driver.channels()}")
        c = driver.channels()
        check(sorted(c) == ["eth0", "wlan0"], f"unexpected channels {sorted(c)}")
        check((c["eth0"]["interface_type"], c["wlan0"]["interface_type"]) == ("Ethernet", "WiFi"),
              f"interface kinds {c}")
        state = control(control_path, {"cmd": "state"})
        announced = {ch["name"]: ch for ch in state["channels"] if ch["announces"]}
        check(sorted(announced) == ["eth0", "wlan0"], f"announces {state}")
        for name, ch in announced.items():
            check(ch["announces"] == 1, f"{name} announced {ch['announces']} times")
            check(ch["id"] == c[name]["id"], f"{name}: announced id {ch['id']}, channel {c[name]['id']}")
            check(ch["token"] == bytes(range(0x10, 0x20)).hex(), f"{name}: token {ch['token']}")
            check(ch["interface_type"] == c[name]["interface_type"], f"{name}: announced kind")
        check(sorted(ch["id"] for ch in announced.values()) == [1, 2], "channel ids are not 1 and 2")
        print(f"announced and Active: {json.dumps(announced)}", flush=True)

        # The tunnel's adapter and wg0 are never channels, never tried.
        time.sleep(2.2)  # one more scan
        check(set(driver.channels()) == {"eth0", "wlan0"}, f"channels {sorted(driver.channels())}")
        for line in driver.log():
            check("Quorvel" not in line and "wg0" not in line and "10.64.0.2" not in line,
                  f"tunnel interface reached the channel code: {line}")

        # Data up and back, in order, over two links, one of them duplicating.
        # (Order under a delay skew is the bonded tunnel test's.)
        ids = {name: ch["id"] for name, ch in announced.items()}
        control(control_path, {"cmd": "set", "channel": ids["wlan0"], "duplicate": True})
        def received():
            return [tuple(int(x) for x in l.split()[1:]) for l in driver.log() if l.startswith("RECV ")]
        def lost():
            """What the aggregator relayed and the client never handed over,
            with the client's UDP counters: a datagram the kernel dropped
            shows in RcvbufErrors, one the reorder buffer gave up does not."""
            events = control(control_path, {"cmd": "events"})["events"]
            relayed = [(e["first"], e["length"]) for e in events if e["kind"] == "data"]
            missing = sorted((collections.Counter(relayed) - collections.Counter(received())).elements())
            udp = [line for line in client.output(["cat", "/proc/net/snmp"]).splitlines() if line.startswith("Udp:")]
            return f"missing {missing}; client {' / '.join(udp)}"
        for batch in range(4):
            driver.tell("send 50")
            check(netns.wait_for(lambda: len(received()) >= PER_BATCH * (batch + 1), 10),
                  f"received {len(received())} of {50 * (batch + 1)}: {lost()}; "
                  f"{json.dumps(control(control_path, {'cmd': 'state'}))}")
            if PER_BATCH < 50:  # the rest of the batch, unless dropped as late
                netns.wait_for(lambda: len(received()) >= 50 * (batch + 1), 2)
        time.sleep(0.3)
        events = control(control_path, {"cmd": "events"})["events"]
        relayed = [(e["first"], e["length"]) for e in events if e["kind"] == "data"]
        check(sorted(relayed) == sorted((i % 50, 100 + i % 200) for i in range(50) for _ in range(4)),
              f"the aggregator did not get every datagram once: {len(relayed)}")
        # The relay answers in the order it got them; the aggregator numbers
        # them so; the client must hand them over in exactly that order.
        got = received()
        if PER_BATCH < 50:
            # The relay's order with gaps where datagrams were dropped.
            rest = iter(relayed)
            in_order = all(any(r == g for r in rest) for g in got)
            check(in_order and len(got) >= 4 * PER_BATCH,
                  f"data out of order or duplicated, or {len(relayed) - len(got)} lost: "
                  f"{got[:12]}... vs {relayed[:12]}...")
        else:
            check(got == relayed, f"data out of order or duplicated: {got[:12]}... vs {relayed[:12]}...")
        check(len([l for l in driver.log() if l.startswith("SENT 50 0")]) == 4, "sends failed")
        control(control_path, {"cmd": "set", "channel": ids["wlan0"], "duplicate": False})
        print(f"{len(got)} of 200 datagrams returned in order"
              + ("" if len(got) == 200 else ", the rest dropped as late"), flush=True)

        # Silence wlan0: Degraded after two unanswered probes, Failed after five.
        wid = ids["wlan0"]
        control(control_path, {"cmd": "set", "channel": wid, "silence": True})
        degraded = f"Bonding: Channel {wid} (wlan0) marked DEGRADED"
        failed = f"Bonding: Channel {wid} (wlan0) marked FAILED"
        check(netns.wait_for(lambda: driver.log_time(failed), 10), "wlan0 never marked FAILED")
        events = control(control_path, {"cmd": "events"})["events"]
        pings = [e for e in events if e["kind"] == "ping" and e["channel"] == wid]
        last_answer = max(e["time"] for e in pings if e["answered"])
        unanswered = [e["time"] for e in pings if not e["answered"] and e["time"] > last_answer]
        t_degraded, t_failed = driver.log_time(degraded), driver.log_time(failed)
        check(t_degraded is not None, "wlan0 never marked DEGRADED")
        before_degraded = len([t for t in unanswered if t < t_degraded])
        before_failed = len([t for t in unanswered if t < t_failed])
        check(before_degraded == 2, f"DEGRADED after {before_degraded} unanswered probes, not 2")
        check(before_failed == 5, f"FAILED after {before_failed} unanswered probes, not 5")
        check(len([l for l in driver.log() if degraded in l]) == 1, "more than one DEGRADED line")
        check(netns.wait_for(lambda: driver.channels().get("wlan0", {}).get("state") == "Failed", 2),
              f"status {driver.channels()}")
        check(driver.channels()["eth0"]["state"] == "Active", "eth0 suffered from wlan0's silence")
        print(f"silenced wlan0: DEGRADED after {before_degraded}, FAILED after {before_failed} lost probes",
              flush=True)

        # Answered again: probed only in even seconds, back to Active.
        time.sleep(1.2)
        unsilenced = time.time()
        control(control_path, {"cmd": "set", "channel": wid, "silence": False})
        recovered = f"Bonding: Channel {wid} (wlan0) RECOVERED to Active"
        check(netns.wait_for(lambda: driver.log_time(recovered), 10), "wlan0 did not recover")
        t_recovered = driver.log_time(recovered)
        events = control(control_path, {"cmd": "events"})["events"]
        failed_pings = [e for e in events if e["kind"] == "ping" and e["channel"] == wid
                        and t_failed < e["time"] < t_recovered]
        odd = [e for e in failed_pings if (e["client_timestamp_us"] // 1000000) % 2 == 1]
        check(failed_pings and not odd, f"a Failed channel was probed in an odd second: {odd}")
        check(netns.wait_for(lambda: driver.channels().get("wlan0", {}).get("state") == "Active", 2),
              f"status {driver.channels()}")
        print(f"wlan0 recovered {t_recovered - unsilenced:.1f} s after it was answered again", flush=True)

        driver.tell("quit")
        try:
            code = driver.process.wait(timeout=netns.scaled(10))
        except subprocess.TimeoutExpired:
            raise AssertionError("driver did not stop")
        check(code == 0, f"driver exit status {code}")
        print("PASS", flush=True)


if __name__ == "__main__":
    run_reporting_assertions(main)
