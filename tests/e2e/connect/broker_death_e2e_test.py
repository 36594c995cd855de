#!/usr/bin/env python3
"""The network-administration broker killed while connected, through the
connection commands.

A temporary unprivileged user (useradd, removed afterwards) runs the broker
`quorvel` with the file capability, as scripts/install-caps leaves it, and
the broker starts connect_driver (the real core, dispatcher and tunnel
manager, without any capability) in the connect test's namespaces, with the
tunnel device node of the mode desktop distributions ship in a private
mount namespace. Checked: after the user's kill -9 of the broker while
connected, within 2 s the status is the error state "Quorvel's network
helper stopped. Restart Quorvel to connect.", told to the page; the adapter
and its split routes are gone; a later disconnect answers "Not connected";
the relay's host route, which nothing could delete any more, stays recorded
and the next start (a new broker and program) removes it, leaving the
routing table as before the connect.

    broker_death_e2e_test.py --driver .../quorvel_connect_driver --broker .../quorvel_net_admin_broker
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from checks import check  # noqa: E402
from connect_setup import ADAPTER, RELAY_ADDRESS, connect_setup  # noqa: E402
from temp_user import comm, descendants, user_in_scratch_folder  # noqa: E402

BROKER_NEEDS = ["useradd", "userdel", "setpriv", "setcap", "unshare", "mknod"]
HELPER_STOPPED = "Quorvel's network helper stopped. Restart Quorvel to connect."


def lay_out(args, work, user):
    """bin/: root's, the broker with the file capability (0750 root:<the
    user's group>, as install-caps leaves it) beside the program; home and
    runtime: the user's; a start script that gives the device node its
    desktop mode in a mount namespace of its own and becomes the user."""
    binary = os.path.join(work, "bin")
    os.mkdir(binary, 0o755)
    broker = os.path.join(binary, "quorvel")
    shutil.copy(args.broker, broker)
    os.chown(broker, 0, user.gid)
    os.chmod(broker, 0o750)
    subprocess.run(["setcap", "cap_net_admin+ep", broker], check=True, capture_output=True, text=True)
    shutil.copy(args.driver, os.path.join(binary, "connect_driver"))
    os.chmod(os.path.join(binary, "connect_driver"), 0o755)
    for name in ("home", "runtime"):
        path = os.path.join(work, name)
        os.mkdir(path, 0o700)
        os.chown(path, user.uid, user.gid)
    devtun = os.path.join(work, "devtun")
    os.mkdir(devtun, 0o755)
    env = {"HOME": os.path.join(work, "home"), "XDG_RUNTIME_DIR": os.path.join(work, "runtime"),
           "PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8", "QUORVEL_LOG": "info", "NO_COLOR": "1"}
    env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")})
    inner = os.path.join(work, "inner.sh")
    with open(inner, "w") as f:
        f.write("#!/bin/sh\nset -e\n"
                "mount -t tmpfs -o mode=0755 quorvel-devtun '%s'\n"
                "mknod -m 0666 '%s/tun' c 10 200\n"
                "mount --bind '%s/tun' /dev/net/tun\n"
                "exec setpriv --reuid=%d --regid=%d --init-groups -- env -i %s '%s' --quorvel-program=connect_driver "
                "\"$@\"\n" % (devtun, devtun, devtun, user.uid, user.gid,
                              " ".join("'%s=%s'" % kv for kv in env.items()), broker))
    start = os.path.join(work, "start.sh")
    with open(start, "w") as f:
        f.write("#!/bin/sh\nexec unshare --mount --propagation private '%s' \"$@\"\n" % inner)
    for script in (inner, start):
        os.chmod(script, 0o755)
    return start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--broker", required=True)
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "ping"] + BROKER_NEEDS)
    with user_in_scratch_folder("quorvel-bdeath-", "qvbdeath") as (work, user):
        start = lay_out(args, work, user)
        run(start, user)
    print("PASSED", flush=True)


def run(start, user):
    with connect_setup("bdeath", start, email="broker-death-e2e@example.test", needs=BROKER_NEEDS) as s:
        client, driver, before = s.client, s.driver, s.before
        driver.ok("connect", {})
        table = client.output(["ip", "-4", "route", "show"])
        check(any(l.startswith("0.0.0.0/1 dev %s proto 81" % ADAPTER) for l in table.splitlines()),
              "connected through the broker: the split routes carry the program's protocol number")
        check(s.carries(), "the tunnel carries traffic")

        brokers = [p for p in descendants(driver.process.pid) if comm(p) == "quorvel"]
        check(len(brokers) == 1, "one broker runs for the program (%s)" % brokers)
        mark = len(driver.events)
        killed_at = time.monotonic()
        killed = subprocess.run(["setpriv", "--reuid=%d" % user.uid, "--regid=%d" % user.gid, "--init-groups",
                                 "--", "kill", "-9", str(brokers[0])], capture_output=True, text=True)
        check(killed.returncode == 0, "the user kills the broker with -9 (%s)" % killed.stderr.strip())
        ended, last = s.wait_for_error_state(2)
        check(ended, "within 2 s of the broker's end the status is an error state (%s)" % last)
        print("the status read the error %.0f ms after the kill" % ((time.monotonic() - killed_at) * 1000),
              flush=True)
        check(last["state"] == {"error": {"message": HELPER_STOPPED}} and last["stats"] is None,
              "it says what happened, in the user's words (%s)" % last)
        check(netns.wait_for(lambda: {"error": {"message": HELPER_STOPPED}} in driver.states_since(mark), 2),
              "the page was told (%s)" % driver.states_since(mark))
        check(netns.wait_for(lambda: not s.adapter_present(), 5), "the adapter is gone")
        table = client.output(["ip", "-4", "route", "show"])
        check(not any(l.startswith(("0.0.0.0/1", "128.0.0.0/1")) for l in table.splitlines()),
              "its split routes went with it (%s)" % table)
        check(any(l.startswith(RELAY_ADDRESS + " ") for l in table.splitlines()),
              "the relay's host route is left, as nothing could delete it (%s)" % table)
        check(driver.call("disconnect") == (False, "Not connected"), "a later disconnect: Not connected")
        driver.quit()

        # The next start: a new broker and program undo what was recorded.
        again = s.start_driver(sign_up=False, extra_args=("--undo-at-start", "1"))
        check(netns.wait_for(lambda: s.routes() == before, 10),
              "the next start removes the recorded host route: the routing table is as before (%s)" % s.routes())
        again.quit()


if __name__ == "__main__":
    main()
