"""The two-link network of the bonding tests.

A client namespace with two veth links to an aggregator namespace, named
eth0 and wlan0 inside the client (an Ethernet and a Wi-Fi interface by
name), and the aggregator's address 10.9.0.1 reachable over either link
(each channel socket is pinned to its device, so each uses its own route).
"""

import json
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns  # noqa: E402

AGGREGATOR = "10.9.0.1"
PORT = 51830
RELAY_PORT = 51820
CLIENT_IP = "10.99.0.2"
RELAY_IP = "10.99.0.1"


def rename(ns, old, new):
    ns.run(["ip", "link", "set", "dev", old, "down"])
    ns.run(["ip", "link", "set", "dev", old, "name", new])
    ns.run(["ip", "link", "set", "dev", new, "up"])
    if not netns.wait_for(lambda: netns.link_settled(ns, new), 10):
        raise RuntimeError(f"{new} did not come up")


def two_links(topo):
    """Returns (client, aggregator) namespaces joined by eth0 and wlan0."""
    client = topo.namespace("client")
    agg = topo.namespace("agg")
    a0, _ = topo.veth(client, "10.1.0.2/24", agg, "10.1.0.1/24")
    a1, _ = topo.veth(client, "10.2.0.2/24", agg, "10.2.0.1/24")
    rename(client, a0, "eth0")
    rename(client, a1, "wlan0")
    agg.run(["ip", "addr", "add", f"{AGGREGATOR}/32", "dev", "lo"])
    client.run(["ip", "route", "add", f"{AGGREGATOR}/32", "via", "10.1.0.1", "dev", "eth0"])
    client.run(["ip", "route", "add", f"{AGGREGATOR}/32", "via", "10.2.0.1", "dev", "wlan0", "metric", "10"])
    return client, agg


def start_aggregator(topo, agg, script, relay_port):
    """The stand-in aggregator on 10.9.0.1:51830 forwarding to the relay
    port; returns the path of its control socket."""
    control_path = os.path.join(topo.temp_dir("agg"), "aggregator.sock")
    process = agg.spawn([sys.executable, script, "--listen", f"{AGGREGATOR}:{PORT}",
                         "--relay", f"{AGGREGATOR}:{relay_port}", "--control", control_path],
                        stdout=subprocess.PIPE, text=True)
    if process.stdout.readline().strip() != "ready":
        raise RuntimeError("aggregator did not start")
    return control_path


def control(path, request):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(path)
        s.sendall((json.dumps(request) + "\n").encode())
        return json.loads(s.makefile("r").readline())


class Client:
    """quorvel_bonded_tunnel_client in the client namespace: a TunnelManager
    connected to the relay behind the aggregator in `mode` (None: a plain
    tunnel straight to the relay), driven by commands on its standard input."""

    def __init__(self, ns, path, private_key, relay_public_key, mode, wrap=None):
        """wrap, when given, turns the client's own arguments into the
        command that starts it (through the broker, say)."""
        args = [path, "--assigned-ip", CLIENT_IP, "--private-key", private_key,
                "--server-public-key", relay_public_key, "--endpoint", f"{AGGREGATOR}:{RELAY_PORT}"]
        if mode:
            args += ["--bonding-mode", mode]
        if wrap:
            args = wrap(args[1:])
        self.process = ns.spawn(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, env=ns.topology.env_with_private_home(NO_COLOR="1"))
        self.lines = []
        self.answers = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            with self.cond:
                self.lines.append(line)
                if line.split(" ")[0] in ("CONNECTED", "ERROR", "OK", "CHANNELS"):
                    self.answers.append(line)
                self.cond.notify_all()

    def answer(self, timeout=15):
        with self.cond:
            if not self.cond.wait_for(lambda: self.answers, netns.scaled(timeout)):
                raise AssertionError(f"no answer from the client; its output: {self.lines[-20:]}")
            return self.answers.pop(0)

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.answer()

    def channels(self):
        return json.loads(self.command("channels")[len("CHANNELS "):])

    def states(self):
        return {c["name"]: c["state"] for c in self.channels()}

    def quit(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.flush()
        self.process.wait(timeout=netns.scaled(15))
