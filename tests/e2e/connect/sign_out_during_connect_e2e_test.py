#!/usr/bin/env python3
"""Sign-out while a connect is under way, end to end in the namespaces of
connect_setup (the program's core in connect_driver, the backend stand-in in
relay mode and a wireguard-go relay).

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

from checks import check  # noqa: E402
from connect_setup import connect_setup  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args = parser.parse_args()

    with connect_setup("signout", args.driver, email="sign-out-e2e@example.test") as s:
        backend, driver, before = s.backend, s.driver, s.before
        login = {"email": s.email, "password": s.password}

        for delay_ms in (0, 20, 50):
            what = "logout %d ms after connect" % delay_ms
            backend.clear_log()
            mark = len(driver.events)
            sent = time.monotonic()
            driver.send("c%d connect {}" % delay_ms)
            time.sleep(delay_ms / 1000)
            driver.send("l%d logout {}" % delay_ms)
            answers = driver.answers(("c%d" % delay_ms, "l%d" % delay_ms), sent)
            logout, logout_s = answers["l%d" % delay_ms]
            connect, connect_s = answers["c%d" % delay_ms]
            print("%s: logout answered after %.0f ms, connect after %.0f ms: %s"
                  % (what, logout_s * 1000, connect_s * 1000, connect[:60]), flush=True)
            check(logout == "OK null", "%s: logout answers null (%s)" % (what, logout))
            # A connect the runtime took up only after the sign-out had
            # ended finds nobody signed in.
            check(connect in ("ERROR Signed out during connect", "ERROR Authentication failed: Not logged in")
                  or connect.startswith("OK "),
                  "%s: the connect answers 'Signed out during connect', finds nobody signed in, "
                  "or had finished first (%s)" % (what, connect))
            check(not s.adapter_present(), "%s: no adapter once both answered" % what)
            after = s.routes()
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
            check(s.heartbeat_stopped(), "%s: no heartbeat" % what)
            check(not s.adapter_present(), "%s: and still no adapter" % what)
            driver.ok("login", login)

        # A relay that never answers: the connect waits for its first
        # handshake with the tunnel up, and the sign-out must not wait for
        # the end of that wait.
        s.silence_relay()
        backend.clear_log()
        s.send_connect_and_await_adapter("cw")
        time.sleep(0.5)
        asked = time.monotonic()
        driver.send("lw logout {}")
        answers = driver.answers(("cw", "lw"), asked)
        print("logout while the connect waits for a silent relay: logout answered after %.0f ms, connect after "
              "%.0f ms: %s" % (answers["lw"][1] * 1000, answers["cw"][1] * 1000, answers["cw"][0][:60]), flush=True)
        check(answers["lw"][0] == "OK null", "waiting for the relay: logout answers null (%s)" % answers["lw"][0])
        check(answers["lw"][1] < 3, "waiting for the relay: logout answers within 3 s, not at the end of the 12 s "
              "wait (%.1f s)" % answers["lw"][1])
        check(answers["cw"][0] == "ERROR Signed out during connect",
              "waiting for the relay: the connect answers 'Signed out during connect' (%s)" % answers["cw"][0])
        check(not s.adapter_present() and s.routes() == before,
              "waiting for the relay: no adapter, routes as before")
        check("active" not in backend.session_states(),
              "waiting for the relay: no backend session left active (%s)" % backend.session_states())
        s.unsilence_relay()
        driver.ok("login", login)

        driver.ok("connect", {})
        check(s.carries(), "signed in again, a connect works and carries traffic")
        driver.ok("disconnect")
        check(s.routes() == before and not s.adapter_present(), "after its disconnect, routes as before")
        driver.quit()
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
