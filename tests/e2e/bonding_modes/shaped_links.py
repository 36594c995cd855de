"""Two rate-limited links under a bonded tunnel, for the mode tests and the
bonding benchmark.

The network of bonding_net.py (a client namespace with eth0 and wlan0 to an
aggregator namespace), each link limited with a token bucket (tc tbf) in
both directions, the stand-in aggregator, a wireguard-go relay (10.99.0.1
inside the tunnel) and quorvel_bonded_tunnel_client. iperf3 and ping run
between the client namespace and the relay's tunnel address.

    with netns.Topology("bondmodes") as topo:
        net = ShapedLinks(topo, aggregator_script, rate_mbit=20)
        tunnel = net.connect(client_path, "Speed")
        rate = net.iperf(seconds=3)["mbit"]
"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "bonding"))
import netns  # noqa: E402
import bonding_net  # noqa: E402
from bonding_net import AGGREGATOR, RELAY_IP, RELAY_PORT, CLIENT_IP, Client, control  # noqa: E402
from wireguard_relay import WireGuardRelay, genkey  # noqa: E402

LINKS = ("eth0", "wlan0")
IPERF_PORT = 5201
PROGRAMS = ["wireguard-go", "wg", "ping", "iperf3", "tc", "ss"]


def shape(ns, device, rate_mbit):
    """A token bucket of `rate_mbit` on what `device` sends, with a queue of
    at most 50 ms at that rate (bufferbloat would hide a stall)."""
    ns.run(["tc", "qdisc", "replace", "dev", device, "root", "tbf", "rate", f"{rate_mbit}mbit",
            "burst", "32kb", "latency", "50ms"])


class ShapedLinks:
    def __init__(self, topo, aggregator_script, rate_mbit):
        self.topo = topo
        self.rate_mbit = rate_mbit
        self.client, self.agg = bonding_net.two_links(topo)
        # The aggregator's ends of the two links, found by their addresses.
        self.far_end = {}
        for line in self.agg.output(["ip", "-o", "-4", "addr", "show"]).splitlines():
            fields = line.split()
            for link, address in (("eth0", "10.1.0.1/"), ("wlan0", "10.2.0.1/")):
                if fields[3].startswith(address):
                    self.far_end[link] = fields[1]
        try:
            for link in LINKS:
                shape(self.client, link, rate_mbit)
                shape(self.agg, self.far_end[link], rate_mbit)
        except RuntimeError as error:
            netns.skip(f"cannot limit a link's rate with tc tbf: {error}")
        self.private_key, public_key = genkey()
        self.relay = WireGuardRelay(topo, self.agg, address=f"{RELAY_IP}/24", port=RELAY_PORT)
        self.relay.start()
        self.relay.add_peer(public_key, f"{CLIENT_IP}/32")
        self.control_path = bonding_net.start_aggregator(topo, self.agg, aggregator_script, RELAY_PORT)
        self.tunnel = None

    def connect(self, client_path, mode):
        """Brings the tunnel up (mode None: plain, over eth0's route straight
        to the relay) and waits until a ping goes through it."""
        self.tunnel = Client(self.client, client_path, self.private_key, self.relay.public_key, mode)
        first = self.tunnel.answer()
        if first != "CONNECTED":
            raise AssertionError(f"connect answered {first}")
        # No default gateway in the namespace: the manager leaves routing
        # alone, so the tunnel network goes into the adapter here.
        self.client.run(["ip", "route", "replace", "10.99.0.0/24", "dev", "Quorvel"])
        if not netns.wait_for(lambda: self.ping(1, interval=0.2)["received"] == 1, 15):
            raise AssertionError(f"no ping through the tunnel; client said {self.tunnel.lines[-15:]}")
        return self.tunnel

    def disconnect(self):
        if self.tunnel:
            self.tunnel.quit()
            self.tunnel = None

    # Links.
    def silence(self, link, on):
        """Cuts (or restores) a link at the aggregator: nothing it sends on
        the link arrives, nothing comes back."""
        control(self.control_path, {"cmd": "set", "channel": self.channel_id(link), "silence": on})

    def delay(self, link, ms):
        control(self.control_path, {"cmd": "set", "channel": self.channel_id(link), "delay_ms": ms})

    def channel_id(self, link):
        return next(c["id"] for c in self.tunnel.channels() if c["name"] == link)

    def wait_states(self, want, timeout):
        """Waits until every link named in `want` is in one of its states."""
        return netns.wait_for(lambda: all(s in want[n] for n, s in self.tunnel.states().items() if n in want),
                              timeout, interval=0.2)

    def data_counts(self):
        """Per link: data frames the aggregator took in, and how many of them
        were marked as copies."""
        return {c["name"]: {"data": c["data_in"], "copies": c["duplicates_in"]}
                for c in control(self.control_path, {"cmd": "state"})["channels"] if c["name"]}

    # Traffic.
    def ping(self, count, interval=0.05, size=56, target=RELAY_IP):
        out = self.client.run(["ping", "-n", "-c", str(count), "-i", str(interval), "-W", "2",
                               "-s", str(size), target], check=False, timeout=count * interval + 30)
        figures = {"received": 0, "min_ms": None, "avg_ms": None, "max_ms": None, "median_ms": None}
        times = sorted(float(line.split("time=")[1].split()[0]) for line in out.stdout.splitlines()
                       if "time=" in line)
        if times:
            figures["median_ms"] = times[len(times) // 2]
        for line in out.stdout.splitlines():
            if "received" in line:
                figures["received"] = int(line.split(",")[1].split()[0])
            if line.startswith("rtt"):
                low, avg, high = (float(v) for v in line.split("=")[1].split("/")[:3])
                figures.update(min_ms=low, avg_ms=avg, max_ms=high)
        return figures

    def iperf(self, seconds, omit=1, during=None, reverse=False, congestion=None, address=RELAY_IP):
        """One TCP stream from the client to `address` (the relay's tunnel
        address; the aggregator's own address measures the bare links) for
        `seconds` (after `omit` seconds of warm-up): the receiver's rate in
        Mbit/s and its per-0.1 s byte counts. `during(elapsed)` is called
        about every 0.1 s while it runs."""
        server = self.agg.spawn(["iperf3", "-s", "-1", "-J", "-i", "0.1", "-B", address, "-p", str(IPERF_PORT)],
                                stdout=subprocess.PIPE, text=True)
        if not netns.wait_for(lambda: self.agg.output(["ss", "-Hltn", f"sport = :{IPERF_PORT}"]).strip(), 10):
            raise AssertionError("iperf3 server did not listen")
        args = ["iperf3", "-c", address, "-p", str(IPERF_PORT), "-t", str(seconds), "-O", str(omit),
                "-i", "0.1", "-J", "--connect-timeout", "5000"]
        if reverse:
            args.append("-R")
        if congestion:
            args += ["-C", congestion]
        process = subprocess.Popen(self.client.command(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True)
        start = time.monotonic()
        if during:
            while process.poll() is None:
                during(time.monotonic() - start)
                time.sleep(0.1)
        stdout, stderr = process.communicate(timeout=seconds + omit + 30)
        try:
            server_out, _ = server.communicate(timeout=netns.scaled(10))
        finally:
            self.topo.stop(server)
        if process.returncode != 0:
            raise AssertionError(f"iperf3 failed: {stderr.strip()} {stdout[-500:]}")
        result = json.loads(stdout)
        # The receiving side's own intervals show a stall as it happened.
        receiver = result if reverse else json.loads(server_out)
        intervals = [(i["sum"]["start"], i["sum"]["bytes"]) for i in receiver["intervals"]
                     if not i["sum"].get("omitted")]
        return {"mbit": result["end"]["sum_received"]["bits_per_second"] / 1e6,
                "intervals": intervals}


def longest_stall(intervals, floor_bytes):
    """The longest run, in seconds, of receiver intervals that carried less
    than `floor_bytes` each."""
    longest = run = 0.0
    for i, (start, count) in enumerate(intervals):
        length = (intervals[i + 1][0] - start) if i + 1 < len(intervals) else 0.1
        run = run + length if count < floor_bytes else 0.0
        longest = max(longest, run)
    return longest
