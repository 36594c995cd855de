#!/usr/bin/env python3
"""The connection commands end to end, in the namespaces of connect_setup
(client --- router --- relay (wireguard-go) --- target, the target reachable
from the client only through the tunnel; the program's core in
connect_driver and the backend stand-in in relay mode in the client
namespace).

Checks: connect announces "connecting" then "connected" and answers the
connection; a ping crosses the tunnel; the relay shows a handshake; two
status calls show growing counters; a second connect is refused before any
event; disconnect announces "disconnecting" then "disconnected", ends the
backend session and leaves the routing table as it was; the record of the
tunnel's changes is in the run's own folder, not the account's. Two connects at
once make one tunnel. A bonding mode set through its command reaches the
backend and the adapter's MTU. Malformed
configuration replies each fail with their text, leave the error state in
status and touch neither routes nor adapter. A refused access token is
renewed once; a refused renewal logs the user out. An adapter deleted from
outside, switched off (`ip link set Quorvel down`) or robbed of a split
route (`ip route del 0.0.0.0/1 dev Quorvel`) ends the tunnel: an error
state saying what happened within 2 s, the event, routes as before, no
heartbeat, "Not connected" to a disconnect, and a later connect works. A
relay that never answers (the stand-in hands out a wrong relay key) fails
the connect within the handshake bound (12 s) with "The server did not
answer", leaving no adapter, the routes as before and the backend session
ended. A backend outage (503 from the token and user endpoints) is a
network error that keeps both stored tokens and sends no force-logout.
Quitting while connected takes the tunnel down.

    connect_e2e_test.py --driver build/.../quorvel_connect_driver
"""

import argparse
import json
import os
import pwd
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from checks import check  # noqa: E402
from connect_setup import ADAPTER, RELAY_ADDRESS, TARGET, connect_setup  # noqa: E402

CONFIG_ROUTE = "POST /functions/v1/generate-client-config"
AGGREGATOR_PORT = 51830
# How long connect waits for the relay's first answer (kFirstHandshakeLimit).
HANDSHAKE_LIMIT_S = 12


def good_reply(s):
    return {"session_id": "11111111-2222-4333-8444-555555555555", "assigned_ip": "10.99.0.2",
            "wireguard_config": {"interface": {"dns": "10.99.0.1"},
                                 "peer": {"public_key": s.relay.public_key, "endpoint": s.endpoint}}}


def with_change(reply, path, value):
    """A deep copy of `reply` with the key at `path` set to `value`, or removed
    when `value` is None."""
    out = json.loads(json.dumps(reply))
    at = out
    for key in path[:-1]:
        at = at[key]
    if value is None:
        at.pop(path[-1], None)
    else:
        at[path[-1]] = value
    return out


def real_record_mark():
    """When the record of tunnel changes in the account's real folder was
    last written, or None where there is none."""
    path = os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".config", "quorvel", "tunnel-changes.json")
    try:
        return os.stat(path).st_mtime_ns
    except FileNotFoundError:
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    args = parser.parse_args()

    record_before = real_record_mark()
    with connect_setup("conn", args.driver, email="connect-e2e@example.test") as s:
        client, relay_ns, relay, backend, driver, before = s.client, s.relay_ns, s.relay, s.backend, s.driver, s.before
        check(client.run(["ping", "-c", "1", "-W", "1", TARGET], check=False).returncode != 0,
              "the target is out of reach without the tunnel")
        check(driver.ok("get_connection_status") == {"state": "disconnected", "info": None, "stats": None},
              "status before connecting: disconnected, no info, no counters")

        # --- connect ------------------------------------------------------
        backend.clear_log()
        mark = len(driver.events)
        info = driver.ok("connect", {})
        check(driver.states_since(mark) == ["connecting", "connected"], "connect announces connecting, then connected")
        check(info["endpoint"] == s.endpoint and info["assigned_ip"] == "10.99.0.2"
              and info["server_public_key"] == relay.public_key and info["dns"] == ["10.99.0.1"],
              "the answer carries the relay's configuration")
        check(CONFIG_ROUTE in backend.requests(), "connect asked the backend for a configuration")
        peers = relay_ns.output(["wg", "show", relay.name, "peers"]).split()
        check(len(peers) == 1, "the stand-in registered the client's key on the relay")
        client_key = peers[0]
        check(s.adapter_present(), "the adapter is up")
        # The record of what the connect changed is the run's own: in the
        # account's real folder, a connect of another run would undo it.
        own_record = os.path.join(s.topo.private_home()["XDG_CONFIG_HOME"], "quorvel", "tunnel-changes.json")
        check(os.path.exists(own_record), "the tunnel's record of changes is in the run's own folder")
        check(real_record_mark() == record_before, "the account's own record of tunnel changes is not touched")

        ping = client.run(["ping", "-c", "3", "-i", "0.2", "-W", "3", TARGET], check=False, timeout=30)
        check(ping.returncode == 0, "a ping to the target crosses the tunnel")
        check(relay.latest_handshake(client_key) > 0, "wg show on the relay shows a handshake with the client")

        check(netns.wait_for(lambda: "PATCH /rest/v1/user_sessions" in backend.requests(), 5),
              "the session heartbeat reaches the backend")

        first = driver.ok("get_connection_status")
        check(first["state"] == "connected" and first["info"] == info, "status: connected, with the connection")
        client.run(["ping", "-c", "5", "-i", "0.2", "-W", "3", "-s", "1000", TARGET], check=False, timeout=30)
        second = driver.ok("get_connection_status")
        check(second["stats"]["bytes_tx"] > first["stats"]["bytes_tx"] > 0
              and second["stats"]["bytes_rx"] > first["stats"]["bytes_rx"] > 0,
              "the counters grow (%s, then %s)" % (first["stats"], second["stats"]))

        mark = len(driver.events)
        check(driver.call("connect", {}) == (False, "Already connected") and driver.states_since(mark) == [],
              "a second connect: Already connected, before any event")

        # --- disconnect ---------------------------------------------------
        mark = len(driver.events)
        check(driver.ok("disconnect") is None, "disconnect answers null")
        check(driver.states_since(mark) == ["disconnecting", "disconnected"],
              "disconnect announces disconnecting, then disconnected")
        check(netns.wait_for(lambda: not s.adapter_present(), 10), "the adapter is gone")
        after = s.routes()
        if after != before:
            print("before:\n" + before + "\nafter:\n" + after, flush=True)
        check(after == before, "the routing table is exactly what it was")
        check(backend.session_states() == ["terminated"], "the backend session is ended")
        check(driver.ok("get_connection_status") == {"state": "disconnected", "info": None, "stats": None},
              "status after disconnect: disconnected")

        # --- two connects at once -----------------------------------------
        mark = len(driver.events)
        driver.send("a connect {}")
        driver.send("b connect {}")
        answers = sorted(answer for answer, _ in driver.answers(("a", "b"), time.monotonic()).values())
        check(answers[0] == "ERROR Already connected" and answers[1].startswith("OK "),
              "two connects at once: one tunnel, the other Already connected")
        check(driver.states_since(mark) == ["connecting", "connected"], "and one connecting, connected")
        check(s.carries(), "that tunnel carries traffic")
        driver.ok("disconnect")
        check(s.routes() == before and not s.adapter_present(), "after its disconnect, routes as before")

        # --- bonding mode -------------------------------------------------
        # The stand-in aggregator beside the relay carries the bonded
        # tunnel's handshake (connect waits for it).
        aggregator = relay_ns.spawn([sys.executable, os.path.join(TOP, "tools", "aggregator", "aggregator.py"),
                                     "--listen", "%s:%d" % (RELAY_ADDRESS, AGGREGATOR_PORT),
                                     "--relay", s.endpoint,
                                     "--control", os.path.join(s.topo.temp_dir("agg"), "aggregator.sock")],
                                    stdout=subprocess.PIPE, text=True)
        check(aggregator.stdout.readline().strip() == "ready", "the stand-in aggregator listens")
        check(driver.call("set_bonding_mode", {"mode": "speed"}) == (False, "Config error: Invalid bonding mode"),
              "an unknown bonding mode is refused")
        check(driver.ok("set_bonding_mode", {"mode": "Speed"}) is None, "Speed is kept for the next connection")
        backend.clear_log()
        info = driver.ok("connect", {})
        bodies = [json.loads(e["body"]) for e in backend.control("GET", "/__test/log")
                  if e["path"] == CONFIG_ROUTE.split(" ")[1]]
        check(bodies and bodies[0].get("bonding_mode") == "Speed", "the backend is asked for a Speed configuration")
        check(info["bonding_enabled"] is True and info["bonding_session_token"].startswith("bond-"),
              "the connection is bonded, with the backend's session token")
        link = client.output(["ip", "link", "show", ADAPTER])
        check(" mtu 1404 " in link, "the adapter has the bonded MTU")
        # The bonded tests (bonded_tunnel, bonding_modes) carry traffic
        # through the aggregator over several links.
        driver.ok("disconnect")
        check(driver.ok("get_bonding_status") == [], "no bonding rows while disconnected")
        check(driver.ok("set_bonding_mode", {"mode": "None"}) is None and s.routes() == before,
              "bonding off again; routes as before")

        # --- malformed replies --------------------------------------------
        good = good_reply(s)
        rows = [
            ("not JSON", "{not json", "Network error: Failed to parse config response"),
            ("no assigned_ip", with_change(good, ["assigned_ip"], None),
             "Network error: Missing assigned_ip in response"),
            ("bad assigned_ip", with_change(good, ["assigned_ip"], "10.99.0"),
             "Network error: Invalid assigned_ip: invalid IPv4 address syntax"),
            ("no public key", with_change(good, ["wireguard_config", "peer", "public_key"], None),
             "Network error: Missing server public_key in response"),
            ("no endpoint", with_change(good, ["wireguard_config", "peer", "endpoint"], None),
             "Network error: Missing endpoint in response"),
            ("host name endpoint", with_change(good, ["wireguard_config", "peer", "endpoint"], "relay.test:51820"),
             "Network error: Invalid endpoint: invalid socket address syntax"),
            ("short key", with_change(good, ["wireguard_config", "peer", "public_key"],
                                      "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw=="),
             "Network error: Server public key must be 32 bytes"),
            # Read fine, refused by the tunnel after its adapter was made.
            ("IPv6 endpoint", with_change(good, ["wireguard_config", "peer", "endpoint"], "[2001:db8::1]:51820"),
             "Tunnel error: Failed to connect UDP socket"),
        ]
        for what, body, error in rows:
            backend.fail_next(CONFIG_ROUTE, mode="status", status=200,
                              body=body if isinstance(body, str) else json.dumps(body))
            mark = len(driver.events)
            done, text = driver.call("connect", {})
            check(not done and text.startswith(error), "%s: connect fails with %r (%s)" % (what, error, text))
            states = driver.states_since(mark)
            check(states == ["connecting", {"error": {"message": text}}],
                  "%s: connecting, then the error state" % what)
            status = driver.ok("get_connection_status")
            check(status["state"] == {"error": {"message": text}} and status["stats"] is None,
                  "%s: status keeps the error state" % what)
            check(not s.adapter_present() and s.routes() == before,
                  "%s: no adapter, routes as before" % what)
        backend.clear_failures()

        # --- refused tokens -----------------------------------------------
        backend.clear_log()
        backend.fail_next(CONFIG_ROUTE, mode="status", status=401, body='{"msg":"invalid JWT"}')
        mark = len(driver.events)
        info = driver.ok("connect", {})
        seen = backend.requests()
        check(seen[:3] == [CONFIG_ROUTE, "POST /auth/v1/token", CONFIG_ROUTE],
              "a refused token is renewed and the request sent once more (%s)" % seen[:3])
        check(driver.states_since(mark) == ["connecting", "connected"], "then the tunnel comes up")
        check(s.carries(), "and carries traffic")
        driver.ok("disconnect")
        check(s.routes() == before, "routes as before after that disconnect")

        backend.clear_log()
        backend.fail_next(CONFIG_ROUTE, times=2, mode="status", status=401, body='{"msg":"invalid JWT"}')
        mark = len(driver.events)
        check(driver.call("connect", {}) == (False, "Session expired"), "refused again after renewal: Session expired")
        check([event[0] for event in driver.events[mark:]] == ["connection-state-changed"] * 2
              and driver.states_since(mark)[1] == {"error": {"message": "Session expired"}},
              "an error state and no logout while the renewal itself worked")
        check(backend.requests().count(CONFIG_ROUTE) == 2, "the configuration was asked twice, not more")

        backend.fail_next(CONFIG_ROUTE, mode="status", status=401, body='{"msg":"invalid JWT"}')
        backend.fail_next("POST /auth/v1/token", mode="status", status=400,
                          body='{"error":"invalid_grant","error_description":"Invalid Refresh Token"}')
        mark = len(driver.events)
        check(driver.call("connect", {}) == (False, "Session expired"), "a refused renewal: Session expired")
        names = [event[0] for event in driver.events[mark:]]
        check(names == ["connection-state-changed", "force-logout", "connection-state-changed"]
              and driver.states_since(mark) == ["connecting", {"error": {"message": "Session expired"}}],
              "connecting, force-logout, then the error state (%s)" % names)
        check(not s.adapter_present() and s.routes() == before, "no adapter, routes as before")
        backend.clear_failures()

        # --- the adapter deleted from outside -------------------------------
        driver.ok("login", {"email": s.email, "password": s.password})
        driver.ok("connect", {})
        check(s.adapter_present(), "connected for the deletion")
        mark = len(driver.events)
        deleted_at = time.monotonic()
        client.run(["ip", "link", "del", ADAPTER])
        ended, last = s.wait_for_error_state(2)
        check(ended, "within 2 s of the adapter's deletion the status is an error state (%s)" % last)
        check(last["stats"] is None, "an ended tunnel shows no counters")
        check(netns.wait_for(lambda: any(isinstance(state, dict) and "error" in state
                                         for state in driver.states_since(mark)), 2),
              "the page was told the error state (%s)" % driver.states_since(mark))
        told = [state for state in driver.states_since(mark) if isinstance(state, dict)][0]
        told_at = [stamp for name, payload, stamp in driver.events[mark:] if isinstance(payload, dict)][0]
        print("the error state reached the page %.0f ms after the deletion" % ((told_at - deleted_at) * 1000),
              flush=True)
        check(told["error"]["message"] == "The tunnel adapter was removed",
              "the message says what happened, in words (%s)" % told)
        check(netns.wait_for(lambda: s.routes() == before, 5), "the routing table is back as before the connect")
        check(s.heartbeat_stopped(), "the heartbeat has stopped")
        check(driver.call("disconnect") == (False, "Not connected"), "a later disconnect: Not connected")
        driver.ok("connect", {})
        check(s.carries(), "a later connect works and carries traffic")
        driver.ok("disconnect")
        check(s.routes() == before, "routes as before after that disconnect")

        # --- the adapter switched off, a split route deleted ----------------
        for what, change, message in [
                ("switched off", ["ip", "link", "set", ADAPTER, "down"], "The tunnel adapter was switched off"),
                ("split route deleted", ["ip", "route", "del", "0.0.0.0/1", "dev", ADAPTER],
                 "A route of the tunnel was removed")]:
            driver.ok("connect", {})
            mark = len(driver.events)
            changed_at = time.monotonic()
            client.run(change)
            ended, last = s.wait_for_error_state(2)
            check(ended, "%s: within 2 s the status is an error state (%s)" % (what, last))
            print("%s: the status read the error %.0f ms after the change"
                  % (what, (time.monotonic() - changed_at) * 1000), flush=True)
            check(last["state"] == {"error": {"message": message}} and last["stats"] is None,
                  "%s: the status says what happened, no counters (%s)" % (what, last))
            check(netns.wait_for(lambda: {"error": {"message": message}} in driver.states_since(mark), 2),
                  "%s: the page was told (%s)" % (what, driver.states_since(mark)))
            check(netns.wait_for(lambda: s.routes() == before and not s.adapter_present(), 5),
                  "%s: no adapter, the routing table as before the connect" % what)
            check(s.heartbeat_stopped(), "%s: the heartbeat has stopped" % what)
            check(driver.call("disconnect") == (False, "Not connected"), "%s: a later disconnect: Not connected"
                  % what)
        driver.ok("connect", {})
        check(s.carries(), "after those, a connect works and carries traffic")
        driver.ok("disconnect")

        # --- a relay that never answers -------------------------------------
        s.silence_relay()
        backend.clear_log()
        mark = len(driver.events)
        asked_at = time.monotonic()
        done, text = driver.call("connect", {}, timeout=HANDSHAKE_LIMIT_S + 30)
        took = time.monotonic() - asked_at
        print("a connect to a relay that never answers failed after %.1f s (bound %d s)" % (took, HANDSHAKE_LIMIT_S),
              flush=True)
        error = "Tunnel error: The server did not answer. Try another server."
        check((done, text) == (False, error), "a wrong relay key: connect fails with %r (%s)" % (error, text))
        check(took < HANDSHAKE_LIMIT_S + 3, "within the bound of %d s (%.1f s)" % (HANDSHAKE_LIMIT_S, took))
        check(driver.states_since(mark) == ["connecting", {"error": {"message": error}}],
              "connecting, then the error state; never connected (%s)" % driver.states_since(mark))
        status = driver.ok("get_connection_status")
        check(status["state"] == {"error": {"message": error}} and status["stats"] is None,
              "status keeps the error state")
        check(not s.adapter_present() and s.routes() == before, "no adapter, routes as before")
        check(backend.session_states()[-1] == "terminated", "the attempt's backend session is ended")
        s.unsilence_relay()
        driver.ok("connect", {})
        driver.ok("disconnect")
        check(s.routes() == before, "the right key again: connect and disconnect, routes as before")

        # --- a backend outage -----------------------------------------------
        def tokens():
            driver.send("TOKENS")
            return driver.next_line(("TOKENS ",))
        check(tokens() == "TOKENS access refresh", "both tokens are stored before the outage")
        for route in ("POST /auth/v1/token", "GET /auth/v1/user"):
            backend.fail_next(route, times=10, mode="status", status=503, body='{"message":"upstream down"}')
        backend.fail_next(CONFIG_ROUTE, mode="status", status=401, body='{"msg":"invalid JWT"}')
        mark = len(driver.events)
        done, text = driver.call("connect", {})
        check(not done and text.startswith("Network error: Token refresh failed (503 Service Unavailable)"),
              "a refresh during an outage: a network error (%s)" % text)
        done, text = driver.call("refresh_auth_token")
        check(not done and text.startswith("Network error: "), "refresh_auth_token: a network error (%s)" % text)
        driver.send("RESTART")
        driver.next_line(("RESTARTED",))
        done, text = driver.call("get_auth_state")
        check(not done and text.startswith("Network error: "), "sign-in state at start-up: a network error (%s)" % text)
        check("force-logout" not in [event[0] for event in driver.events[mark:]], "no force-logout")
        check(tokens() == "TOKENS access refresh", "both stored tokens are still there")
        backend.clear_failures()
        user = driver.ok("get_auth_state")
        check(user is not None and user["email"] == s.email, "back online, the stored sign-in works")

        # --- quitting while connected ---------------------------------------
        driver.ok("connect", {})
        check(s.adapter_present(), "connected again after signing in again")
        driver.send("quit")
        check(driver.next_line(("STOPPED",), 20) == "STOPPED", "quitting while connected stops in time")
        check(driver.process.wait(timeout=netns.scaled(20)) == 0, "and the program exits cleanly")
        check(not s.adapter_present() and s.routes() == before,
              "the orderly stop took the tunnel down: no adapter, routes as before")
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
