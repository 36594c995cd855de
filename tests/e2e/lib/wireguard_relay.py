"""A wireguard-go relay inside a test namespace, configured with `wg`.

    relay = WireGuardRelay(topo, relay_ns, address="10.99.0.1/24", port=51820)
    relay.start()
    relay.add_peer(client_public_key, "10.99.0.2/32")
    relay.latest_handshake(client_public_key)   # seconds since the epoch, 0 = none
    relay.restart()                            # same key, port and peers

wireguard-go keeps its control sockets in /var/run/wireguard for every
namespace, so the interface name is unique per run. The relay's key file
lives in a folder of the topology, removed when it closes.
"""

import os
import subprocess
import time

import netns

UAPI_DIR = "/var/run/wireguard"


def genkey():
    private = subprocess.run(["wg", "genkey"], capture_output=True, text=True, check=True).stdout.strip()
    public = subprocess.run(["wg", "pubkey"], input=private + "\n", capture_output=True, text=True,
                            check=True).stdout.strip()
    return private, public


class WireGuardRelay:
    def __init__(self, topology, ns, address, port, mtu=1420, name=None):
        self.topology = topology
        self.ns = ns
        self.address = address
        self.port = port
        self.mtu = mtu
        self.name = name or topology.ifname("wgr")
        self.private_key, self.public_key = genkey()
        self.peers = []
        self.process = None
        self._dir = topology.temp_dir("wgrelay")
        self._key_file = os.path.join(self._dir, "relay.key")
        with open(self._key_file, "w") as f:
            f.write(self.private_key + "\n")
        os.chmod(self._key_file, 0o600)

    def start(self):
        env = dict(os.environ, WG_PROCESS_FOREGROUND="1")
        self.process = self.ns.spawn(["wireguard-go", "-f", self.name], env=env)
        if not netns.wait_for(lambda: self.ns.run(["ip", "link", "show", self.name], check=False).returncode == 0,
                              10):
            raise RuntimeError("wireguard-go did not create its interface")
        # The control socket appears a moment after the interface.
        netns.wait_for(lambda: self.ns.run(["wg", "show", self.name], check=False).returncode == 0, 5)
        self.ns.run(["wg", "set", self.name, "private-key", self._key_file, "listen-port", str(self.port)])
        for public_key, allowed in self.peers:
            self._set_peer(public_key, allowed)
        self.ns.run(["ip", "addr", "add", self.address, "dev", self.name])
        self.ns.run(["ip", "link", "set", self.name, "mtu", str(self.mtu), "up"])

    def _set_peer(self, public_key, allowed, endpoint=None):
        args = ["wg", "set", self.name, "peer", public_key, "allowed-ips", allowed]
        if endpoint:
            args += ["endpoint", endpoint]
        self.ns.run(args)

    def add_peer(self, public_key, allowed, endpoint=None):
        self.peers.append((public_key, allowed))
        self._set_peer(public_key, allowed, endpoint)

    def stop(self):
        if self.process is not None:
            self.topology.stop(self.process)
            self.process = None
        # The interface goes with the process; wait until it has.
        netns.wait_for(lambda: self.ns.run(["ip", "link", "show", self.name], check=False).returncode != 0, 5)
        # A relay that had to be killed leaves its control socket behind.
        try:
            os.unlink(os.path.join(UAPI_DIR, self.name + ".sock"))
        except FileNotFoundError:
            pass

    def restart(self):
        self.stop()
        time.sleep(0.2)
        self.start()

    def latest_handshake(self, public_key):
        out = self.ns.run(["wg", "show", self.name, "latest-handshakes"], check=False).stdout
        for line in out.splitlines():
            fields = line.split()
            if len(fields) == 2 and fields[0] == public_key:
                return int(fields[1])
        return 0

    def transfer(self, public_key):
        out = self.ns.run(["wg", "show", self.name, "transfer"], check=False).stdout
        for line in out.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[0] == public_key:
                return int(fields[1]), int(fields[2])
        return 0, 0

    def totals(self):
        """(received, sent): bytes from and to all its peers so far, handshake
        messages, data and keepalives alike."""
        out = self.ns.run(["wg", "show", self.name, "transfer"], check=False).stdout
        rows = [fields for fields in (line.split() for line in out.splitlines()) if len(fields) == 3]
        return sum(int(f[1]) for f in rows), sum(int(f[2]) for f in rows)

    def sent(self):
        return self.totals()[1]


# WireGuard's KEEPALIVE_TIMEOUT: a peer that received data and sent nothing
# back for this long sends a keepalive, unasked.
KEEPALIVE_TIMEOUT = 10.0
# A handshake initiation's size; transport messages (data, keepalives) are
# multiples of 16 bytes, and this is not.
INITIATION_SIZE = 148


def transport_bytes(grown):
    """Of `grown` bytes a peer sent, those of transport messages: what is
    left once the fewest handshake initiations that make the rest a multiple
    of 16 are taken out (initiations come 5 s apart, so a few at most)."""
    for initiations in range(4):
        rest = grown - initiations * INITIATION_SIZE
        if rest >= 0 and rest % 16 == 0:
            return rest
    return 0


class LastWord:
    """When the relay last sent a transport message (data or a keepalive) to
    its peers, as its own counters show it, read at each poll(); `since`
    until it sends one.

    A relay whose datagrams no longer come in still speaks once: it answers
    data it received before with a keepalive KEEPALIVE_TIMEOUT later
    (the adapter's own IPv6 router solicitations are such data, which the
    target never answers). The client hears that keepalive, and WireGuard's
    silence, which tells "reconnecting", counts from it, not from the change
    that silenced the relay: up to KEEPALIVE_TIMEOUT later. The handshake
    initiations it sends from 15 s after its last data on are no word: they
    say it hears nothing, and the client does not count them as answers.

        word = LastWord(relay, since=changed_at)
        ... word.poll() ...                     # monotonic time of the last word
        word.before(stamp)                      # the last word heard before `stamp`
    """

    def __init__(self, relay, since):
        self.relay = relay
        self.count = relay.sent()
        self.words = [since]

    def poll(self):
        count = self.relay.sent()
        if count != self.count:
            if transport_bytes(count - self.count) > 0:
                self.words.append(time.monotonic())
            self.count = count
        return self.words[-1]

    def before(self, stamp):
        return max(t for t in self.words if t <= stamp) if any(t <= stamp for t in self.words) else self.words[0]


class RelayChain:
    """The client's way to a target through a routed relay, in four namespaces:

        client 192.0.2.2 -- router -- 198.51.100.2 relay -- 203.0.113.1 ... target 203.0.113.2

    The client's and the target's default routes lead toward the relay; the
    router and the relay forward. A wireguard-go relay (10.99.0.1/24 inside
    the tunnel) listens on the relay's address at `port`.
    """

    RELAY_ENDPOINT = "198.51.100.2"
    TARGET = "203.0.113.2"

    def __init__(self, topology, port=51820):
        self.client, self.router = topology.namespace("client"), topology.namespace("router")
        self.relay_ns, self.target = topology.namespace("relay"), topology.namespace("target")
        topology.veth(self.client, "192.0.2.2/24", self.router, "192.0.2.1/24")
        topology.veth(self.router, "198.51.100.1/24", self.relay_ns, "198.51.100.2/24")
        topology.veth(self.relay_ns, "203.0.113.1/24", self.target, "203.0.113.2/24")
        self.client.run(["ip", "route", "add", "default", "via", "192.0.2.1"])
        self.relay_ns.run(["ip", "route", "add", "default", "via", "198.51.100.1"])
        self.target.run(["ip", "route", "add", "default", "via", "203.0.113.1"])
        for ns in (self.router, self.relay_ns):
            ns.run(["sysctl", "-qw", "net.ipv4.ip_forward=1"])
        self.relay = WireGuardRelay(topology, self.relay_ns, address="10.99.0.1/24", port=port)
        self.relay.start()
        self.endpoint = "%s:%d" % (self.RELAY_ENDPOINT, port)
