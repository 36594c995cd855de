#!/usr/bin/env python3
"""Disconnect and Quit while a connect waits for a relay that never answers
its first handshake (a wrong relay key), end to end in the namespaces of
connect_setup (the program's core in connect_driver, the backend stand-in in
relay mode and a wireguard-go relay).

`disconnect` sent 2 s into the wait answers null within 1 s, not at the end
of the 12 s wait; the connect answers "Disconnected during connect"; no
adapter, the routing table as before the connect, the state
"disconnected", the page told "disconnected" last and no backend session
left active. A connect afterwards works. Then, 2 s into the wait of another
such connect, the orderly stop (what Quit, a window close and SIGTERM run)
ends within its 5 s limit and leaves no adapter and the routes as before.

    stop_during_connect_e2e_test.py --driver build/.../quorvel_connect_driver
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
from connect_setup import connect_setup  # noqa: E402

INTO_THE_WAIT_S = 2.0
QUIT_LIMIT_S = 5.0


def connect_to_silent_relay(s, call_id):
    """Sends connect and returns once its adapter is up (the connect then
    waits for the first handshake), 2 s after it was sent."""
    sent = s.send_connect_and_await_adapter(call_id)
    time.sleep(max(0.0, sent + INTO_THE_WAIT_S - time.monotonic()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args = parser.parse_args()

    with connect_setup("stopconn", args.driver, email="stop-e2e@example.test") as s:
        backend, driver, before = s.backend, s.driver, s.before

        s.silence_relay()
        mark = len(driver.events)
        connect_to_silent_relay(s, "cw")
        asked = time.monotonic()
        driver.send("dw disconnect {}")
        answers = driver.answers(("cw", "dw"), asked)
        print("disconnect %.0f s into the wait for a silent relay: disconnect answered after %.0f ms, connect after "
              "%.0f ms: %s" % (INTO_THE_WAIT_S, answers["dw"][1] * 1000, answers["cw"][1] * 1000, answers["cw"][0]),
              flush=True)
        check(answers["dw"][0] == "OK null", "disconnect answers null (%s)" % answers["dw"][0])
        check(answers["dw"][1] < 1, "disconnect answers within 1 s, not at the end of the 12 s wait (%.1f s)"
              % answers["dw"][1])
        check(answers["cw"][0] == "ERROR Disconnected during connect",
              "the connect answers 'Disconnected during connect' (%s)" % answers["cw"][0])
        check(not s.adapter_present(), "no adapter once both answered")
        after = s.routes()
        if after != before:
            print("before:\n" + before + "\nafter:\n" + after, flush=True)
        check(after == before, "the routing table is as before the connect")
        status = driver.ok("get_connection_status")
        check(status["state"] == "disconnected", "the state is disconnected (%s)" % status)
        states = driver.states_since(mark)
        check(states and states[-1] == "disconnected" and "connected" not in states,
              "the page was told 'disconnected' last, never 'connected' (%s)" % states)
        check("active" not in backend.session_states(),
              "no backend session left active (%s)" % backend.session_states())

        s.unsilence_relay()
        driver.ok("connect", {})
        check(s.carries(), "a connect afterwards works and carries traffic")
        driver.ok("disconnect")
        check(s.routes() == before and not s.adapter_present(), "after its disconnect, routes as before")

        s.silence_relay()
        connect_to_silent_relay(s, "cq")
        asked = time.monotonic()
        driver.send("quit")
        stopped = driver.next_line(("STOPPED",))
        took = time.monotonic() - asked
        print("quit %.0f s into the wait for a silent relay: stopped after %.0f ms (%s)"
              % (INTO_THE_WAIT_S, took * 1000, stopped), flush=True)
        check(stopped == "STOPPED", "the orderly stop finished its clean-up (%s)" % stopped)
        check(took < QUIT_LIMIT_S, "the orderly stop ends within its %.0f s limit (%.1f s)" % (QUIT_LIMIT_S, took))
        driver.process.wait(timeout=netns.scaled(20))
        check(not s.adapter_present(), "after quit, no adapter")
        check(s.routes() == before, "after quit, the routing table is as before the connect")
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
