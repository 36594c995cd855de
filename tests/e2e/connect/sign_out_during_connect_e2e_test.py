#!/usr/bin/env python3
"""Sign-out while a connect is under way, end to end in network namespaces
(the topology of connect_e2e_test.py: the program's core in connect_driver,
the backend stand-in in relay mode and a wireguard-go relay).

For each delay (0, 20 and 50 ms) `logout` is sent that long after
`connect`. Once both have answered: logout answered null; a connect cut
short answered "Signed out during connect" (one that had finished first
answered with its connection, and logout then took it down; one taken up
only after the sign-out had ended answered "Not logged in"); no adapter,
the routing table as before the connect, a state other than "connected",
no active backend session and no heartbeat. A sign-out while a connect
waits for a relay that never answers its first handshake (a wrong relay
key) answers at once, not when the 12 s wait has run out, and leaves the
same. Afterwards a connect after signing in again works.

    sign_out_during_connect_e2e_test.py --driver build/.../quorvel_connect_driver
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
from wireguard_relay import RelayChain, genkey  # noqa: E402

sys.path.insert(0, HERE)
from page_driver import Backend, Driver, adapter_present, routes  # noqa: E402

RELAY_ENDPOINT = RelayChain.RELAY_ENDPOINT
RELAY_PORT = 51820
TARGET = RelayChain.TARGET
EMAIL, PASSWORD = "sign-out-e2e@example.test", "secret-pass"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "ping"])

    with netns.Topology("signout") as topo:
        chain = RelayChain(topo, port=RELAY_PORT)
        client, relay_ns, relay = chain.client, chain.relay_ns, chain.relay
        backend = Backend(topo, client, relay_ns, relay, TOP, "%s:%d" % (RELAY_ENDPOINT, RELAY_PORT))
        driver = Driver(topo, client, args.driver, backend)
        driver.ok("signup", {"email": EMAIL, "password": PASSWORD})
        before = routes(client)

        for delay_ms in (0, 20, 50):
            what = "logout %d ms after connect" % delay_ms
            backend.clear_log()
            mark = len(driver.events)
            sent = time.monotonic()
            driver.send("c%d connect {}" % delay_ms)
            time.sleep(delay_ms / 1000)
            driver.send("l%d logout {}" % delay_ms)
            answers = {}
            for _ in range(2):
                line = driver.next_line(("ANSWER c%d " % delay_ms, "ANSWER l%d " % delay_ms))
                _, call_id, answer = line.split(" ", 2)
                answers[call_id[0]] = (answer, time.monotonic() - sent)
            logout, logout_s = answers["l"]
            connect, connect_s = answers["c"]
            print("%s: logout answered after %.0f ms, connect after %.0f ms: %s"
                  % (what, logout_s * 1000, connect_s * 1000, connect[:60]), flush=True)
            check(logout == "OK null", "%s: logout answers null (%s)" % (what, logout))
            # A connect the runtime took up only after the sign-out had
            # ended finds nobody signed in.
            check(connect in ("ERROR Signed out during connect", "ERROR Authentication failed: Not logged in")
                  or connect.startswith("OK "),
                  "%s: the connect answers 'Signed out during connect', finds nobody signed in, "
                  "or had finished first (%s)" % (what, connect))
            check(not adapter_present(client), "%s: no adapter once both answered" % what)
            after = routes(client)
            if after != before:
                print("before:\n" + before + "\nafter:\n" + after, flush=True)
            check(after == before, "%s: the routing table is as before the connect" % what)
            status = driver.ok("get_connection_status")
            check(status["state"] != "connected" and status["stats"] is None,
                  "%s: the state is not connected (%s)" % (what, status))
            check("connected" not in driver.states_since(mark) or connect.startswith("OK "),
                  "%s: 'connected' announced only by a connect that finished (%s)"
                  % (what, driver.states_since(mark)))
            check("active" not in backend.session_states(),
                  "%s: no backend session left active (%s)" % (what, backend.session_states()))
            backend.clear_log()
            time.sleep(1.2)  # more than two heartbeat pauses of this driver
            check("PATCH /rest/v1/user_sessions" not in backend.requests(), "%s: no heartbeat" % what)
            check(not adapter_present(client), "%s: and still no adapter" % what)
            driver.ok("login", {"email": EMAIL, "password": PASSWORD})

        # A relay that never answers: the connect waits for its first
        # handshake with the tunnel up, and the sign-out must not wait for
        # the end of that wait.
        _, wrong_key = genkey()
        backend.control("POST", "/__test/server-key", {"public_key": wrong_key})
        backend.clear_log()
        sent = time.monotonic()
        driver.send("cw connect {}")
        waiting = False
        while time.monotonic() - sent < 8 and not waiting:
            waiting = adapter_present(client)
            time.sleep(0.05)
        check(waiting, "a connect to a silent relay brings the adapter up and waits")
        time.sleep(0.5)
        asked = time.monotonic()
        driver.send("lw logout {}")
        answers = {}
        for _ in range(2):
            line = driver.next_line(("ANSWER cw ", "ANSWER lw "))
            _, call_id, answer = line.split(" ", 2)
            answers[call_id] = (answer, time.monotonic() - asked)
        print("logout while the connect waits for a silent relay: logout answered after %.0f ms, connect after "
              "%.0f ms: %s" % (answers["lw"][1] * 1000, answers["cw"][1] * 1000, answers["cw"][0][:60]), flush=True)
        check(answers["lw"][0] == "OK null", "waiting for the relay: logout answers null (%s)" % answers["lw"][0])
        check(answers["lw"][1] < 3, "waiting for the relay: logout answers within 3 s, not at the end of the 12 s "
              "wait (%.1f s)" % answers["lw"][1])
        check(answers["cw"][0] == "ERROR Signed out during connect",
              "waiting for the relay: the connect answers 'Signed out during connect' (%s)" % answers["cw"][0])
        check(not adapter_present(client) and routes(client) == before,
              "waiting for the relay: no adapter, routes as before")
        check("active" not in backend.session_states(),
              "waiting for the relay: no backend session left active (%s)" % backend.session_states())
        backend.control("DELETE", "/__test/server-key")
        driver.ok("login", {"email": EMAIL, "password": PASSWORD})

        driver.ok("connect", {})
        check(client.run(["ping", "-c", "1", "-W", "3", TARGET], check=False).returncode == 0,
              "signed in again, a connect works and carries traffic")
        driver.ok("disconnect")
        check(routes(client) == before and not adapter_present(client), "after its disconnect, routes as before")
        driver.quit()
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
