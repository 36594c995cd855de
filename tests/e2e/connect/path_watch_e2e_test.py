#!/usr/bin/env python3
"""The tunnel's path watch through the connection commands, in the namespaces
of connect_setup (client --- router --- relay --- target, the target
reachable from the client only through the tunnel).

Checks: another program's routes, added and then deleted while connected (a
host route of its own to the relay at metric 900, its own 0.0.0.0/1 on the
adapter at metric 99), leave the tunnel "connected" and carrying, with no
error sent. The uplink going down and up again with the default route put
back (as a network manager does after a Wi-Fi drop or a resume; the kernel
flushes the relay's host route without a message) gives within 2 s either
the error state, told to the page, or "connected" with traffic carried;
after an error the routing table is as before the connect, the heartbeat
has stopped and a later connect works.

    path_watch_e2e_test.py --driver build/.../quorvel_connect_driver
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

GATEWAY = "192.0.2.1"


def uplink_of(client):
    """The client's interface toward the router."""
    for line in client.output(["ip", "-o", "-4", "addr", "show"]).splitlines():
        if " 192.0.2.2/" in line:
            return line.split()[1]
    raise RuntimeError("no uplink with 192.0.2.2 in the client namespace")


def errors_since(driver, mark):
    return [state for state in driver.states_since(mark) if isinstance(state, dict)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args = parser.parse_args()

    with connect_setup("pathw", args.driver, email="path-watch-e2e@example.test") as s:
        client, backend, driver, before = s.client, s.backend, s.driver, s.before
        uplink = uplink_of(client)

        # --- routes of another program -----------------------------------
        driver.ok("connect", {})
        check(s.carries(), "connected and carrying before the other program's routes")
        for what, route in [
                ("a host route of its own to the relay", ["%s/32" % RELAY_ADDRESS, "via", GATEWAY, "dev", uplink,
                                                          "metric", "900"]),
                ("its own 0.0.0.0/1 on the adapter", ["0.0.0.0/1", "dev", ADAPTER, "metric", "99"])]:
            mark = len(driver.events)
            client.run(["ip", "route", "add", *route])
            client.run(["ip", "route", "del", *route])
            time.sleep(1)  # several times what the watch takes to end a tunnel
            status = driver.ok("get_connection_status")
            check(status["state"] == "connected" and not errors_since(driver, mark),
                  "%s, added and deleted: still connected, no error sent (%s, %s)"
                  % (what, status["state"], driver.states_since(mark)))
            check(s.carries(), "%s, added and deleted: the tunnel still carries" % what)
        driver.ok("disconnect")
        check(s.routes() == before and not s.adapter_present(), "after that disconnect, routes as before")

        # --- the uplink goes away and comes back -----------------------------
        driver.ok("connect", {})
        check(s.carries(), "connected and carrying before the uplink drops")
        mark = len(driver.events)
        dropped_at = time.monotonic()
        client.run(["ip", "link", "set", uplink, "down"])
        client.run(["ip", "link", "set", uplink, "up"])
        client.run(["ip", "route", "replace", "default", "via", GATEWAY])
        last = s.lost_or_carrying(mark, dropped_at, "the uplink's drop and return")
        if isinstance(last["state"], dict):
            check(last["state"] == {"error": {"message": "The network connection was lost"}}
                  and last["stats"] is None, "the error says what happened, in words (%s)" % last)
            check(netns.wait_for(lambda: s.routes() == before and not s.adapter_present(), 5),
                  "no adapter, the routing table as before the connect")
            check(s.heartbeat_stopped(), "the heartbeat has stopped")
            check(driver.call("disconnect") == (False, "Not connected"), "a later disconnect: Not connected")
            driver.ok("connect", {})
            check(s.carries(), "a later connect works and carries traffic")
        driver.ok("disconnect")
        check(s.routes() == before and not s.adapter_present(), "after the last disconnect, routes as before")
        driver.quit()
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
