"""How the end-to-end test scripts report.

`check` prints "ok: <what>" for each condition that holds and ends the test
at the first that does not ("FAILED: <what>", status 1); cleanup of a
`netns.Topology` still runs, since the exit unwinds. Tests that raise
AssertionError from their own helpers run their main through
`run_reporting_assertions`, which prints "FAIL: <why>" and exits 1.
"""

import sys


def fail(message):
    print("FAILED: " + message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok: " + message, flush=True)


def run_reporting_assertions(main):
    try:
        main()
    except AssertionError as error:
        print(f"FAIL: {error}", flush=True)
        sys.exit(1)
