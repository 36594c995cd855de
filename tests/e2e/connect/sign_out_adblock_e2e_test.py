#!/usr/bin/env python3
"""Sign-out with ad blocking on, through the command path, on this machine's
real tools.

connect_driver (--adblock-os 1: the real system proxy and QUIC rule) and
the backend stand-in run in a client namespace of their own; the system
proxy lives in a private GNOME settings profile (a temporary HOME and XDG
folders, the dconf back end, and a session bus of this run's own,
dbus-run-session). The host's own settings and firewall are never touched.

Checks: the user's own proxy values and the namespace's nft ruleset are
recorded; enable_adblock switches the system proxy to 127.0.0.1:9898, adds
the QUIC block and the proxy listens; logout answers null, and afterwards
the profile holds the user's values again, the ruleset is as before and
nothing listens on 9898.

    sign_out_adblock_e2e_test.py --driver build/.../quorvel_connect_driver
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import desktop_profile  # noqa: E402
from desktop_profile import OUR_PROXY_VALUES, USER_PROXY_VALUES  # noqa: E402
from checks import check  # noqa: E402
from connect_setup import connect_setup  # noqa: E402

# The QUIC block is a table of the user the program runs as.
RULE = "Quorvel-BlockQUIC-%d" % os.geteuid()


def gsettings_get(schema, key):
    return subprocess.run(["gsettings", "get", schema, key], capture_output=True, text=True,
                          check=True).stdout.strip()


def settings_are(values):
    return all(gsettings_get(schema, key) == value for schema, key, value in values)


def inner(args):
    # No relay: only the client namespace and the plain stand-in. The driver
    # starts once the user's values are set and the ruleset is recorded.
    with connect_setup("sout", args.driver, email="sign-out-e2e@example.test", relay=False, start_driver=False,
                       driver_args=["--adblock-os", "1"], profile=desktop_profile.this_profile()) as s:
        client = s.client

        def ruleset():
            return client.output(["nft", "list", "ruleset"])

        def listening():
            return ":9898 " in client.output(["ss", "-Htln"])

        for schema, key, value in USER_PROXY_VALUES:
            subprocess.run(["gsettings", "set", schema, key, value], check=True)
        check(settings_are(USER_PROXY_VALUES), "the user's own proxy settings are in the private profile")
        rules_before = ruleset()

        driver = s.start_driver()
        check(driver.ok("enable_adblock") is None, "enable_adblock answers null")
        check(settings_are(OUR_PROXY_VALUES), "on: the system proxy is 127.0.0.1:9898")
        check(client.run(["nft", "list", "table", "inet", RULE], check=False).returncode == 0,
              "on: the QUIC block is in the ruleset")
        check(listening(), "on: the proxy listens on 9898")

        check(driver.ok("logout") is None, "logout answers null")
        check(settings_are(USER_PROXY_VALUES), "after sign-out: the user's own proxy values are back")
        after = ruleset()
        if after != rules_before:
            print("before:\n" + rules_before + "\nafter:\n" + after, flush=True)
        check(after == rules_before, "after sign-out: the nft ruleset is as before enabling")
        check(not listening(), "after sign-out: nothing listens on 9898")
        check(driver.ok("get_adblock_status")["enabled"] is False, "the page reads ad blocking off")
        driver.quit()
    print("PASSED", flush=True)


def outer(args):
    desktop_profile.skip_unless_available(["nft", "ss"])
    with desktop_profile.private_profile("qv-sign-out-home-") as (_, env):
        result = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner",
                                 "--driver", args.driver], env=env)
        return result.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.inner:
        inner(args)
        return 0
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
