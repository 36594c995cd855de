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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns  # noqa: E402

AGGREGATOR = "10.9.0.1"
PORT = 51830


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
