#!/usr/bin/env python3
""""Connected" judged by what comes back, through the connection commands, in
the namespaces of connect_setup (client --- router --- relay --- target, the
target reachable from the client only through the tunnel).

Each row is a road on which every route still looks right and nothing comes
back, made while a ping runs through the tunnel:
- the relay goes silent: its UDP port is dropped in the relay's namespace;
- another program's nftables chain of type route marks the relay's datagrams
  (`udp dport 51820 meta mark set 0x65`) and a rule sends that mark to a table
  whose default leads to a gateway nobody answers for;
- the gateway moves without a route message: a wrong permanent neighbour
  entry for it, or the router's address changes (and the client's entry for
  the old address has expired).
Within 25 s of the change (or of the relay's last packet, if it came later:
a relay whose datagrams no longer come in still sends one keepalive, up to
10 s later, for data it received before, and WireGuard's silence counts
from it) the status is "reconnecting", told to the page, with no error
state; within 2 s of the change being undone it is "connected"
again, told to the page, and the tunnel carries.

With --loss-seconds N the run is instead N seconds at 30 % loss both ways
(every datagram the router forwards, either way, dropped with probability
0.3) with a ping running: the status never leaves "connected" and nothing is
told to the page.

    relay_liveness_e2e_test.py --driver build/.../quorvel_connect_driver [--row N] [--loss-seconds 600]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from checks import check, fail  # noqa: E402
from connect_setup import RELAY_PORT, TARGET, connect_setup  # noqa: E402
from wireguard_relay import KEEPALIVE_TIMEOUT, LastWord  # noqa: E402

GATEWAY = "192.0.2.1"
MOVED_GATEWAY = "192.0.2.254"
CLIENT_ADDRESS = "192.0.2.2"
DEAD_GATEWAY = "192.0.2.9"
WRONG_MAC = "02:00:5e:00:53:99"
OTHER_MARK = "0x65"
DEAD_TABLE = "103"
# WireGuard's own bound (20 s) and a margin for a busy machine's timer ticks.
RECONNECTING_WITHIN = 25.0
CONNECTED_WITHIN = 2.0


def interface_with(ns, address):
    for line in ns.output(["ip", "-o", "-4", "addr", "show"]).splitlines():
        fields = line.split()
        if "%s/24" % address in fields:
            return fields[1]
    raise RuntimeError("no interface with %s" % address)


def nft_table(name, chain, hook, rule):
    """The commands that make an nftables table with one base chain and one
    rule, and the one that removes it."""
    return ([["nft", "add", "table", "ip", name],
             ["nft", "add", "chain", "ip", name, chain, "{ type %s; }" % hook],
             ["nft", "add", "rule", "ip", name, chain, *rule]],
            [["nft", "delete", "table", "ip", name]])


def rows(s):
    """(what, [(namespace, command)] that make it, [(namespace, command)] that undo it)."""
    up = interface_with(s.client, CLIENT_ADDRESS)
    router_side = interface_with(s.router, GATEWAY)
    silent_do, silent_undo = nft_table("silent", "input", "filter hook input priority 0",
                                       ["udp", "dport", str(RELAY_PORT), "drop"])
    mark_do, mark_undo = nft_table("other", "out", "route hook output priority 0",
                                   ["udp", "dport", str(RELAY_PORT), "meta", "mark", "set", OTHER_MARK])
    mark_do = [["ip", "route", "add", "default", "via", DEAD_GATEWAY, "dev", up, "table", DEAD_TABLE],
               ["ip", "rule", "add", "fwmark", OTHER_MARK, "lookup", DEAD_TABLE], *mark_do]
    mark_undo = [*mark_undo, ["ip", "rule", "del", "fwmark", OTHER_MARK, "lookup", DEAD_TABLE],
                 ["ip", "route", "flush", "table", DEAD_TABLE]]
    c, r = s.client, s.router
    return [
        ("the relay goes silent (its UDP port dropped)",
         [(s.relay_ns, x) for x in silent_do], [(s.relay_ns, x) for x in silent_undo]),
        ("another program's nftables chain marks the relay's datagrams into a dead table",
         [(c, x) for x in mark_do], [(c, x) for x in mark_undo]),
        ("the gateway moves: a wrong permanent neighbour entry for it",
         [(c, ["ip", "neigh", "replace", GATEWAY, "lladdr", WRONG_MAC, "dev", up, "nud", "permanent"])],
         [(c, ["ip", "neigh", "del", GATEWAY, "dev", up])]),
        ("the gateway moves: the router's address changes",
         [(r, ["ip", "addr", "del", GATEWAY + "/24", "dev", router_side]),
          (r, ["ip", "addr", "add", MOVED_GATEWAY + "/24", "dev", router_side]),
          (c, ["ip", "neigh", "flush", "dev", up])],
         [(r, ["ip", "addr", "del", MOVED_GATEWAY + "/24", "dev", router_side]),
          (r, ["ip", "addr", "add", GATEWAY + "/24", "dev", router_side])]),
    ]


def run(commands):
    for ns, command in commands:
        ns.run(command)


def wait_for_state(s, mark, wanted, limit, word=None):
    """Seconds until the status reads `wanted` and the page was told it by an
    event past `mark`, polled within `limit` (times the run's time scale);
    None when it did not. An error state on the way is a failure. With
    `word` (a LastWord of the relay), the seconds count from the relay's
    last word if that came later than the start, as WireGuard's silence
    does: a silenced relay may still send one keepalive, unasked, within
    KEEPALIVE_TIMEOUT."""
    started = time.monotonic()
    latest = started + netns.scaled(KEEPALIVE_TIMEOUT) + 2
    last = {}

    def reached():
        last.update(s.driver.ok("get_connection_status"))
        told = s.driver.states_since(mark)
        if any(isinstance(state, dict) for state in told):
            return "ended"
        return last["state"] == wanted and told and told[-1] == wanted
    while True:
        got = reached()
        since = min(word.poll(), latest) if word else started
        if got or time.monotonic() >= since + netns.scaled(limit):
            break
        time.sleep(0.05)
    if got != True:  # noqa: E712 (an error state on the way is no success)
        return None, last.get("state")
    stamps = [t for name, payload, t in s.driver.events[mark:] if name == "connection-state-changed"
              and payload == wanted]
    stamp = stamps[-1] if stamps else time.monotonic()
    since = min(word.before(stamp), latest) if word else started
    if since > started:
        print("the relay's last word came %.1f s after the change" % (since - started), flush=True)
    return stamp - since, last.get("state")


def silent_roads(s, only=None):
    driver = s.driver
    driver.ok("connect", {})
    for number, (what, do, undo) in enumerate(rows(s)):
        if only is not None and number != only:
            continue
        check(s.carries(), "%s: connected and carrying before" % what)
        status = driver.ok("get_connection_status")["state"]
        check(status == "connected", "%s: connected before (%s)" % (what, status))
        ping = s.client.spawn(["ping", "-n", "-q", "-i", "0.5", TARGET])
        try:
            # The ping is under way: data goes out and comes back.
            before = s.relay.totals()
            check(netns.wait_for(lambda: all(now > then for now, then in zip(s.relay.totals(), before)),
                                 netns.scaled(10)), "%s: the ping crosses the relay before" % what)
            mark = len(driver.events)
            run(do)
            word = LastWord(s.relay, since=time.monotonic())
            took, state = wait_for_state(s, mark, "reconnecting", RECONNECTING_WITHIN, word)
            check(took is not None, "%s: \"reconnecting\" within %g s, told to the page (status %s, told %s)"
                  % (what, RECONNECTING_WITHIN, state, driver.states_since(mark)))
            print("%s: \"reconnecting\" %.1f s after the change" % (what, took), flush=True)
            mark = len(driver.events)
            run(undo)
            took, state = wait_for_state(s, mark, "connected", CONNECTED_WITHIN)
            check(took is not None, "%s: \"connected\" within %g s of the change undone, told to the page "
                  "(status %s, told %s)" % (what, CONNECTED_WITHIN, state, driver.states_since(mark)))
            print("%s: \"connected\" %.2f s after it was undone" % (what, took), flush=True)
        finally:
            s.topo.stop(ping)
        check(s.carries(), "%s: carrying again once undone" % what)
    driver.ok("disconnect")


def lossy_link(s, seconds):
    driver = s.driver
    driver.ok("connect", {})
    check(s.carries(), "connected and carrying before the loss")
    loss_do, loss_undo = nft_table("loss", "carried", "filter hook forward priority 0",
                                   ["numgen", "random", "mod", "100", "<", "30", "drop"])
    mark = len(driver.events)
    run([(s.router, x) for x in loss_do])
    # Each answer with its time of arrival (-D), kept in a file: a failure
    # shows whether the answers stopped coming (a silence on the path) or
    # came late in a burst (the program held them).
    ping_log = os.path.join(s.topo.temp_dir("ping"), "ping.log")
    with open(ping_log, "w") as ping_out:
        ping = s.client.spawn(["ping", "-n", "-D", "-i", "1", "-w", str(seconds), TARGET], stdout=ping_out,
                              text=True)
    states = set()
    started = time.monotonic()

    def why(what):
        # What the run needs to be read afterwards: when, the relay's side
        # (its last handshake), the ping's last answers and the program's
        # own account.
        handshakes = s.relay_ns.output(["wg", "show", s.relay.name, "latest-handshakes"], check=False).split()
        last = int(handshakes[1]) if len(handshakes) >= 2 else 0
        with open(ping_log) as f:
            answers = f.readlines()[-15:]
        return ("%s, %.0f s in (%.3f since the epoch); the relay's last handshake %s; the ping's last answers:\n%s"
                "the program's log ends:\n%s"
                % (what, time.monotonic() - started, time.time(),
                   "%.0f s ago" % (time.time() - last) if last else "never", "".join(answers), driver.log_tail()))
    try:
        while time.monotonic() - started < seconds:
            state = str(driver.ok("get_connection_status")["state"])
            states.add(state)
            if driver.states_since(mark):
                fail("at 30 %% loss both ways nothing is told to the page (%s)" % why(str(driver.states_since(mark))))
            if state != "connected":
                fail("at 30 %% loss both ways the status stays \"connected\" (%s)" % why(state))
            time.sleep(1)  # how often the status is read; every event is seen anyway
        ping.wait(timeout=netns.scaled(30))
    finally:
        s.topo.stop(ping)
        run([(s.router, x) for x in loss_undo])
    with open(ping_log) as f:
        summary = [line for line in f.read().splitlines() if "transmitted" in line]
    print("30 %% loss both ways for %d s: status %s throughout, %d events told; ping: %s"
          % (seconds, sorted(states), len(driver.states_since(mark)), summary[0] if summary else "?"), flush=True)
    check(states == {"connected"}, "at 30 %% loss both ways the status stays \"connected\" (%s)" % sorted(states))
    check(s.carries(), "carrying once the loss is gone")
    driver.ok("disconnect")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--loss-seconds", type=int, default=0)
    parser.add_argument("--row", type=int, help="only this row of the roads (0-based)")
    args = parser.parse_args()

    with connect_setup("liveness", args.driver, email="relay-liveness-e2e@example.test", needs=["nft"]) as s:
        if args.loss_seconds:
            lossy_link(s, args.loss_seconds)
        else:
            silent_roads(s, args.row)
        s.driver.quit()
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
