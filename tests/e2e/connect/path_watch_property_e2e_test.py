#!/usr/bin/env python3
"""The connection status against what the network does, as a property: a
seeded generator applies sequences of network changes to the client
namespace of connect_setup (client --- router --- relay --- target) while
the real core is connected, and after each change an oracle that does not
ask the program decides whether the tunnel carries; the status must agree
within 2 s.

The changes: routes added, deleted, replaced and changed, in the main table
and in others, on the uplink and on the adapter; policy rules with from,
to, ipproto, sport, dport, fwmark, uidrange, not and priorities; addresses
added and removed (a new uplink address with the old one removed, as a
DHCP renewal leaves it); links down and up; nexthop objects; and the
program's descriptor limit reached while the routes change; and roads on
which every route looks right and nothing comes back: the relay's UDP port
dropped, another program's nftables chain of type route marking the
relay's datagrams into a table that leads nowhere, the gateway moved (a
wrong permanent neighbour entry, or the router's address changed). Each run
starts with a pass that makes every kind of change, every selector of the
rule kinds, every split route and every way of moving the gateway once,
then the seeded steps. Each change is undone after its step; a step whose
tunnel ended reconnects.

The oracle, taken right after the change:
- the kernel's answer for the tunnel socket's own flow (`ip route get RELAY
  from SRC ipproto udp sport S dport D mark M`, the socket's tuple read with
  `ss`): it must lead out of the uplink through the gateway the tunnel
  started with;
- our split routes (0.0.0.0/1 and 128.0.0.0/1, protocol 81, metric 5 on the
  adapter) in the main table, the adapter up with its address;
- a ping into the adapter (bound to it) answered by the target, with the
  relay's handshake and transfer counters for the client growing.
Carrying: all of these hold. Then the status is "connected" with nothing
told. When the kernel's part is broken, it is the error state, told to the
page within 2 s of the change, the page's last state equal to the status.
When the kernel's part is whole but the ping finds nothing coming back, it
is "reconnecting", told to the page within 25 s of the change (with a ping
running through the adapter meanwhile), or of the relay's last packet if
that came later: a relay whose datagrams no longer come in still sends one
keepalive, up to 10 s later, for data it received before (the adapter's own
IPv6 router solicitations), and WireGuard's silence counts from it. Then
"connected" again, told, within 2 s of the change undone; an error state
there ends the tunnel for nothing.
(The kernel's part is read while the program is held with SIGSTOP, right
after the change: once it ends a tunnel, the adapter goes with its routes,
and the oracle would read the program's own put-back. The 2 s count from
when it goes on.)

On a failure the test prints its seed and the failing sequence, then
shrinks it (the failing step alone, then the sequence less one step at a
time, each on a fresh set-up) and prints the shortest that still fails.

    path_watch_property_e2e_test.py --driver build/.../quorvel_connect_driver [--seed 1] [--steps 40]
"""

import argparse
import json
import os
import random
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from connect_setup import ADAPTER, RELAY_ADDRESS, RELAY_PORT, TARGET, connect_setup  # noqa: E402
from wireguard_relay import KEEPALIVE_TIMEOUT, LastWord  # noqa: E402

TIME_SCALE = max(1, int(os.environ.get("QUORVEL_TEST_TIME_SCALE") or 1))
LIMIT = 2.0 * TIME_SCALE  # the status agrees within this after a change
GATEWAY = "192.0.2.1"
CLIENT_ADDRESS = "192.0.2.2"
NEW_ADDRESS = "192.0.2.3"
DEAD_GATEWAY = "192.0.2.9"
TUNNEL_MARK = "0x51560001"
OTHER_TABLE = "101"
SPARE_TABLE = "102"
NEXTHOP = "77"
OTHER_MARK = "0x65"
MARK_TABLE = "103"
WRONG_MAC = "02:00:5e:00:53:99"
MOVED_GATEWAY = "192.0.2.254"
# "reconnecting" within this of a change after which nothing comes back, or
# of the relay's last word if that came later (WireGuard's own bound, 20 s
# after the last packet received, and a margin for a busy machine's ticks).
SILENCE_LIMIT = 25.0 * TIME_SCALE


class StepFailed(Exception):
    pass


# --- the generator --------------------------------------------------------
# A step is (case name, parameters); a case turns them into the commands
# that make the change and those that undo it. {up} is the uplink, {sport}
# the tunnel socket's port, {prio} a rule priority.

DIVERSIONS = [
    ["default", "dev", ADAPTER],
    ["blackhole", "default"],
    ["default", "via", DEAD_GATEWAY, "dev", "{up}"],
]


def diversion(rng):
    """How table 101 leads elsewhere."""
    return rng.choice(DIVERSIONS)


def rule_case(selector, table_route):
    def make(ctx):
        route = [ctx.fill(x) for x in table_route]
        rule = [ctx.fill(x) for x in selector] + ["priority", str(ctx.params["prio"]), "lookup", OTHER_TABLE]
        do = [["ip", "route", "add", *route, "table", OTHER_TABLE], ["ip", "rule", "add", *rule]]
        undo = [["ip", "rule", "del", *rule], ["ip", "route", "flush", "table", OTHER_TABLE]]
        return do, undo
    return make


RULE_SELECTORS = [
    ["from", CLIENT_ADDRESS],                          # the socket's source
    ["ipproto", "udp", "dport", str(RELAY_PORT)],      # its protocol and the relay's port
    ["sport", "{sport}"],                              # its own port
    ["to", RELAY_ADDRESS],
    ["fwmark", TUNNEL_MARK],                           # its mark
    ["uidrange", "0-0"],                               # its owner
    ["not", "to", "203.0.113.0/24"],                   # everything but the target: the relay too
]
# Rules for other traffic: the relay's datagrams and the oracle's ping pass.
OTHER_TRAFFIC_SELECTORS = [
    ["ipproto", "tcp", "dport", "443"],
    ["to", "10.202.0.0/16"],
    ["sport", "1000-2000"],
    ["fwmark", "0x77"],
    ["uidrange", "5000-5999"],
    ["from", "10.203.0.0/16"],
    ["ipproto", "udp", "dport", "53"],
]


KINDS = [
    "rule", "other_rule", "renew_address", "extra_address", "replace_split", "change_split", "delete_split",
    "other_route", "beside_ours", "other_table_route", "other_table_replace", "adapter_route", "uplink_down",
    "adapter_down", "adapter_address", "nexthop_route", "nexthop_diversion", "descriptors",
    # Roads on which every route looks right and nothing comes back: only
    # what comes back can tell them.
    "silent_relay", "mark_diversion", "gateway_move",
]
SPLIT_PREFIXES = ["0.0.0.0/1", "128.0.0.0/1"]
GATEWAY_MOVES = ["neighbour", "router_address"]


def make_step(rng):
    """One random step: (name, params)."""
    kind = rng.choice(KINDS + ["rule", "rule", "other_rule"])
    params = {"prio": rng.randrange(100, 32000)}
    if kind == "rule":
        params["selector"] = rng.randrange(len(RULE_SELECTORS))
        params["route"] = diversion(rng)
    elif kind == "other_rule":
        params["selector"] = rng.randrange(len(OTHER_TRAFFIC_SELECTORS))
        params["route"] = diversion(rng)
    elif kind in ("replace_split", "change_split", "delete_split"):
        params["prefix"] = rng.choice(SPLIT_PREFIXES)
    elif kind == "gateway_move":
        params["how"] = rng.choice(GATEWAY_MOVES)
    return kind, params


def every_kind_once(rng):
    """The pass each run starts with: every kind of change, every selector
    of each rule kind (each diversion in turn), every split route for the
    kinds that touch one and every way of moving the gateway, once."""
    steps = []
    for kind in KINDS:
        variants = [{}]
        if kind == "rule":
            variants = [{"selector": i, "route": DIVERSIONS[i % len(DIVERSIONS)]} for i in range(len(RULE_SELECTORS))]
        elif kind == "other_rule":
            variants = [{"selector": i, "route": DIVERSIONS[i % len(DIVERSIONS)]}
                        for i in range(len(OTHER_TRAFFIC_SELECTORS))]
        elif kind in ("replace_split", "change_split", "delete_split"):
            variants = [{"prefix": prefix} for prefix in SPLIT_PREFIXES]
        elif kind == "gateway_move":
            variants = [{"how": how} for how in GATEWAY_MOVES]
        for variant in variants:
            steps.append((kind, dict(variant, prio=rng.randrange(100, 32000))))
    return steps


class Context:
    def __init__(self, uplink, sport, params, router_side="{router_side}"):
        self.uplink, self.sport, self.params, self.router_side = uplink, sport, params, router_side

    def fill(self, text):
        return text.replace("{up}", self.uplink).replace("{sport}", str(self.sport)).replace(
            "{router_side}", self.router_side)


def commands_for(step, ctx):
    """(do, undo) command lists for a step, in the client namespace."""
    kind, p = step
    up = ctx.uplink
    if kind == "rule":
        return rule_case(RULE_SELECTORS[p["selector"]], p["route"])(ctx)
    if kind == "other_rule":
        return rule_case(OTHER_TRAFFIC_SELECTORS[p["selector"]], p["route"])(ctx)
    if kind == "renew_address":
        # A DHCP renewal with a new address: the routes stay (promote_secondaries).
        return ([["ip", "addr", "add", NEW_ADDRESS + "/24", "dev", up],
                 ["ip", "addr", "del", CLIENT_ADDRESS + "/24", "dev", up]],
                [["ip", "addr", "add", CLIENT_ADDRESS + "/24", "dev", up],
                 ["ip", "addr", "del", NEW_ADDRESS + "/24", "dev", up],
                 ["ip", "route", "replace", "default", "via", GATEWAY, "dev", up]])
    if kind == "extra_address":
        return ([["ip", "addr", "add", "192.0.2.50/24", "dev", up]],
                [["ip", "addr", "del", "192.0.2.50/24", "dev", up]])
    if kind == "replace_split":
        return ([["ip", "route", "replace", p["prefix"], "via", GATEWAY, "dev", up, "metric", "5"]],
                [["ip", "route", "del", p["prefix"], "via", GATEWAY, "dev", up, "metric", "5"]])
    if kind == "change_split":
        return ([["ip", "route", "change", p["prefix"], "dev", ADAPTER, "metric", "5", "proto", "static"]],
                [])
    if kind == "delete_split":
        return [["ip", "route", "del", p["prefix"], "dev", ADAPTER, "metric", "5"]], []
    if kind == "other_route":
        return ([["ip", "route", "add", "10.201.0.0/16", "via", GATEWAY, "dev", up],
                 ["ip", "route", "replace", "10.201.0.0/16", "via", GATEWAY, "dev", up, "mtu", "1300"]],
                [["ip", "route", "del", "10.201.0.0/16"]])
    if kind == "beside_ours":
        # A more specific route beside ours, for ordinary traffic: not ours.
        return ([["ip", "route", "add", "128.0.0.0/2", "via", GATEWAY, "dev", up]],
                [["ip", "route", "del", "128.0.0.0/2", "via", GATEWAY, "dev", up]])
    if kind == "other_table_route":
        return ([["ip", "route", "add", "0.0.0.0/1", "via", GATEWAY, "dev", up, "table", SPARE_TABLE],
                 ["ip", "route", "add", RELAY_ADDRESS + "/32", "dev", ADAPTER, "table", SPARE_TABLE]],
                [["ip", "route", "flush", "table", SPARE_TABLE]])
    if kind == "other_table_replace":
        return ([["ip", "route", "add", "default", "via", GATEWAY, "dev", up, "table", SPARE_TABLE],
                 ["ip", "route", "replace", "default", "dev", ADAPTER, "table", SPARE_TABLE]],
                [["ip", "route", "flush", "table", SPARE_TABLE]])
    if kind == "adapter_route":
        return ([["ip", "route", "add", "10.204.0.0/16", "dev", ADAPTER],
                 ["ip", "route", "replace", "10.204.0.0/16", "dev", ADAPTER, "metric", "7"]],
                [["ip", "route", "del", "10.204.0.0/16", "dev", ADAPTER, "metric", "7"]])
    if kind == "uplink_down":
        return ([["ip", "link", "set", up, "down"]],
                [["ip", "link", "set", up, "up"], ["WAIT_LINK", up],
                 ["ip", "route", "replace", "default", "via", GATEWAY, "dev", up]])
    if kind == "adapter_down":
        return [["ip", "link", "set", ADAPTER, "down"]], []
    if kind == "adapter_address":
        return [["ip", "addr", "flush", "dev", ADAPTER]], []
    if kind == "nexthop_route":
        # A nexthop object for other traffic, its route, and the object replaced.
        return ([["ip", "nexthop", "add", "id", NEXTHOP, "via", GATEWAY, "dev", up],
                 ["ip", "route", "add", "10.205.0.0/16", "nhid", NEXTHOP],
                 ["ip", "nexthop", "replace", "id", NEXTHOP, "blackhole"]],
                [["ip", "route", "del", "10.205.0.0/16"], ["ip", "nexthop", "del", "id", NEXTHOP]])
    if kind == "nexthop_diversion":
        # The relay's datagrams by a rule into a table whose default is a
        # nexthop object, which then becomes a blackhole.
        rule = ["to", RELAY_ADDRESS, "priority", str(p["prio"]), "lookup", OTHER_TABLE]
        return ([["ip", "nexthop", "add", "id", NEXTHOP, "via", GATEWAY, "dev", up],
                 ["ip", "route", "add", "default", "nhid", NEXTHOP, "table", OTHER_TABLE],
                 ["ip", "rule", "add", *rule],
                 ["ip", "nexthop", "replace", "id", NEXTHOP, "blackhole"]],
                [["ip", "rule", "del", *rule], ["ip", "route", "flush", "table", OTHER_TABLE],
                 ["ip", "nexthop", "del", "id", NEXTHOP]])
    if kind == "descriptors":
        # No socket can be opened while routes change: nothing is known
        # against the path, and nothing may end.
        return ([["FILL"], ["ip", "route", "add", "10.206.0.0/16", "via", GATEWAY, "dev", up],
                 ["ip", "rule", "add", "to", "10.206.0.0/16", "priority", str(p["prio"]), "lookup", SPARE_TABLE],
                 ["PAUSE"], ["FREE"]],
                [["ip", "rule", "del", "to", "10.206.0.0/16", "priority", str(p["prio"]), "lookup", SPARE_TABLE],
                 ["ip", "route", "del", "10.206.0.0/16"]])
    if kind == "silent_relay":
        # The relay stops answering: its UDP port dropped in its namespace.
        return ([["IN_RELAY", "nft", "add", "table", "ip", "silent"],
                 ["IN_RELAY", "nft", "add", "chain", "ip", "silent", "input",
                  "{ type filter hook input priority 0; }"],
                 ["IN_RELAY", "nft", "add", "rule", "ip", "silent", "input", "udp", "dport", str(RELAY_PORT),
                  "drop"]],
                [["IN_RELAY", "nft", "delete", "table", "ip", "silent"]])
    if kind == "mark_diversion":
        # Another program's chain of type route marks the relay's datagrams
        # and a rule sends the mark to a table that leads nowhere: the route
        # lookup, which netfilter does not run, sees the path whole.
        rule = ["fwmark", OTHER_MARK, "priority", str(p["prio"]), "lookup", MARK_TABLE]
        return ([["ip", "route", "add", "default", "via", DEAD_GATEWAY, "dev", up, "table", MARK_TABLE],
                 ["ip", "rule", "add", *rule],
                 ["nft", "add", "table", "ip", "other"],
                 ["nft", "add", "chain", "ip", "other", "out", "{ type route hook output priority 0; }"],
                 ["nft", "add", "rule", "ip", "other", "out", "udp", "dport", str(RELAY_PORT), "meta", "mark",
                  "set", OTHER_MARK]],
                [["nft", "delete", "table", "ip", "other"], ["ip", "rule", "del", *rule],
                 ["ip", "route", "flush", "table", MARK_TABLE]])
    if kind == "gateway_move":
        # The gateway moves without a route message.
        if p["how"] == "neighbour":
            return ([["ip", "neigh", "replace", GATEWAY, "lladdr", WRONG_MAC, "dev", up, "nud", "permanent"]],
                    [["ip", "neigh", "del", GATEWAY, "dev", up]])
        # The router's address changes; the client's entry for the old one
        # has expired.
        return ([["IN_ROUTER", "ip", "addr", "del", GATEWAY + "/24", "dev", "{router_side}"],
                 ["IN_ROUTER", "ip", "addr", "add", MOVED_GATEWAY + "/24", "dev", "{router_side}"],
                 ["ip", "neigh", "flush", "dev", up]],
                [["IN_ROUTER", "ip", "addr", "del", MOVED_GATEWAY + "/24", "dev", "{router_side}"],
                 ["IN_ROUTER", "ip", "addr", "add", GATEWAY + "/24", "dev", "{router_side}"]])
    raise ValueError(kind)


def describe(step, ctx=None):
    kind, p = step
    if ctx is None:
        return "%s %s" % (kind, json.dumps(p, sort_keys=True))
    do, _ = commands_for(step, ctx)
    return "%s: %s" % (kind, "; ".join(" ".join(c) for c in do))


# --- the run --------------------------------------------------------------

class Run:
    def __init__(self, s, verbose):
        self.s, self.verbose = s, verbose
        self.client, self.driver = s.client, s.driver
        self.uplink = self.uplink_name()
        self.router_side = self.interface_with(s.router, GATEWAY)
        self.client.run(["sysctl", "-qw", "net.ipv4.conf.%s.promote_secondaries=1" % self.uplink])
        self.client.run(["sysctl", "-qw", "net.ipv4.conf.all.promote_secondaries=1"])
        self.connect()

    def uplink_name(self):
        return self.interface_with(self.client, CLIENT_ADDRESS)

    @staticmethod
    def interface_with(ns, address):
        for line in ns.output(["ip", "-o", "-4", "addr", "show"]).splitlines():
            fields = line.split()
            if "%s/24" % address in fields:
                return fields[1]
        raise StepFailed("no interface with %s in %s" % (address, ns.name))

    def connect(self):
        self.driver.ok("connect", {})
        self.flow = self.socket_flow()
        if not self.carries_now()[0]:
            raise StepFailed("a fresh connect does not carry: %s" % (self.carries_now(),))

    def socket_flow(self):
        """The tunnel socket's own address and port, as the kernel has them."""
        for _ in range(50):
            out = self.client.output(["ss", "-Hun", "dst", "%s:%d" % (RELAY_ADDRESS, RELAY_PORT)])
            for line in out.splitlines():
                fields = line.split()
                for field in fields:
                    if field.startswith(CLIENT_ADDRESS + ":"):
                        return CLIENT_ADDRESS, int(field.rsplit(":", 1)[1])
            time.sleep(0.05)
        raise StepFailed("no tunnel socket to the relay in `ss`")

    def peer_counters(self):
        relay = self.s.relay
        out = relay.ns.run(["wg", "show", relay.name, "dump"], check=False).stdout.splitlines()
        # peer lines: key, psk, endpoint, allowed, handshake, rx, tx, keepalive
        best = (0, 0, 0)
        for line in out[1:]:
            f = line.split("\t")
            if len(f) >= 7:
                best = max(best, (int(f[4]), int(f[5]), int(f[6])))
        return best

    def kernel_path(self):
        """The kernel's part of the oracle: (whole, why not)."""
        src, sport = self.flow
        got = self.client.run(["ip", "-o", "route", "get", RELAY_ADDRESS, "from", src, "ipproto", "udp", "sport",
                               str(sport), "dport", str(RELAY_PORT), "mark", TUNNEL_MARK], check=False)
        if got.returncode != 0:
            return False, "route get: %s" % got.stderr.strip()
        fields = got.stdout.split()
        hop = (fields[fields.index("dev") + 1] if "dev" in fields else None,
               fields[fields.index("via") + 1] if "via" in fields else None)
        if hop != (self.uplink, GATEWAY):
            return False, "the socket's flow leads %s" % got.stdout.strip()
        ours = self.client.output(["ip", "-o", "route", "show", "table", "main", "proto", "81", "dev", ADAPTER],
                                  check=False)
        for prefix in ("0.0.0.0/1", "128.0.0.0/1"):
            if not any(line.split()[:1] == [prefix] and "metric 5" in line for line in ours.splitlines()):
                return False, "split route %s missing" % prefix
        link = self.client.run(["ip", "-o", "-4", "addr", "show", "dev", ADAPTER], check=False)
        if link.returncode != 0 or "inet " not in link.stdout:
            return False, "adapter gone or without its address"
        state = self.client.run(["ip", "-o", "link", "show", "dev", ADAPTER], check=False).stdout
        if ",UP" not in state and "<UP" not in state:
            return False, "adapter down"
        return True, "whole"

    def ping_carries(self):
        before = self.peer_counters()
        # Two seconds for each answer: a round trip through the program, the
        # relay and back may take most of one on a busy machine, and a ping
        # given up too soon would call a carrying tunnel silent.
        for _ in range(2):
            if self.client.run(["ping", "-n", "-c", "1", "-W", str(2 * TIME_SCALE), "-I", ADAPTER, TARGET],
                               check=False).returncode == 0:
                after = self.peer_counters()
                if after[1] > before[1] and after[2] > before[2]:
                    return True, "ping answered, relay counters grew"
        return False, "no ping answered through the adapter"

    def carries_now(self):
        whole, why = self.kernel_path()
        if not whole:
            return False, why, whole
        pinged, how = self.ping_carries()
        return pinged, how, whole

    def status(self):
        return self.driver.ok("get_connection_status")["state"]

    def run_commands(self, commands, ctx):
        for command in commands:
            if command in (["FILL"], ["FREE"]) and netns.time_scale() > 1:
                # A sanitizer build's runtime opens its suppression file the
                # first time it needs it, and ends the program when it cannot:
                # the descriptor limit is not taken there, the change is.
                if command == ["FILL"]:
                    print("step %d: the descriptor limit is not taken in a sanitizer build "
                          "(its runtime cannot open its files then)" % self.number, flush=True)
                continue
            if command == ["FILL"]:
                self.driver.send("FILL_DESCRIPTORS")
                self.driver.next_line(("FILLED ",), 10)
            elif command == ["FREE"]:
                # The case did what it is for: the watch met the limit (its
                # log comes on the driver's output, before FREED).
                self.driver.send("FREE_DESCRIPTORS")
                met = False
                while True:
                    line = self.driver.next_line(("",), 10)
                    met = met or "cannot be looked up now" in line
                    if line == "FREED":
                        break
                if not met and self.status() == "connected":
                    raise StepFailed("step %d %s: the watch never met the descriptor limit"
                                     % (self.number, describe(self.current, ctx)))
            elif command == ["PAUSE"]:
                # The watch takes the changes at once and asks again every
                # half second: an absence, so a fixed stretch.
                time.sleep(1.2)
            elif command[0] == "WAIT_LINK":
                netns.wait_for(lambda: netns.link_settled(self.client, command[1]), 10)
            elif command[0] in ("IN_RELAY", "IN_ROUTER"):
                ns = self.s.relay_ns if command[0] == "IN_RELAY" else self.s.router
                ns.run([ctx.fill(x) for x in command[1:]], check=False)
            else:
                self.client.run([ctx.fill(x) for x in command], check=False)

    @staticmethod
    def last_unasked_word(word):
        """The latest a relay silenced at word.words[0] may still speak
        unasked: its keepalive, and a busy machine's tick."""
        return word.words[0] + KEEPALIVE_TIMEOUT * TIME_SCALE + 2

    def wait_for_silence(self, reached, word, limit):
        """Polls `reached` until it holds or `limit` (and a margin) has passed
        since the relay's last word (`word`, a LastWord), which counts only
        while the relay may still speak unasked: a keepalive comes at most
        KEEPALIVE_TIMEOUT after the change."""
        latest = self.last_unasked_word(word)
        while True:
            value = reached()
            last = min(word.poll(), latest)
            if value or time.monotonic() >= last + limit + 3:
                return value
            time.sleep(0.1)

    def first_told(self, mark, state):
        stamps = [t for name, payload, t in self.driver.events[mark:] if name == "connection-state-changed"
                  and payload == state]
        return stamps[0] if stamps else None

    def silent_road(self, number, step, ctx, mark, changed_at, undo, why):
        """With a ping running through the adapter: "reconnecting" told
        within SILENCE_LIMIT of the change and no error state (the kernel's
        path is whole: an ending would be for nothing); once the change is
        undone, "connected" told within LIMIT."""
        ping = self.client.spawn(["ping", "-n", "-q", "-i", "0.5", "-I", ADAPTER, TARGET])
        # The silence counts from the relay's last word, which may come after
        # the change (a keepalive for what it received before).
        word = LastWord(self.s.relay, since=changed_at)
        try:
            for wanted, since, limit in (("reconnecting", changed_at, SILENCE_LIMIT), ("connected", None, LIMIT)):
                if since is None:
                    mark = len(self.driver.events)
                    since = time.monotonic()
                    self.run_commands(undo, ctx)
                told = []
                silence = wanted == "reconnecting"

                def reached():
                    told[:] = self.driver.states_since(mark)
                    if any(isinstance(state, dict) for state in told):
                        return "ended"
                    return self.status() == wanted and told and told[-1] == wanted
                got = self.wait_for_silence(reached, word, limit) if silence else \
                    netns.wait_for(reached, limit + 3, interval=0.1)
                if got == "ended":
                    raise StepFailed("step %d %s: the kernel's path is whole but the tunnel ended (%s)"
                                     % (number, describe(step, ctx), told))
                if got is not True:
                    heard = ", the relay's last words %s s after the change" % ", ".join(
                        "%.1f" % (t - changed_at) for t in word.words[1:]) if silence and word.words[1:] else ""
                    raise StepFailed("step %d %s: %s, the status is %s, told %s after %.1f s; \"%s\" expected%s; "
                                     "the program's log ends:\n%s"
                                     % (number, describe(step, ctx), why if wanted == "reconnecting"
                                        else "undone", self.status(), told, time.monotonic() - since, wanted, heard,
                                        self.driver.log_tail()))
                stamp = self.first_told(mark, wanted)
                if stamp is not None and silence:
                    since = min(word.before(stamp), self.last_unasked_word(word))
                what = ("change" if since == changed_at else "relay's last word, %.2f s after the change"
                        % (since - changed_at)) if silence else "change was undone"
                if stamp is None or stamp - since > limit:
                    raise StepFailed("step %d %s: \"%s\" was told %.2f s after the %s"
                                     % (number, describe(step, ctx), wanted, (stamp - since) if stamp else -1, what))
                if self.verbose:
                    print("step %d: \"%s\" %.2f s after the %s" % (number, wanted, stamp - since, what), flush=True)
        finally:
            self.s.topo.stop(ping)

    def step(self, number, step):
        self.number, self.current = number, step
        ctx = Context(self.uplink, self.flow[1], step[1], self.router_side)
        do, undo = commands_for(step, ctx)
        mark = len(self.driver.events)
        # The kernel's part is read while the program is held (SIGSTOP), right
        # after the change: an ending would take the adapter and its routes
        # with it, and the oracle would then read the program's own put-back.
        # The program meets the change when it goes on; the time counts
        # from then. The descriptor case takes the descriptors first.
        before = [c for c in do if c == ["FILL"]]
        during = [c for c in do if c not in (["FILL"], ["PAUSE"], ["FREE"])]
        after = [c for c in do if c in (["PAUSE"], ["FREE"])]
        self.run_commands(before, ctx)
        os.kill(self.driver.process.pid, signal.SIGSTOP)
        try:
            self.run_commands(during, ctx)
            whole, why = self.kernel_path()
        finally:
            os.kill(self.driver.process.pid, signal.SIGCONT)
        changed_at = time.monotonic()
        self.run_commands(after, ctx)
        carries = whole
        if whole:
            carries, why = self.ping_carries()
        told = []

        def agreed():
            told[:] = self.driver.states_since(mark)
            state = self.status()
            return state if isinstance(state, dict) and "error" in state and told and told[-1] == state else None
        if carries:
            # Long enough after the change for a wrong ending to show.
            left = changed_at + 1.0 * TIME_SCALE - time.monotonic()
            if left > 0:
                time.sleep(left)
            state = self.status()
            told = self.driver.states_since(mark)
            if state != "connected" or told:
                raise StepFailed("step %d %s: the tunnel carries (%s) but the status is %s, told %s"
                                 % (number, describe(step, ctx), why, state, told))
        elif whole:
            # Every route looks right and nothing comes back: only the
            # tunnel's own answers can tell.
            self.silent_road(number, step, ctx, mark, changed_at, undo, why)
            undo = []
        else:
            ended = netns.wait_for(agreed, LIMIT + 3, interval=0.05)
            if not ended:
                raise StepFailed("step %d %s: the tunnel does not carry (%s) but the status is %s, told %s"
                                 % (number, describe(step, ctx), why, self.status(), told))
            stamps = [t for name, payload, t in self.driver.events[mark:] if name == "connection-state-changed"
                      and isinstance(payload, dict)]
            if not stamps or stamps[0] - changed_at > LIMIT:
                raise StepFailed("step %d %s: the error state was told %.2f s after the change"
                                 % (number, describe(step, ctx), (stamps[0] - changed_at) if stamps else -1))
        if self.verbose:
            outcome = "carries" if carries else "reconnecting" if whole else "ended"
            print("step %d %s: %s (%s)" % (number, describe(step, ctx), outcome, why), flush=True)
        self.run_commands(undo, ctx)
        if self.status() != "connected":
            # The tunnel ended: a new one, from the network as it was.
            self.connect()


def run_sequence(driver_path, steps, verbose):
    """Runs `steps` on a fresh set-up; None, or the failure's text."""
    with connect_setup("pwprop", driver_path, email="path-watch-property-e2e@example.test") as s:
        try:
            number = 0
            run = Run(s, verbose)
            for number, step in enumerate(steps):
                run.step(number, step)
        except StepFailed as failure:
            return str(failure)
        except BrokenPipeError:
            # The program ended under the test: what it said last is the
            # failure.
            return "step %d: the connect driver ended (status %s); its log ends:\n%s" % (
                number, s.driver.process.poll(), s.driver.log_tail())
        s.driver.ok("disconnect")
        s.driver.quit()
    return None


def shrink(driver_path, steps, failing_index):
    """The shortest sequence found that still fails: the failing step alone,
    else the prefix up to it less one step at a time."""
    sequence = steps[:failing_index + 1]
    alone = [sequence[-1]]
    if run_sequence(driver_path, alone, False):
        return alone
    tries = 0
    i = 0
    while i < len(sequence) - 1 and tries < 8:
        candidate = sequence[:i] + sequence[i + 1:]
        tries += 1
        if run_sequence(driver_path, candidate, False):
            sequence = candidate
        else:
            i += 1
    return sequence


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--steps", type=int, default=40)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "ping", "ss", "nft"])

    rng = random.Random(args.seed)
    first = every_kind_once(rng)
    steps = first + [make_step(rng) for _ in range(args.steps)]
    print("seed %d, %d steps: every kind once (%d), then %d seeded" % (args.seed, len(steps), len(first),
                                                                       args.steps), flush=True)
    started = time.monotonic()
    failure = run_sequence(args.driver, steps, args.verbose)
    if failure is None:
        print("%d steps agreed in %.0f s" % (len(steps), time.monotonic() - started), flush=True)
        print("PASSED", flush=True)
        return
    print("FAILED (seed %d): %s" % (args.seed, failure), flush=True)
    index = int(failure.split()[1])
    print("failing sequence:", flush=True)
    for number, step in enumerate(steps[:index + 1]):
        print("  %d %s" % (number, describe(step)), flush=True)
    shrunk = shrink(args.driver, steps, index)
    print("shrunk to %d step(s):" % len(shrunk), flush=True)
    for step in shrunk:
        print("  %s" % describe(step), flush=True)
    sys.exit(1)


if __name__ == "__main__":
    main()
