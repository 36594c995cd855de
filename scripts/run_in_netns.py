#!/usr/bin/env python3
"""Runs the program's window inside a private network namespace, with a
wireguard-go relay in a second one, so that Connect makes a real tunnel
without touching the host's own routes, DNS or firewall.

    client  ------------------  relay (wireguard-go, 10.99.0.1)
  192.0.2.2   default route    192.0.2.1, UDP 51820

The client namespace holds the window and the backend stand-in in relay mode
on its own loopback at the address a development build talks to
(127.0.0.1:54321), which registers each client key on the relay, and with
--update-site DIR the update site stand-in (tools/update_site) serving DIR on
127.0.0.1:54322, where scripts/run points the program's update checks. The window
reaches the X server and the session bus through their path sockets (the
file system is shared); without a display, or with a session bus that is
only an abstract socket (those belong to the host's network namespace), a
private Xvfb server and session bus are started inside the namespace.
Everything made here is removed when the window closes, on Ctrl-C and on
SIGTERM. Ctrl-C and SIGTERM go to the program alone first, so that it makes
its orderly stop (tunnel down, ad blocking off) while its display is still
there; what is left is stopped after it has ended (or after 10 s).

    run_in_netns.py --exe build/default/src/app/quorvel_client --state <dir> [--info-file F]
                    [--list-server] [--update-site DIR] [-- args...]

Started by scripts/run (needs root); --info-file gets the namespace and
relay names as JSON once everything is up, for checks from outside.
--list-server also serves the filter lists inside the client namespace at the
address a development build fetches them from (https://127.0.0.1:8787,
tools/list_server, its CA in <state>/lists/ca.pem).
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from wireguard_relay import WireGuardRelay  # noqa: E402

CLIENT_ADDR, RELAY_ADDR = "192.0.2.2", "192.0.2.1"
RELAY_PORT = 51820
TUNNEL_SUBNET, RELAY_TUNNEL_ADDR = "10.99.0.0/24", "10.99.0.1"
BACKEND_PORT = 54321
UPDATE_PORT = 54322
LIST_PORT = 8787
# A private X server and session bus for the window (tests/e2e/lib/private_display).
PRIVATE_DISPLAY = os.path.join(TOP, "tests", "e2e", "lib", "private_display")
# How long the program may take for its orderly stop before the rest goes.
STOP_LIMIT = 10.0


def say(text):
    print("run: " + text, file=sys.stderr, flush=True)


def no_proxy_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(extra)
    return env


def reachable_display():
    """True when $DISPLAY names a local X server with a path socket."""
    match = re.fullmatch(r"(?:unix)?:(\d+)(?:\.\d+)?", os.environ.get("DISPLAY", ""))
    return bool(match) and os.path.exists("/tmp/.X11-unix/X" + match.group(1))


def reachable_session_bus():
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")
    match = re.match(r"unix:path=([^,;]+)", address)
    return bool(match) and os.path.exists(match.group(1))


def window_command(exe, args, pid_file):
    # The program's own process id, for a stop signal meant for it alone.
    return window_wrappers(["sh", "-c", 'echo $$ >"$0" && exec "$@"', pid_file, exe, *args])


def window_wrappers(exe_args):
    if not reachable_display():
        if os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
            say("the display is not reachable from a namespace (only X through /tmp/.X11-unix is); using Xvfb")
        else:
            say("no display; starting the window on Xvfb")
        return [PRIVATE_DISPLAY, "--bus", "--", *exe_args], True
    if not reachable_session_bus():
        # The tray icon and the single-instance hand-over live on the session bus.
        return ["dbus-run-session", "--", *exe_args], True
    return exe_args, False


def read_pid(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def wait_for_window(window, pid_file):
    """Waits for the window's end. A stop signal (Ctrl-C, SIGTERM, SIGHUP)
    goes to the program alone; the signal handler only passes it on, so the
    wait is never re-entered from inside itself. Returns the window's exit
    status, or None when it did not end within STOP_LIMIT of the signal."""
    asked = []

    def on_stop(signum, frame):
        if not asked:
            asked.append(time.monotonic())
            say("stopping the window (signal %d)" % signum)
        pid = read_pid(pid_file)
        try:
            if pid:
                os.kill(pid, signal.SIGTERM)
            else:  # not started yet: the whole wrapper goes
                os.killpg(window.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_stop)
    while True:
        try:
            return window.wait(timeout=0.1)
        except subprocess.TimeoutExpired:
            if asked and time.monotonic() - asked[0] > STOP_LIMIT:
                say("the window did not stop within %.0f s" % STOP_LIMIT)
                return None


def start_list_server(client, state):
    """The filter-list stand-in inside the client namespace; returns the
    process, or None when it did not start."""
    folder = os.path.join(state, "lists")
    os.makedirs(folder, exist_ok=True)
    log = open(os.path.join(folder, "list-server.log"), "a")
    server = client.spawn([sys.executable, os.path.join(TOP, "tools", "list_server", "list_server.py"),
                           "--state-dir", folder, "--port", str(LIST_PORT)],
                          stdout=subprocess.PIPE, stderr=log, text=True, env=no_proxy_env())
    first = server.stdout.readline()
    if not first.startswith("PORT "):
        say("the list stand-in did not start (log: %s)" % log.name)
        return None
    threading.Thread(target=lambda: [log.write(line) for line in server.stdout], daemon=True).start()
    say("filter-list stand-in on https://127.0.0.1:%d inside %s (CA: %s)"
        % (LIST_PORT, client.name, os.path.join(folder, "ca.pem")))
    return server


def start_update_site(client, root, state):
    """The update site stand-in inside the client namespace; returns the
    process, or None when it did not start."""
    log = open(os.path.join(state, "update-site-netns.log"), "a")
    server = client.spawn([sys.executable, os.path.join(TOP, "tools", "update_site", "update_site.py"),
                           "--root", root, "--host", "127.0.0.1", "--port", str(UPDATE_PORT)],
                          stdout=subprocess.PIPE, stderr=log, text=True, env=no_proxy_env())
    first = server.stdout.readline()
    if not first.startswith("listening "):
        say("the update site stand-in did not start (log: %s)" % log.name)
        return None
    threading.Thread(target=lambda: [log.write(line) for line in server.stdout], daemon=True).start()
    say("update site stand-in on http://127.0.0.1:%d inside %s" % (UPDATE_PORT, client.name))
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--state", required=True, help="folder for the stand-in's database and logs")
    parser.add_argument("--info-file")
    parser.add_argument("--list-server", action="store_true", help="serve the filter lists in the client namespace")
    parser.add_argument("--update-site", help="folder the update site stand-in serves in the client namespace")
    parser.add_argument("args", nargs="*")
    opts = parser.parse_args()

    reason = netns.unavailable_reason(["wireguard-go", "wg", "Xvfb", "xauth", "dbus-run-session"])
    if reason:
        say(reason)
        return 1
    os.makedirs(opts.state, exist_ok=True)

    with netns.Topology("run") as topo:
        client, relay_ns = topo.namespace("client"), topo.namespace("relay")
        topo.veth(client, CLIENT_ADDR + "/24", relay_ns, RELAY_ADDR + "/24")
        client.run(["ip", "route", "add", "default", "via", RELAY_ADDR])
        relay = WireGuardRelay(topo, relay_ns, address=RELAY_TUNNEL_ADDR + "/24", port=RELAY_PORT)
        relay.start()
        say("namespaces %s (window) and %s (wireguard-go relay %s on %s:%d)"
            % (client.name, relay_ns.name, relay.name, RELAY_ADDR, RELAY_PORT))

        backend_log = open(os.path.join(opts.state, "backend-netns.log"), "a")
        backend = client.spawn(
            [sys.executable, os.path.join(TOP, "tools", "backend", "server.py"), "--provider", "relay",
             "--host", "127.0.0.1", "--port", str(BACKEND_PORT),
             "--db", os.path.join(opts.state, "backend-netns.sqlite")],
            stdout=subprocess.PIPE, stderr=backend_log, text=True,
            env=no_proxy_env(QUORVEL_RELAY_NETNS=relay_ns.name, QUORVEL_RELAY_INTERFACE=relay.name,
                             QUORVEL_RELAY_ENDPOINT="%s:%d" % (RELAY_ADDR, RELAY_PORT),
                             QUORVEL_RELAY_SUBNET=TUNNEL_SUBNET, QUORVEL_RELAY_DNS=RELAY_TUNNEL_ADDR))
        first = backend.stdout.readline()
        if not first.startswith("PORT "):
            say("the backend stand-in did not start (log: %s)" % backend_log.name)
            return 1
        # Whatever else it prints must not fill the pipe and stall it.
        threading.Thread(target=lambda: [backend_log.write(line) for line in backend.stdout], daemon=True).start()
        say("backend stand-in in relay mode on http://127.0.0.1:%d inside %s (log: %s)"
            % (BACKEND_PORT, client.name, backend_log.name))

        if opts.list_server and start_list_server(client, opts.state) is None:
            return 1
        if opts.update_site and start_update_site(client, opts.update_site, opts.state) is None:
            return 1

        if opts.info_file:
            with open(opts.info_file + ".tmp", "w") as f:
                json.dump({"client_ns": client.name, "relay_ns": relay_ns.name, "relay_interface": relay.name,
                           "relay_public_key": relay.public_key, "relay_tunnel_address": RELAY_TUNNEL_ADDR}, f)
            os.replace(opts.info_file + ".tmp", opts.info_file)

        pid_file = os.path.join(topo.temp_dir("window"), "pid")
        command, private_session = window_command(opts.exe, opts.args, pid_file)
        # The system bus is the host's: a tunnel's DNS servers handed to
        # systemd-resolved through it would land on a host link. Without it
        # the program keeps the tunnel and only skips its DNS servers.
        env = no_proxy_env(DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/quorvel-run-no-system-bus")
        if private_session:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # Its own session, so that a Ctrl-C reaches this script, which then
        # stops the window (SIGTERM) before removing the namespaces.
        window = client.spawn(command, stdout=None, stderr=None, env=env)
        status = wait_for_window(window, pid_file)
        if status is None:
            say("removing the namespaces")
            return 1
        say("the window closed (status %d); removing the namespaces" % status)
        return status


if __name__ == "__main__":
    sys.exit(main())
