#!/usr/bin/env python3
"""The tunnel's record of OS changes under faults, end to end, in network
namespaces made for this run (the topology of the connect test: client,
router, wireguard-go relay, target).

The connect driver (the real core, dispatcher and tunnel manager) runs in
the client namespace with a private home: its per-user folder
($XDG_CONFIG_HOME/quorvel) and runtime folder ($XDG_RUNTIME_DIR) are folders
of this run. A client killed with SIGKILL while connected leaves the relay's
host route behind; the record lets the next run take it away.

Checks:
- the per-user folder cannot be written (a file holds its name): connect
  still succeeds, recording in the runtime folder; after kill -9 a
  restarted driver's connect and disconnect leave the routing table exactly
  as before;
- neither folder can be written: connect fails with "Tunnel error: Cannot
  record tunnel changes: ..." and changes nothing (no adapter, same routes);
- a record with one readable entry followed by garbage (as a kill midway
  through a hand edit leaves it): the entry is undone by the next run, the
  routing table is exactly as before, and the damaged file is kept as
  "tunnel-changes.json.unreadable".

    journal_e2e_test.py --driver build/.../quorvel_connect_driver
"""

import argparse
import json
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "connect"))

import netns  # noqa: E402
from checks import check  # noqa: E402
from page_driver import Backend, Driver, adapter_present, routes  # noqa: E402
from wireguard_relay import RelayChain  # noqa: E402

RELAY_PORT = 51820
EMAIL, PASSWORD = "journal-e2e@example.test", "secret-pass"
RECORD = "tunnel-changes.json"


def block(folder):
    """A plain file takes the folder's name: nothing can be written below it."""
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            os.remove(os.path.join(folder, name))
        os.rmdir(folder)
    open(folder, "w").close()


def unblock(folder):
    if os.path.isfile(folder):
        os.remove(folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args = parser.parse_args()
    netns.skip_unless_available(["wireguard-go", "wg", "ping"])

    with netns.Topology("jrnl") as topo:
        chain = RelayChain(topo, port=RELAY_PORT)
        client, relay_ns, relay = chain.client, chain.relay_ns, chain.relay
        backend = Backend(topo, client, relay_ns, relay, TOP, chain.endpoint)

        home = topo.temp_dir("home")
        config = os.path.join(home, ".config")
        runtime = topo.temp_dir("runtime")
        os.chmod(runtime, 0o700)
        data_folder = os.path.join(config, "quorvel")
        runtime_folder = os.path.join(runtime, "quorvel")
        os.makedirs(config)
        for key in ("SUDO_UID", "PKEXEC_UID"):
            os.environ.pop(key, None)
        os.environ.update(HOME=home, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=runtime)
        profile = {"HOME": home, "XDG_CONFIG_HOME": config, "XDG_RUNTIME_DIR": runtime}

        def start():
            driver = Driver(topo, client, args.driver, backend, profile=profile)
            driver.ok("login", {"email": EMAIL, "password": PASSWORD})
            return driver

        def kill(driver):
            os.killpg(driver.process.pid, signal.SIGKILL)
            driver.process.wait(timeout=netns.scaled(10))
            check(netns.wait_for(lambda: not adapter_present(client), 10), "the adapter goes with the killed driver")

        def same_routes(before, what):
            after = routes(client)
            if after != before:
                print("before:\n" + before + "\nafter:\n" + after, flush=True)
            check(after == before, what)

        driver = Driver(topo, client, args.driver, backend, profile=profile)
        driver.ok("signup", {"email": EMAIL, "password": PASSWORD})
        before = routes(client)

        # --- the per-user folder cannot be written ----------------------------
        block(data_folder)
        driver.ok("connect", {})
        check(adapter_present(client), "connect succeeds with the per-user folder unwritable")
        check(os.path.exists(os.path.join(runtime_folder, RECORD)), "the changes are on record in the runtime folder")
        kill(driver)
        check(routes(client) != before, "the killed driver left its host route behind")
        driver = start()
        driver.ok("connect", {})
        driver.ok("disconnect")
        check(netns.wait_for(lambda: not adapter_present(client), 10), "the adapter is gone")
        same_routes(before, "after kill -9 and a restart the routing table is exactly what it was")
        left = os.path.join(runtime_folder, RECORD)
        if not netns.wait_for(lambda: not os.path.exists(left), 5):
            with open(left) as f:
                print("left on record:\n" + f.read(), flush=True)
        check(not os.path.exists(left), "nothing is left on record")

        # --- no place can be written ------------------------------------------
        block(runtime_folder)
        mark = len(driver.events)
        done, text = driver.call("connect", {})
        check(not done and text.startswith("Tunnel error: Cannot record tunnel changes: "),
              "connect fails when nothing can be recorded (%s)" % text)
        check(driver.states_since(mark)[-1] == {"error": {"message": text}}, "the state shows the error")
        check(not adapter_present(client), "no adapter was made")
        same_routes(before, "the failed connect changed no route")
        driver.quit()
        unblock(runtime_folder)
        unblock(data_folder)

        # --- a damaged record -------------------------------------------------
        driver = start()
        driver.ok("connect", {})
        kill(driver)
        record_file = os.path.join(data_folder, RECORD)
        with open(record_file) as f:
            entries = json.load(f)["changes"]
        host = [e for e in entries if e["kind"] == "route" and e["words"][0].endswith("/32")]
        check(len(host) == 1, "the host route is on record (%s)" % entries)
        damaged = '{"changes":[' + json.dumps(host[0]) + ', garbage'
        with open(record_file, "w") as f:
            f.write(damaged)
        check(routes(client) != before, "the killed driver left its host route behind")
        driver = start()
        driver.ok("connect", {})
        driver.ok("disconnect")
        check(netns.wait_for(lambda: not adapter_present(client), 10), "the adapter is gone")
        same_routes(before, "the readable entry of a damaged record is undone: routes exactly as before")
        with open(record_file + ".unreadable") as f:
            check(f.read() == damaged, "the damaged record is kept as %s.unreadable" % RECORD)
        driver.quit()
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
