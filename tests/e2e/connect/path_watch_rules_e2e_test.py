#!/usr/bin/env python3
"""Another program's policy rules and tables through the connection
commands, in the namespaces of connect_setup (client --- router --- relay
--- target, the target reachable from the client only through the tunnel).

Checks: while connected, another program sends the relay's datagrams
elsewhere without touching a route of ours,
- by a rule for the relay into a table of its own whose default leads into
  the adapter (`ip route add default dev Quorvel table 100`, then
  `ip rule add to <relay> lookup 100`), and
- as a second VPN does, by a rule for everything it has not marked
  (`ip rule add not fwmark 0x5 lookup 100`, which changes nothing while
  table 100 is empty) and then its own default in table 100;
within 2 s of the change that diverts the relay, the status is the error
state "The network connection was lost", told to the page, with the
routing table as before the connect and no adapter, or "connected" with the
tunnel carrying. The rule alone, before its table holds a route, leaves the
tunnel connected and carrying.

    path_watch_rules_e2e_test.py --driver build/.../quorvel_connect_driver
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from checks import check  # noqa: E402
from connect_setup import ADAPTER, RELAY_ADDRESS, connect_setup  # noqa: E402

TABLE = "100"
# The second VPN's adapter: a veth pair inside the client namespace, whose
# other end forwards nothing.
OTHER_VPN, OTHER_VPN_PEER = "vpn2a", "vpn2b"


def errors_since(driver, mark):
    return [state for state in driver.states_since(mark) if isinstance(state, dict)]


def expect_diverted_ending(s, mark, changed_at, what):
    """Within 2 s of `changed_at`: the error state told to the page, or
    connected and carrying (then disconnected here)."""
    last = s.lost_or_carrying(mark, changed_at, what)
    if isinstance(last["state"], dict):
        check(last["state"] == {"error": {"message": "The network connection was lost"}},
              "%s: the error says what happened, in words (%s)" % (what, last))
        return
    s.driver.ok("disconnect")


def remove_other_programs_rule(s, rule):
    s.client.run(["ip", "rule", "del", *rule])
    s.client.run(["ip", "route", "flush", "table", TABLE], check=False)


def put_back(s, before, what):
    """Once the other program's rule and table are gone: the routing table
    as before the connect, no adapter."""
    check(netns.wait_for(lambda: s.routes() == before and not s.adapter_present(), 5),
          "%s: no adapter, the routing table as before the connect" % what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args = parser.parse_args()

    with connect_setup("pwrule", args.driver, email="path-watch-rules-e2e@example.test") as s:
        client, driver = s.client, s.driver

        # --- a rule for the relay into a table that leads into the adapter --
        driver.ok("connect", {})
        check(s.carries(), "connected and carrying before the other program's rule")
        client.run(["ip", "route", "add", "default", "dev", ADAPTER, "table", TABLE])
        mark = len(driver.events)
        changed_at = time.monotonic()
        rule = ["to", RELAY_ADDRESS, "lookup", TABLE]
        client.run(["ip", "rule", "add", *rule])
        what = "a rule sending the relay into the adapter"
        expect_diverted_ending(s, mark, changed_at, what)
        remove_other_programs_rule(s, rule)
        put_back(s, s.before, what)

        # --- a second VPN: a rule for all it has not marked, then its default
        client.run(["ip", "link", "add", OTHER_VPN, "type", "veth", "peer", "name", OTHER_VPN_PEER])
        client.run(["ip", "addr", "add", "172.31.255.1/30", "dev", OTHER_VPN])
        client.run(["ip", "link", "set", OTHER_VPN, "up"])
        client.run(["ip", "link", "set", OTHER_VPN_PEER, "up"])
        check(netns.wait_for(lambda: all(netns.link_settled(client, link) for link in (OTHER_VPN, OTHER_VPN_PEER)),
                             20), "the second VPN's link is up")
        before = s.routes()
        driver.ok("connect", {})
        check(s.carries(), "connected and carrying before the second VPN's rule")
        mark = len(driver.events)
        rule = ["not", "fwmark", "0x5", "lookup", TABLE]
        client.run(["ip", "rule", "add", *rule])
        time.sleep(1)  # several times what the watch takes to end a tunnel
        status = driver.ok("get_connection_status")
        check(status["state"] == "connected" and not errors_since(driver, mark) and s.carries(),
              "the rule alone, its table empty: still connected and carrying (%s, %s)"
              % (status["state"], driver.states_since(mark)))
        mark = len(driver.events)
        changed_at = time.monotonic()
        client.run(["ip", "route", "add", "default", "dev", OTHER_VPN, "table", TABLE])
        what = "the second VPN's default in its table"
        expect_diverted_ending(s, mark, changed_at, what)
        remove_other_programs_rule(s, rule)
        put_back(s, before, what)

        driver.ok("connect", {})
        check(s.carries(), "with the other programs' rules gone, a connect carries traffic again")
        driver.ok("disconnect")
        check(s.routes() == before and not s.adapter_present(), "after the last disconnect, routes as before")
        driver.quit()
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
