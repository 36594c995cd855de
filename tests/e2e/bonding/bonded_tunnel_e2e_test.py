#!/usr/bin/env python3
"""A WireGuard tunnel over two bonded links, end to end.

The client namespace reaches the aggregator namespace over eth0 and wlan0
(bonding_net.py). TunnelManager connects with a bonding mode: the packet
loop's datagrams go over both channels to the stand-in aggregator, which
forwards them to a wireguard-go relay (10.99.0.1 inside the tunnel) on the
same address and brings the relay's answers back.

Checks, in each mode (Speed, Redundant, Quality): the tunnel comes up
through the channels and pings to 10.99.0.1 are answered; the tunnel's own
adapter "Quorvel" never becomes a channel. In Redundant mode every datagram
travels on both links; a live change from Redundant to Speed stops the
copies. In Speed mode, with one link silenced by the aggregator, pings
still go through once the link is marked down. With --broker, a Speed
round also runs with the client started by the broker `quorvel` as a
temporary user with no capability.
"""

import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tunnel"))
import broker_user  # noqa: E402
import netns  # noqa: E402
from checks import run_reporting_assertions  # noqa: E402
import bonding_net  # noqa: E402
from bonding_net import CLIENT_IP, RELAY_IP, RELAY_PORT, Client, control  # noqa: E402
from wireguard_relay import WireGuardRelay, genkey  # noqa: E402

# Behind the relay: echoes numbered datagrams and, asked "END", tells the
# order it answered them in.
ORDER_ECHO = r"""
import json, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
print("ready", flush=True)
order = []
while True:
    data, peer = s.recvfrom(2048)
    if data == b"END":
        s.sendto(json.dumps(order).encode(), peer)
        order = []
        continue
    order.append(int(data[:8]))
    s.sendto(data, peer)
"""
# In the client: sends numbered datagrams through the tunnel, prints the
# order the answers came back in, then the echo's own order.
ORDER_PROBE = r"""
import json, socket, sys, time
target = (sys.argv[1], int(sys.argv[2])); count = int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
s.settimeout(0.001)
got = []
def drain():
    while True:
        try:
            got.append(int(s.recv(2048)[:8]))
        except socket.timeout:
            return
for i in range(count):
    s.sendto(b"%08d" % i + b"x" * 200, target)
    drain()
end = time.monotonic() + 1.5
while time.monotonic() < end:
    drain()
s.settimeout(3)
s.sendto(b"END", target)
print(json.dumps({"received": got, "echoed": json.loads(s.recv(65536))}))
"""
ECHO_PORT = 7000


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def ping(ns, count=5):
    out = ns.run(["ping", "-c", str(count), "-i", "0.2", "-W", "2", RELAY_IP], check=False)
    return out.returncode == 0, out.stdout


def data_counts(control_path):
    return {c["name"]: (c["data_in"], c["duplicates_in"]) for c in control(control_path, {"cmd": "state"})["channels"]
            if c["name"]}


def through_broker(args, private_key, public_key):
    """Speed mode as the product runs it: the broker started as root for a
    temporary user, the client beside it as that user with no capability,
    so that the adapter goes through the broker while the client binds each
    channel's socket to its link itself."""
    if not args.broker:
        print("note: no broker built; the round through it is skipped", flush=True)
        return
    missing = broker_user.available()
    if missing:
        print(f"note: {missing}; the round through the broker is skipped", flush=True)
        return
    with netns.Topology("bondbrk") as topo:
        client, agg = bonding_net.two_links(topo)
        relay = WireGuardRelay(topo, agg, address=f"{RELAY_IP}/24", port=RELAY_PORT)
        relay.start()
        relay.add_peer(public_key, f"{CLIENT_IP}/32")
        bonding_net.start_aggregator(topo, agg, args.aggregator, RELAY_PORT)
        with broker_user.BrokerUser(topo, args.broker, args.client, "bonded_tunnel_client") as user:
            env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
                   "XDG_CONFIG_HOME": os.path.join(user.home, ".config"), "NO_COLOR": "1"}
            tunnel = Client(client, args.client, private_key, relay.public_key, "Speed",
                            wrap=lambda tool_args: user.argv(tool_args, env))
            first = tunnel.answer()
            check(first == "CONNECTED", f"through the broker: connect answered {first}; {tunnel.lines[-15:]}")
            tool_pid = broker_user.find_process(tunnel.process.pid, "bonded_tunnel_client")
            tool = broker_user.status(tool_pid)
            check(tool["Uid"] == str(user.uid) and tool["NoNewPrivs"] == "1"
                  and all(tool[k] == broker_user.NO_CAPS for k in ("CapEff", "CapPrm", "CapInh", "CapAmb")),
                  f"through the broker: the client runs as the user with no capability ({tool})")
            client.run(["ip", "route", "add", "10.99.0.0/24", "dev", "Quorvel"])
            check(netns.wait_for(lambda: ping(client, 1)[0], 10),
                  f"through the broker: no ping through the tunnel; client said {tunnel.lines[-15:]}")
            ok, out = ping(client)
            check(ok, f"through the broker: pings lost:\n{out}")
            names = sorted(c["name"] for c in tunnel.channels())
            check(names == ["eth0", "wlan0"], f"through the broker: channels {names}")
            sockets = client.output(["ss", "-u", "-a", "-n", "-e", "-p"])
            own = [line for line in sockets.splitlines() if f"pid={tool_pid}," in line]
            bound = sorted(name for name in ("eth0", "wlan0") if any(f"%{name}:" in line for line in own))
            check(bound == ["eth0", "wlan0"],
                  f"through the broker: the user's channel sockets are bound to both links ({own})")
            tunnel.quit()
            check(tunnel.process.returncode == 0, f"the broker ends with the client's status ({tunnel.process.returncode})")
            print(f"through the broker: Speed over {names} as user {user.name}, 5 pings answered", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--aggregator", required=True)
    parser.add_argument("--broker", help="the network-administration broker; with it one round runs through it")
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "ping"])

    private_key, public_key = genkey()
    for mode in ("Speed", "Redundant", "Quality"):
        with netns.Topology("bondtun") as topo:
            client, agg = bonding_net.two_links(topo)
            relay = WireGuardRelay(topo, agg, address=f"{RELAY_IP}/24", port=RELAY_PORT)
            relay.start()
            relay.add_peer(public_key, f"{CLIENT_IP}/32")
            control_path = bonding_net.start_aggregator(topo, agg, args.aggregator, RELAY_PORT)
            tunnel = Client(client, args.client, private_key, relay.public_key, mode)
            first = tunnel.answer()
            if mode == "Speed":
                control(control_path, {"cmd": "set", "channel": 2, "delay_ms": 15})  # wlan0, see below
            check(first == "CONNECTED", f"{mode}: connect answered {first}")
            # The namespace has no default gateway, so the manager leaves
            # routing alone; the relay's tunnel network goes into the adapter.
            client.run(["ip", "route", "add", "10.99.0.0/24", "dev", "Quorvel"])
            check(netns.wait_for(lambda: ping(client, 1)[0], 10),
                  f"{mode}: no ping through the tunnel; client said {tunnel.lines[-15:]}")
            ok, out = ping(client)
            check(ok, f"{mode}: pings lost:\n{out}")
            channels = tunnel.channels()
            names = sorted(c["name"] for c in channels)
            check(names == ["eth0", "wlan0"], f"{mode}: channels {names}")
            counts = data_counts(control_path)
            print(f"{mode}: tunnel up over {names}, 5 pings answered; aggregator saw {counts}", flush=True)

            if mode == "Redundant":
                before = data_counts(control_path)
                ping(client)
                after = data_counts(control_path)
                sent = {n: after[n][0] - before[n][0] for n in after}
                check(sent["eth0"] >= 5 and sent["eth0"] == sent["wlan0"],
                      f"Redundant: every datagram should travel on both links: {sent}")
                check(tunnel.command("mode Speed") == "OK", "live mode change refused")
                before = data_counts(control_path)
                ping(client, 10)
                after = data_counts(control_path)
                dups = sum(after[n][1] - before[n][1] for n in after)
                total = sum(after[n][0] - before[n][0] for n in after)
                check(dups == 0 and total >= 10, f"after the change to Speed: {dups} copies in {total} frames")
                print(f"Redundant: both links carried each datagram; after a live change to Speed, "
                      f"{total} frames without copies", flush=True)

            if mode == "Speed":
                # A 15 ms longer wlan0 each way: 30 ms more round trip. The
                # reorder timeout follows the spread, and the order of the
                # relay's answers is kept.
                wlan = next(c["id"] for c in channels if c["name"] == "wlan0")
                echo = agg.spawn([sys.executable, "-c", ORDER_ECHO, RELAY_IP, str(ECHO_PORT)],
                                 stdout=subprocess.PIPE, text=True)
                check(echo.stdout.readline().strip() == "ready", "order echo did not start")
                # (The delay has been on since the connect: both channels start
                # at 100 ms and need a few seconds of probes to show their
                # real round trips.)
                def spread():
                    rtt = {c["name"]: c["rtt_ms"] for c in tunnel.channels()}
                    return rtt["wlan0"] - rtt["eth0"]
                check(netns.wait_for(lambda: spread() >= 27, netns.scaled(25)),
                      f"the RTT spread does not show the delay: {tunnel.channels()}")
                # On a loaded machine a datagram may come after the reorder
                # timeout has released its gap; it is then dropped as late,
                # never delivered out of order. The timeout leaves 5 ms above
                # the links' difference, which a machine running every suite
                # at once on two cores overruns now and then (283 and 247 of
                # 300 seen in a busy stretch). So: what comes back is always in
                # the relay's order, and in one of three rounds nine in ten come
                # back; a timeout that did not follow the spread (the 10 ms
                # start value against 15 ms) would lose most of wlan0's share,
                # about half, in every round.
                backs = []
                for _ in range(3):
                    probe = json.loads(client.output(
                        [sys.executable, "-c", ORDER_PROBE, RELAY_IP, str(ECHO_PORT), "300"], timeout=30))
                    received, echoed = probe["received"], probe["echoed"]
                    check(len(echoed) == 300, f"skew: {len(echoed)} echoed of 300")
                    order = {seq: i for i, seq in enumerate(echoed)}
                    places = [order.get(seq, -1) for seq in received]
                    check(all(p >= 0 for p in places) and places == sorted(places),
                          f"skew: order not restored: {received[:20]} vs {echoed[:20]}")
                    backs.append(len(received))
                    if len(received) >= 270:
                        break
                # How many come back in time is a figure of speed: a sanitizer
                # build's packet loop, many times slower, overruns the 5 ms
                # far more often than the reorder timeout's rule decides.
                if netns.time_scale() == 1:
                    check(backs[-1] >= 270, f"skew: only {backs} of 300 back in three rounds")
                else:
                    print("skew: the count back is printed, not checked: a sanitizer build "
                          "(QUORVEL_TEST_TIME_SCALE=%d)" % netns.time_scale(), flush=True)
                print(f"Speed: {backs} of 300 datagrams back in the relay's order with wlan0 30 ms longer "
                      f"({sum(1 for a, b in zip(echoed, echoed[1:]) if b < a)} reorderings at the relay)", flush=True)
                control(control_path, {"cmd": "set", "channel": wlan, "delay_ms": 0})
                tunnel.command("channels")

                control(control_path, {"cmd": "set", "channel": wlan, "silence": True})
                check(netns.wait_for(lambda: next(c["state"] for c in tunnel.channels() if c["name"] == "wlan0")
                                     in ("Degraded", "Failed"), 5), "wlan0 not marked down")
                ok, out = ping(client)
                check(ok, f"Speed: pings lost with wlan0 down:\n{out}")
                print("Speed: pings still answered with wlan0 silenced", flush=True)

            tunnel.quit()
    through_broker(args, private_key, public_key)
    print("PASS", flush=True)


if __name__ == "__main__":
    run_reporting_assertions(main)
