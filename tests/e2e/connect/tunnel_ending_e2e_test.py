#!/usr/bin/env python3
"""Every end of the tunnel the network-administration broker's end can
bring, through the connection commands, as a temporary user under the
broker's file capability (the set-up of broker_death_e2e_test.py).

1. A disconnect, and the user's kill -9 of the broker 0 and 5 ms after it
   was sent, so that its route deletions cannot run (or the path watch sees
   the broker's end first): whichever way it went, the page's last state is
   what get_connection_status says, "connected" is left nowhere, the status
   holds no session, the heartbeat stops, and an error answer says what
   happened in the user's words, never the broker's.
2. The broker killed while connected: the error state "Quorvel's network
   helper stopped. Restart Quorvel to connect." without session; a connect
   then answers in the same words and makes nothing; a disconnect answers
   "Not connected" and the page hears the state that stands after
   "disconnecting". The backend's record of the session is terminated.
Each run's leftovers are removed by the next start: at the end the routing
table is as before.

    tunnel_ending_e2e_test.py --driver .../quorvel_connect_driver --broker .../quorvel_net_admin_broker
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from checks import check  # noqa: E402
from temp_user import comm, descendants, user_in_scratch_folder  # noqa: E402
from wireguard_relay import RelayChain  # noqa: E402

sys.path.insert(0, HERE)
from broker_death_e2e_test import lay_out  # noqa: E402
from page_driver import Driver, Backend, adapter_present, routes  # noqa: E402

RELAY = RelayChain.RELAY_ENDPOINT
RELAY_PORT = 51820
EMAIL, PASSWORD = "tunnel-ending-e2e@example.test", "secret-pass"
HELPER_STOPPED = "Quorvel's network helper stopped. Restart Quorvel to connect."
HEARTBEAT_MS = 500


def heartbeats(backend):
    """The heartbeat requests logged since the log was last cleared."""
    return [e for e in backend.control("GET", "/__test/log")
            if e["method"] == "PATCH" and "status=eq.active" in e["path"]]


def kill_broker(driver, user):
    brokers = [p for p in descendants(driver.process.pid) if comm(p) == "quorvel"]
    check(len(brokers) == 1, "one broker runs for the program (%s)" % brokers)
    killed = subprocess.run(user.as_user(["kill", "-9", str(brokers[0])]), capture_output=True, text=True)
    check(killed.returncode == 0, "the user kills the broker with -9 (%s)" % killed.stderr.strip())


def start_connected(topo, client, start, backend, first):
    """A new start (undoing what the last one left), signed in and connected,
    its heartbeat beating."""
    driver = Driver(topo, client, start, backend, heartbeat_ms=HEARTBEAT_MS, extra_args=("--undo-at-start", "1"))
    driver.ok("signup" if first else "login", {"email": EMAIL, "password": PASSWORD})
    backend.clear_log()
    driver.ok("connect", {})
    check(netns.wait_for(lambda: heartbeats(backend), 10), "the connection's heartbeat beats")
    return driver


def check_one_ending(driver, backend, mark, what):
    """The page's last state is the status, no session is left in it, and no
    heartbeat follows."""
    # The status may show the ending a moment before its event reaches the
    # page (the ending stores the state, then tells it).
    seen = {}

    def told():
        seen["status"] = driver.ok("get_connection_status")
        seen["states"] = driver.states_since(mark)
        return bool(seen["states"]) and seen["states"][-1] == seen["status"]["state"]
    netns.wait_for(told, 5)
    status, states = seen["status"], seen["states"]
    print("%s: states %s, status %s" % (what, states, status["state"]), flush=True)
    check(states and states[-1] == status["state"], "%s: the page's last state is the status (%s, %s)"
          % (what, states, status["state"]))
    check(status["state"] != "connected" and "connected" not in states, "%s: 'connected' is left nowhere" % what)
    check(status["info"] is None and status["stats"] is None, "%s: no session in the status (%s)" % (what, status))
    # A beat already on its way when the tunnel ended may land late on a
    # loaded machine; a heartbeat that goes on fills every stretch.
    for _ in range(10):
        backend.clear_log()
        time.sleep(3 * HEARTBEAT_MS / 1000)
        beats = heartbeats(backend)
        if not beats:
            break
    check(not beats, "%s: no heartbeat over three pauses (%d)" % (what, len(beats)))
    return status


def run(start, user):
    with netns.Topology("tend") as topo:
        chain = RelayChain(topo, port=RELAY_PORT)
        client, relay_ns, relay = chain.client, chain.relay_ns, chain.relay
        backend = Backend(topo, client, relay_ns, relay, TOP, "%s:%d" % (RELAY, RELAY_PORT))
        before = routes(client)

        for round_number, delay_ms in enumerate((0, 5)):
            what = "broker killed %d ms after disconnect" % delay_ms
            driver = start_connected(topo, client, start, backend, round_number == 0)
            mark = len(driver.events)
            sent = time.monotonic()
            driver.send("dc disconnect {}")
            time.sleep(max(0.0, sent + delay_ms / 1000 - time.monotonic()))
            kill_broker(driver, user)
            answer = driver.next_line(("ANSWER dc ",)).split(" ", 3)[3]
            print("%s: disconnect answered %r" % (what, answer), flush=True)
            check("broker" not in answer, "%s: the answer is in the user's words (%s)" % (what, answer))
            check(answer in ("null", "Not connected") or HELPER_STOPPED in answer,
                  "%s: a failure names the helper's end (%s)" % (what, answer))
            status = check_one_ending(driver, backend, mark, what)
            if answer == "Not connected":
                check(status["state"] == {"error": {"message": HELPER_STOPPED}},
                      "%s: nothing was left to take down: the error state stands (%s)" % (what, status))
            else:
                check(status["state"] == "disconnected", "%s: disconnected (%s)" % (what, status))
            check(netns.wait_for(lambda: not adapter_present(client), 5), "%s: the adapter is gone" % what)
            driver.quit()

        what = "broker killed while connected"
        driver = start_connected(topo, client, start, backend, False)
        mark = len(driver.events)
        kill_broker(driver, user)
        helper_error = {"error": {"message": HELPER_STOPPED}}
        check(netns.wait_for(lambda: driver.ok("get_connection_status")["state"] == helper_error, 2),
              "%s: the error state within 2 s" % what)
        check_one_ending(driver, backend, mark, what)
        # The ending ends the backend's record of the session too (the
        # records of the rounds before were ended by their disconnects).
        check(netns.wait_for(lambda: set(backend.session_states()) == {"terminated"}, netns.scaled(10)),
              "%s: every session record is terminated (%s)" % (what, backend.session_states()))

        mark = len(driver.events)
        answer = driver.call("connect")
        check(answer == (False, "Tunnel error: " + HELPER_STOPPED),
              "a connect after the helper's end answers in the same words (%s)" % (answer,))
        check(not adapter_present(client), "that connect made no adapter")
        status = driver.ok("get_connection_status")
        check(status["info"] is None and driver.states_since(mark)[-1] == status["state"],
              "the page's last state after it is the status, without session (%s, %s)"
              % (driver.states_since(mark), status))

        mark = len(driver.events)
        check(driver.call("disconnect") == (False, "Not connected"), "a disconnect then: Not connected")
        states = driver.states_since(mark)
        check(states == ["disconnecting", status["state"]],
              "the page hears the state that stands after 'disconnecting' (%s)" % states)
        driver.quit()

        again = Driver(topo, client, start, backend, extra_args=("--undo-at-start", "1"))
        check(netns.wait_for(lambda: routes(client) == before, 10),
              "the next start removes what was left: the routing table is as before (%s)" % routes(client))
        again.quit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--broker", required=True)
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "ping", "useradd", "userdel", "setpriv", "setcap",
                                 "unshare", "mknod"])
    with user_in_scratch_folder("quorvel-tend-", "qvtend") as (work, user):
        run(lay_out(args, work, user), user)
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
