#!/usr/bin/env python3
"""The backend's record of a connection's session ends with the tunnel,
however the tunnel ends, through the connection commands in the namespaces
of connect_setup (client --- router --- relay --- target).

Rows, each a connect and then one ending, judged by the stand-in's record of
that session (its status column, read with SQL, not through the program):
- the tunnel ends by itself: the adapter removed, a split route deleted, a
  split route replaced by another program's, the uplink lost: the error
  state, and the record "terminated";
- Quit (the orderly stop; SIGTERM and a closed window take the same road in
  the program): the record "terminated";
- a backend that takes the record's end and never answers: the disconnect
  answers, and Quit ends, within the record's row of the stop limits (2 s,
  src/app/stop_limits.h) plus the teardown's slack, not after the backend
  client's own 15 s.

    session_record_e2e_test.py --driver build/.../quorvel_connect_driver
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
from connect_setup import ADAPTER, connect_setup  # noqa: E402

GATEWAY = "192.0.2.1"
# The record's row of the stop limits (src/app/stop_limits.h).
SESSION_END_LIMIT = 2.0
# What a stop may take beside it (the tunnel's teardown, the driver's own
# start and end), on a busy machine.
SLACK = 3.0


def uplink_of(client):
    for line in client.output(["ip", "-o", "-4", "addr", "show"]).splitlines():
        if " 192.0.2.2/" in line:
            return line.split()[1]
    raise RuntimeError("no uplink with 192.0.2.2 in the client namespace")


def record_of(backend, session_id):
    rows = backend.control("POST", "/__test/sql", {"sql": "SELECT status FROM user_sessions WHERE id = ?",
                                                    "params": [session_id]})["rows"]
    return rows[0]["status"] if len(rows) == 1 else None


def connected(s):
    """Connects and returns the session id, its record active."""
    info = s.driver.ok("connect", {})
    check(record_of(s.backend, info["session_id"]) == "active", "connected: the session's record is active")
    return info["session_id"]


def ends_terminated(s, session_id, what):
    ended = netns.wait_for(lambda: record_of(s.backend, session_id) == "terminated", netns.scaled(10))
    check(ended, "%s: the backend's record of the session is terminated (%s)"
          % (what, record_of(s.backend, session_id)))


def quit_timed(driver):
    """Sends quit; (the driver's stop line, seconds until it came)."""
    sent = time.monotonic()
    driver.send("quit")
    line = driver.next_line(("STOPPED",), 30)
    took = time.monotonic() - sent
    driver.process.wait(timeout=netns.scaled(20))
    return line, took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args = parser.parse_args()

    with connect_setup("srec", args.driver, email="session-record-e2e@example.test") as s:
        client = s.client
        up = uplink_of(client)
        # The tunnel ends by itself: (what, the other program's commands,
        # the commands that put the network back afterwards).
        by_itself = [
            ("the adapter removed", [["ip", "link", "del", ADAPTER]], []),
            ("a split route deleted", [["ip", "route", "del", "0.0.0.0/1", "dev", ADAPTER, "metric", "5"]], []),
            ("a split route replaced by another program's",
             [["ip", "route", "replace", "128.0.0.0/1", "via", GATEWAY, "dev", up, "metric", "5"]],
             [["ip", "route", "del", "128.0.0.0/1", "via", GATEWAY, "dev", up, "metric", "5"]]),
            ("the uplink lost", [["ip", "link", "set", up, "down"]],
             [["ip", "link", "set", up, "up"], ["ip", "route", "replace", "default", "via", GATEWAY, "dev", up]]),
        ]
        for what, change, put_back in by_itself:
            session_id = connected(s)
            for command in change:
                client.run(command)
            reached, last = s.wait_for_error_state(netns.scaled(10))
            check(reached, "%s: the tunnel ended by itself (%s)" % (what, last))
            ends_terminated(s, session_id, what)
            for command in put_back:
                client.run(command)
            check(netns.wait_for(lambda: s.routes() == s.before and not s.adapter_present(), 10),
                  "%s: afterwards the routing table is as before" % what)

        session_id = connected(s)
        line, took = quit_timed(s.driver)
        print("Quit: %r after %.2f s" % (line, took), flush=True)
        check(line == "STOPPED", "Quit: the orderly stop ended in time (%r)" % line)
        ends_terminated(s, session_id, "Quit")

        # A backend that takes the record's end and never answers.
        for how in ("disconnect", "Quit"):
            what = "%s, the backend silent" % how
            s.start_driver(sign_up=False)
            s.driver.ok("login", {"email": s.email, "password": s.password})
            session_id = connected(s)
            s.backend.fail_next("PATCH /rest/v1/user_sessions?id=eq." + session_id, times=-1, mode="stall",
                                seconds=60)
            bound = SESSION_END_LIMIT + netns.scaled(SLACK)
            if how == "disconnect":
                sent = time.monotonic()
                answer = s.driver.call("disconnect")
                took = time.monotonic() - sent
                print("%s: answered %s after %.2f s" % (what, answer, took), flush=True)
                check(answer == (True, None), "%s: the disconnect succeeds (%s)" % (what, answer))
                check(took < bound, "%s: answered within %.1f s (%.2f s)" % (what, bound, took))
                check(s.driver.ok("get_connection_status")["state"] == "disconnected", "%s: disconnected" % what)
                s.driver.quit()
            else:
                line, took = quit_timed(s.driver)
                print("%s: %r after %.2f s" % (what, line, took), flush=True)
                check(line == "STOPPED" and took < bound,
                      "%s: the stop ended within %.1f s (%r after %.2f s)" % (what, bound, line, took))
            check(netns.wait_for(lambda: s.routes() == s.before and not s.adapter_present(), 10),
                  "%s: the routing table is as before" % what)
            s.backend.clear_failures()
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
