#!/usr/bin/env python3
"""TunnelManager end to end, in network namespaces made for this run.

    nowhere --- client --- router --- relay (wireguard-go) --- target
 10.200.0.1  10.200.0.2
             192.0.2.2  192.0.2.1  198.51.100.2  10.99.0.1   203.0.113.2
                       198.51.100.1              203.0.113.1

The client's default route leads to "nowhere", which forwards nothing; the
relay's network is reached through a more specific route via the router,
which knows no way to the target, so the target is reachable from the
client only through the tunnel, and the relay only through its own route.
The backend stand-in (tools/backend/server.py, relay mode, on loopback)
hands out the client configuration and registers the client's key on the
relay. TunnelManager runs in the client namespace inside tunnel_client,
with a private home folder for its record of OS changes.

Checks: the host route to the relay pins the relay's own route (not the
default route) and both split routes at metric 5 while connected; traffic
to the target crosses the tunnel and the counters grow; a second connect
gives "Already connected"; after disconnect the routing table is exactly
what it was and the adapter is gone; a second disconnect gives "Not
connected". An adapter deleted from outside ends the tunnel with one error
line and the state says so; the next connect works. A client killed with
SIGKILL while connected leaves its host route, which the next start (or
the next connect) removes, so the routing table is again exactly what it
was. A device-only route to the relay gives a host route on that device;
with a route to the relay that cannot be pinned the connect fails and
changes nothing. With --broker, one round runs as the product runs it: the
broker `quorvel` started as root for a temporary user, the client beside it
as that user with no capability, so that the adapter, the socket's mark,
the routes and DNS go through the broker; the same outcomes are checked.

    tunnel_e2e_test.py --client build/.../quorvel_tunnel_e2e_client [--broker build/.../quorvel]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))
sys.path.insert(0, HERE)

import netns  # noqa: E402
import broker_user  # noqa: E402
from checks import check, fail  # noqa: E402
from line_reader import LineReader  # noqa: E402
from wireguard_relay import WireGuardRelay, genkey  # noqa: E402

RELAY_ENDPOINT = "198.51.100.2"
RELAY_PORT = 51820
TARGET = "203.0.113.2"
ADAPTER = "Quorvel"


class Backend:
    def __init__(self, topology, relay_ns, relay):
        env = dict(os.environ,
                   QUORVEL_RELAY_NETNS=relay_ns.name,
                   QUORVEL_RELAY_INTERFACE=relay.name,
                   QUORVEL_RELAY_ENDPOINT="%s:%d" % (RELAY_ENDPOINT, RELAY_PORT),
                   QUORVEL_RELAY_SUBNET="10.99.0.0/24",
                   QUORVEL_RELAY_DNS="10.99.0.1, 10.99.0.53")
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(TOP, "tools", "backend", "server.py"), "--provider", "relay"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, start_new_session=True)
        topology.processes.append(self.process)
        first = self.process.stdout.readline()
        if not first.startswith("PORT "):
            fail("backend stand-in did not start: " + first + self.process.stderr.read())
        self.base = "http://127.0.0.1:%d" % int(first.split()[1])
        sys.path.insert(0, os.path.join(TOP, "tools", "backend"))
        import server  # noqa: E402  (only for its development key)
        self.anon_key = server.DEV_ANON_KEY

    def post(self, path, body, token=None):
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(), method="POST")
        request.add_header("Content-Type", "application/json")
        request.add_header("apikey", self.anon_key)
        request.add_header("Authorization", "Bearer " + (token or self.anon_key))
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())

    def sign_up(self):
        session = self.post("/auth/v1/signup", {"email": "tunnel-e2e@example.test", "password": "secret-pass"})
        self.token = session["access_token"]

    def client_config(self, public_key):
        return self.post("/functions/v1/generate-client-config", {"client_public_key": public_key},
                         token=self.token)

    def refused(self, public_key):
        try:
            self.client_config(public_key)
        except urllib.error.HTTPError as e:
            return e.code
        return None


class Driver:
    """One tunnel_client process in the client namespace."""

    def __init__(self, topo, client, argv, env):
        self.process = subprocess.Popen(
            client.command(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True, env=env)
        topo.processes.append(self.process)
        self.out = LineReader(self.process.stdout)

    def command(self, text, prefixes, timeout=20):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        line = self.out.next_matching(prefixes, timeout)
        if line is None:
            fail("no line starting with %s within %ss; output so far:\n%s" % (prefixes, timeout,
                                                                              "\n".join(self.out.all)))
        return line

    def count(self, needle):
        return sum(needle in line for line in self.out.all)

    def quit(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.flush()
        self.process.wait(timeout=netns.scaled(10))

    def kill(self):
        os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=netns.scaled(10))


def routes(ns):
    return ns.output(["ip", "-4", "route", "show", "table", "all"]) + ns.output(
        ["ip", "-6", "route", "show", "table", "all"])


def through_broker(args, topo, client, client_if, argv, before, public_key, relay, tunnel_carries, adapter_gone):
    """One connect, traffic and disconnect round as the product runs it: the
    broker started as root for a temporary user, the tool beside it as that
    user with no capability, so that the adapter, the tunnel socket's mark,
    the routes and DNS all go through the broker."""
    if not args.broker:
        print("note: no broker built; the round through it is skipped", flush=True)
        return
    missing = broker_user.available()
    if missing:
        print("note: %s; the round through the broker is skipped" % missing, flush=True)
        return
    with broker_user.BrokerUser(topo, args.broker, args.client, "tunnel_client") as user:
        config = os.path.join(user.home, ".config")
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8",
               "XDG_CONFIG_HOME": config, "QUORVEL_LOG": "info", "NO_COLOR": "1"}
        record_file = os.path.join(config, "quorvel", "tunnel-changes.json")
        received_before, _ = relay.transfer(public_key)
        driver = Driver(topo, client, user.argv(argv[1:], env), None)
        connected = driver.out.next_matching(("CONNECTED", "ERROR"), 30)
        check(connected == "CONNECTED", "connect through the broker succeeds (%s)" % connected)
        if connected != "CONNECTED":
            print("\n".join(driver.out.all), flush=True)
            return
        broker_pid = broker_user.find_process(driver.process.pid, "quorvel")
        tool_pid = broker_user.find_process(driver.process.pid, "tunnel_client")
        broker, tool = broker_user.status(broker_pid), broker_user.status(tool_pid)
        check(broker["Uid"] == str(user.uid) and int(broker["CapEff"], 16) & 0x1000,
              "the broker runs as the user with the network right (%s)" % broker)
        check(tool["Uid"] == str(user.uid) and all(tool[k] == broker_user.NO_CAPS
                                                   for k in ("CapEff", "CapPrm", "CapInh", "CapAmb"))
              and tool["NoNewPrivs"] == "1", "the tool runs as the user with no capability (%s)" % tool)
        table = client.output(["ip", "-4", "route", "show"])
        check(any(line.startswith("%s via 192.0.2.1 dev %s" % (RELAY_ENDPOINT, client_if))
                  for line in table.splitlines()), "through the broker: host route to the relay")
        for half in ("0.0.0.0/1", "128.0.0.0/1"):
            check(any(line.startswith("%s dev %s" % (half, ADAPTER)) and "metric 5" in line
                      for line in table.splitlines()), "through the broker: split route %s at metric 5" % half)
        check(os.stat(record_file).st_uid == user.uid, "the record of OS changes is the user's own file")
        sockets = client.output(["ss", "-u", "-a", "-n", "-e", "-p"])
        marked = [l for l in sockets.splitlines() if "pid=%d," % tool_pid in l]
        check(marked and all("fwmark:0x51560001" in l for l in marked),
              "the tool's UDP socket carries the tunnel mark the broker put on it (%s)" % marked)
        check(tunnel_carries(), "through the broker: traffic to the target crosses the tunnel")
        received, _ = relay.transfer(public_key)
        check(received > received_before, "through the broker: the relay received the client's datagrams")
        check(any("Failed to set DNS servers" in line or "DNS servers configured" in line for line in driver.out.all),
              "through the broker: the adapter DNS step ran (or warned clearly without systemd-resolved)")
        check(driver.command("disconnect", ("OK", "ERROR")) == "OK", "through the broker: disconnect succeeds")
        check(adapter_gone(), "through the broker: the adapter is gone")
        after = routes(client)
        if after != before:
            print("before:\n" + before + "\nafter:\n" + after, flush=True)
        check(after == before, "through the broker: the routing table is exactly what it was")
        check(netns.wait_for(lambda: not os.path.exists(record_file), 5), "through the broker: nothing is on record")
        driver.quit()
        check(driver.process.returncode == 0, "the broker ends with the tool's status (%s)" % driver.process.returncode)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--broker", help="the network-administration broker; with it one round runs through it")
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "ping"])

    with netns.Topology("tun") as topo:
        client, router = topo.namespace("client"), topo.namespace("router")
        relay_ns, target = topo.namespace("relay"), topo.namespace("target")
        nowhere = topo.namespace("nowhere")
        client_if, router_if = topo.veth(client, "192.0.2.2/24", router, "192.0.2.1/24")
        topo.veth(client, "10.200.0.2/24", nowhere, "10.200.0.1/24")
        topo.veth(router, "198.51.100.1/24", relay_ns, "198.51.100.2/24")
        topo.veth(relay_ns, "203.0.113.1/24", target, "203.0.113.2/24")
        # The default route goes nowhere; the relay's network has a route of
        # its own. A host route through the default gateway would cut the
        # tunnel off from its relay.
        client.run(["ip", "route", "add", "default", "via", "10.200.0.1"])
        client.run(["ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.1"])
        relay_ns.run(["ip", "route", "add", "default", "via", "198.51.100.1"])
        target.run(["ip", "route", "add", "default", "via", "203.0.113.1"])
        for ns in (router, relay_ns):
            ns.run(["sysctl", "-qw", "net.ipv4.ip_forward=1"])

        relay = WireGuardRelay(topo, relay_ns, address="10.99.0.1/24", port=RELAY_PORT)
        relay.start()
        backend = Backend(topo, relay_ns, relay)

        check(client.run(["ping", "-c", "1", "-W", "1", TARGET], check=False).returncode != 0,
              "the target is out of reach without the tunnel")

        backend.sign_up()
        # The key reaches a `wg` command line: only a real key may pass.
        hostile = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=; wg set %s private-key /dev/null" % relay.name
        for bad in (hostile, "--help", "AAAA"):
            check(backend.refused(bad) == 500, "the stand-in refuses client key %r" % bad[:20])
        check(relay_ns.output(["wg", "show", relay.name, "peers"]).strip() == "", "no peer was registered for them")

        private_key, public_key = genkey()
        config = backend.client_config(public_key)
        wg = config["wireguard_config"]
        check(wg["peer"]["public_key"] == relay.public_key, "the stand-in answers with the relay's key")
        check(public_key in relay_ns.output(["wg", "show", relay.name, "peers"]),
              "the stand-in registered the client's key on the relay")

        # The client's per-user files (the record of its OS changes) live in
        # a folder of this run, never in the home of whoever runs the test.
        env = topo.env_with_private_home(QUORVEL_LOG="info", NO_COLOR="1")
        record_file = os.path.join(env["XDG_CONFIG_HOME"], "quorvel", "tunnel-changes.json")
        argv = [args.client, "--assigned-ip", config["assigned_ip"], "--private-key", private_key,
                "--server-public-key", wg["peer"]["public_key"], "--endpoint", wg["peer"]["endpoint"],
                "--dns", wg["interface"]["dns"]]

        def adapter_gone():
            return netns.wait_for(lambda: client.run(["ip", "link", "show", ADAPTER], check=False).returncode != 0, 10)

        def tunnel_carries():
            return client.run(["ping", "-c", "3", "-i", "0.2", "-W", "3", TARGET], check=False,
                              timeout=30).returncode == 0

        def same_routes(what):
            after = routes(client)
            if after != before:
                print("before:\n" + before + "\nafter:\n" + after, flush=True)
            check(after == before, what)

        before = routes(client)
        driver = Driver(topo, client, argv, env)
        check(driver.out.next_matching(("CONNECTED", "ERROR"), 30) == "CONNECTED", "connect succeeds")

        table = client.output(["ip", "-4", "route", "show"])
        print(table, flush=True)
        check(any(line.startswith("%s via 192.0.2.1 dev %s" % (RELAY_ENDPOINT, client_if))
                  for line in table.splitlines()), "host route to the relay through the relay's own route")
        for half in ("0.0.0.0/1", "128.0.0.0/1"):
            check(any(line.startswith("%s dev %s" % (half, ADAPTER)) and "metric 5" in line
                      for line in table.splitlines()), "split route %s on the adapter at metric 5" % half)
        with open(record_file) as f:
            recorded = json.load(f)["changes"]
        check(["%s/32" % RELAY_ENDPOINT, "via", "192.0.2.1", "dev", client_if, "proto", "81"]
              in [c["words"] for c in recorded]
              and "adapter" in [c["kind"] for c in recorded], "the host route and the adapter are on record")

        check(tunnel_carries(), "traffic to the target crosses the tunnel")
        stats = json.loads(driver.command("stats", ("STATS",))[len("STATS "):])
        check(stats["bytes_tx"] > 0 and stats["bytes_rx"] > 0, "the counters grow (%s)" % stats)
        received, _ = relay.transfer(public_key)
        check(received > 0, "the relay received the client's datagrams")

        check(driver.command("connect", ("OK", "ERROR")) == "ERROR Already connected",
              "second connect: Already connected")
        check(driver.command("disconnect", ("OK", "ERROR")) == "OK", "disconnect succeeds")
        check(adapter_gone(), "the adapter is gone")
        same_routes("the routing table is exactly what it was")
        check(netns.wait_for(lambda: not os.path.exists(record_file), 5), "nothing is left on record")
        check(driver.command("disconnect", ("OK", "ERROR")) == "ERROR Not connected", "second disconnect: Not connected")
        check(any("Failed to set DNS servers" in line or "DNS servers configured" in line for line in driver.out.all),
              "the adapter DNS step ran (or warned clearly without systemd-resolved)")

        # The adapter deleted from outside: the tunnel ends, says so once,
        # and reports it; the next connect starts afresh.
        check(driver.command("connect", ("OK", "ERROR")) == "OK", "connect again")
        client.run(["ip", "link", "del", ADAPTER])
        failed = netns.wait_for(lambda: driver.command("state", ("STATE",)).startswith('STATE {"error"'), 10)
        check(failed, "the state reports the failed tunnel, not \"connected\"")
        time.sleep(0.5)  # room for a loop that would spin on the error
        check(driver.count("TUN read error") == 1, "the failed adapter read is logged once (%d times)"
              % driver.count("TUN read error"))
        check(driver.command("connect", ("OK", "ERROR")) == "OK", "the next connect succeeds")
        check(tunnel_carries(), "traffic crosses the new tunnel")
        check(driver.command("disconnect", ("OK", "ERROR")) == "OK", "disconnect succeeds")
        check(adapter_gone(), "the adapter is gone")
        same_routes("the routing table is exactly what it was")
        driver.quit()

        # Killed while connected: the host route stays behind (the split
        # routes go with the adapter). The next start undoes it.
        driver = Driver(topo, client, argv, env)
        check(driver.out.next_matching(("CONNECTED", "ERROR"), 30) == "CONNECTED", "connect succeeds")
        driver.kill()
        check(adapter_gone(), "the adapter goes with the killed client")
        check(routes(client) != before, "the killed client left its host route behind")
        driver = Driver(topo, client, argv + ["--start", "idle"], env)
        driver.out.next_matching(("READY",), 30)
        undone = driver.command("undo", ("UNDONE",))
        check(undone != "UNDONE 0", "the next start undoes what the killed run recorded (%s)" % undone)
        same_routes("after the next start the routing table is exactly what it was before the first connect")
        check(not os.path.exists(record_file), "nothing is left on record")
        driver.quit()

        # The same through the next connect (no start-up undo).
        driver = Driver(topo, client, argv, env)
        check(driver.out.next_matching(("CONNECTED", "ERROR"), 30) == "CONNECTED", "connect succeeds")
        driver.kill()
        check(adapter_gone(), "the adapter goes with the killed client")
        driver = Driver(topo, client, argv, env)
        check(driver.out.next_matching(("CONNECTED", "ERROR"), 30) == "CONNECTED",
              "the next connect succeeds over the left-overs")
        check(tunnel_carries(), "traffic crosses the new tunnel")
        check(driver.command("disconnect", ("OK", "ERROR")) == "OK", "disconnect succeeds")
        check(adapter_gone(), "the adapter is gone")
        same_routes("after the next connect and its disconnect the routing table is exactly what it was")

        driver.quit()
        through_broker(args, topo, client, client_if, argv, before, public_key, relay, tunnel_carries, adapter_gone)
        driver = Driver(topo, client, argv + ["--start", "idle"], env)
        driver.out.next_matching(("READY",), 30)

        # A device-only route to the relay (as PPP gives): the host route
        # names the device alone. The router answers ARP for the relay.
        router.run(["sysctl", "-qw", "net.ipv4.conf.%s.proxy_arp=1" % router_if])
        client.run(["ip", "route", "replace", "198.51.100.0/24", "dev", client_if])
        before = routes(client)
        check(driver.command("connect", ("OK", "ERROR")) == "OK", "connect over a device-only route")
        table = client.output(["ip", "-4", "route", "show"])
        check(any(line.split()[:3] == [RELAY_ENDPOINT, "dev", client_if] for line in table.splitlines()),
              "the host route to the relay names the device alone")
        check(tunnel_carries(), "traffic crosses the tunnel")
        check(driver.command("disconnect", ("OK", "ERROR")) == "OK", "disconnect succeeds")
        check(adapter_gone(), "the adapter is gone")
        same_routes("the routing table is exactly what it was")

        # A route to the relay that cannot be pinned (an IPv6 next hop, which
        # the relay's datagrams can use but an IPv4 host route cannot name):
        # the connect fails and puts back everything it did.
        pinnable = client.run(["ip", "route", "replace", "198.51.100.0/24", "via", "inet6", "fe80::1", "dev",
                               client_if], check=False).returncode == 0
        if not pinnable:
            print("note: this kernel takes no IPv6 next hop for an IPv4 route; unpinnable route not tried", flush=True)
        else:
            before = routes(client)
            answer = driver.command("connect", ("OK", "ERROR"))
            check(answer.startswith("ERROR Tunnel error: Failed to set VPN routes: No route to the relay"),
                  "a connect whose relay route cannot be pinned fails (%s)" % answer)
            check(driver.command("state", ("STATE",)) == 'STATE "disconnected"', "the state is disconnected")
            check(adapter_gone(), "the adapter is gone")
            same_routes("the routing table is exactly what it was")
            check(netns.wait_for(lambda: not os.path.exists(record_file), 5), "nothing is left on record")
        driver.quit()
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
