"""The set-up of the connect end-to-end tests, as one context manager.

    client --- router --- relay (wireguard-go) --- target
 192.0.2.2  192.0.2.1  198.51.100.2  10.99.0.1   203.0.113.2
           198.51.100.1              203.0.113.1

The router is the client's default gateway and knows no way to the target,
so the target is reachable from the client only through the tunnel. The
client namespace holds the program's core (connect_driver: the real
dispatcher, command layer and tunnel manager) and the backend stand-in in
relay mode on its own loopback, which registers the client's key on the
relay. Nothing runs in the host's namespace but the test script: the split
routes of a connected tunnel would capture the machine.

    with connect_setup("conn", args.driver) as s:     # signed up, not connected
        info = s.driver.ok("connect", {})
        check(s.carries(), "a ping to the target crosses the tunnel")
        s.driver.ok("disconnect")
        check(s.routes() == s.before, "the routing table is as before")

`s` holds .topo, .client, .router, .relay_ns, .target, .relay (the
WireGuardRelay), .backend (page_driver.Backend), .driver (page_driver.Driver,
or None with start_driver=False), .before (the client's routes before the
driver started), .endpoint ("198.51.100.2:<port>"), .email and .password.
Options: the namespace tag (unique names come from netns.Topology), the
relay's `port`, the driver's `driver_args` and `heartbeat_ms`, `sign_up`
(False: a driver nobody signed in on), `start_driver` (False: start it later
with s.start_driver(), e.g. after recording something the driver's start
must not see), and `relay` (False: only a client namespace and the plain
stand-in; .router, .relay_ns, .target and .relay are None).
"""

import contextlib
import os
import time

import netns
from checks import check
from page_driver import ADAPTER, Backend, Driver, adapter_present, routes  # noqa: F401 (ADAPTER for the tests)
from wireguard_relay import RelayChain, genkey

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
RELAY_ADDRESS = RelayChain.RELAY_ENDPOINT
TARGET = RelayChain.TARGET
RELAY_PORT = 51820
PASSWORD = "secret-pass"
HEARTBEAT_PATCH = "PATCH /rest/v1/user_sessions"


class ConnectSetup:
    def __init__(self, topo, driver_path, relay, port, email, heartbeat_ms, driver_args, profile=None):
        self.topo = topo
        self.profile = profile
        self.driver_path, self.heartbeat_ms, self.driver_args = driver_path, heartbeat_ms, tuple(driver_args)
        self.email, self.password = email, PASSWORD
        self.router = self.relay_ns = self.target = self.relay = None
        self.endpoint = None
        if relay:
            chain = RelayChain(topo, port=port)
            self.client, self.router, self.relay_ns, self.target = chain.client, chain.router, chain.relay_ns, \
                chain.target
            self.relay, self.endpoint = chain.relay, chain.endpoint
        else:
            self.client = topo.namespace("client")
        self.backend = Backend(topo, self.client, self.relay_ns, self.relay, TOP, self.endpoint)
        self.driver = None
        self.before = None
        self._wrong_key = None

    def start_driver(self, sign_up=True, path=None, extra_args=None):
        """Starts connect_driver in the client namespace (with the set-up's
        path and arguments unless given) and signs up when `sign_up`; it
        becomes .driver. The first start records .before."""
        if self.before is None:
            self.before = self.routes()
        self.driver = Driver(self.topo, self.client, path or self.driver_path, self.backend,
                             heartbeat_ms=self.heartbeat_ms,
                             extra_args=self.driver_args if extra_args is None else tuple(extra_args),
                             profile=self.profile)
        if sign_up:
            self.driver.ok("signup", {"email": self.email, "password": self.password})
        return self.driver

    def routes(self):
        return routes(self.client)

    def adapter_present(self):
        return adapter_present(self.client)

    def carries(self, within=10):
        """A ping from the client reaches the target (only the tunnel leads
        there): a probe every half second until the first answer, for at most
        `within` seconds (times the run's time scale). A tunnel that carries
        answers one of them however busy the machine, or however its own
        timers (a rekey, a handshake after silence) fall; one that does not
        answers none."""
        deadline = max(1, int(round(netns.scaled(within))))
        return self.client.run(["ping", "-n", "-c", "1", "-i", "0.5", "-w", str(deadline), TARGET],
                               check=False, timeout=within + 30).returncode == 0

    def silence_relay(self):
        """Configurations name a wrong relay key: the relay never answers a
        connect's first handshake."""
        if self._wrong_key is None:
            _, self._wrong_key = genkey()
        self.backend.hand_out_server_key(self._wrong_key)

    def unsilence_relay(self):
        self.backend.hand_out_relay_key()

    def send_connect_and_await_adapter(self, call_id):
        """Sends connect (to a silenced relay) and returns the moment it was
        sent once its adapter is up: the connect then waits for the first
        handshake."""
        sent = time.monotonic()
        self.driver.send("%s connect {}" % call_id)
        waiting = False
        while time.monotonic() - sent < 8 and not waiting:
            waiting = self.adapter_present()
            time.sleep(0.05)
        check(waiting, "a connect to a silent relay brings the adapter up and waits")
        return sent

    def wait_for_error_state(self, timeout):
        """Polls get_connection_status until its state is an error state, for
        at most `timeout` seconds; (reached, the last status read)."""
        last = {}

        def ended():
            last.update(self.driver.ok("get_connection_status"))
            return isinstance(last["state"], dict) and "error" in last["state"]
        return netns.wait_for(ended, timeout), last

    def lost_or_carrying(self, mark, changed_at, what, window=2):
        """After a change to the client's network at `changed_at`: within
        `window` seconds (times the run's time scale) the error state, told
        to the page by an event past `mark`, or else "connected" with the
        tunnel carrying. Only the status is polled within the window: a status
        read before the watch has seen the change still says "connected", and
        a ping through a tunnel that no longer carries would wait out its own
        timeout there. Returns the last status read."""
        last = {}

        def told():
            last.update(self.driver.ok("get_connection_status"))
            return isinstance(last["state"], dict) and "error" in last["state"] and any(
                isinstance(state, dict) for state in self.driver.states_since(mark))
        limit = window * netns.time_scale()
        ended = netns.wait_for(told, max(0, changed_at + limit - time.monotonic()), interval=0.05)
        print("%s: the status read %s %.0f ms after the change"
              % (what, last.get("state"), (time.monotonic() - changed_at) * 1000), flush=True)
        if not ended:
            check(last["state"] == "connected" and self.carries(),
                  "%s: within %g s the error state told to the page, or connected and carrying (%s, %s)"
                  % (what, limit, last, self.driver.states_since(mark)))
        return last

    def heartbeat_stopped(self):
        """No session heartbeat reaches the stand-in for more than two of the
        driver's heartbeat pauses (an absence: there is no event to wait
        for)."""
        self.backend.clear_log()
        time.sleep(max(1.2, 2.4 * self.heartbeat_ms / 1000))
        return HEARTBEAT_PATCH not in self.backend.requests()


@contextlib.contextmanager
def connect_setup(tag, driver_path, port=RELAY_PORT, email=None, sign_up=True, start_driver=True, relay=True,
                  heartbeat_ms=500, driver_args=(), needs=(), profile=None):
    """The topology, relay, stand-in and (unless start_driver=False) a driver
    signed up as `email` (unless sign_up=False); everything is removed when
    the block ends, also on failure. The driver's folders (HOME, XDG) are the
    topology's own, or those `profile` names. With a relay, skips the test (exit 77)
    where root, namespaces, wireguard-go, wg, ping or a program in `needs`
    are missing; without one the caller has checked what it needs."""
    if relay:
        netns.skip_unless_available(["wireguard-go", "wg", "ping"] + list(needs))
    with netns.Topology(tag) as topo:
        setup = ConnectSetup(topo, driver_path, relay, port, email or "%s-e2e@example.test" % tag, heartbeat_ms,
                             driver_args, profile)
        if start_driver:
            setup.start_driver(sign_up=sign_up)
        yield setup
