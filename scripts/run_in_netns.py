#!/usr/bin/env python3
"""Runs the program's window inside a private network namespace, with a
wireguard-go relay in a second one, so that Connect makes a real tunnel
without touching the host's own routes, DNS or firewall.

    client  ------------------  relay (wireguard-go, 10.99.0.1)
  192.0.2.2   default route    192.0.2.1, UDP 51820

The client namespace holds the window and the backend stand-in in relay mode
on its own loopback at the address a development build talks to
(127.0.0.1:54321), which registers each client key on the relay. The window
reaches the X server and the session bus through their path sockets (the
file system is shared); without a display, or with a session bus that is
only an abstract socket (those belong to the host's network namespace), a
private Xvfb server and session bus are started inside the namespace.
Everything made here is removed when the window closes, on Ctrl-C and on
SIGTERM.

    run_in_netns.py --exe build/default/src/app/quorvel_client --state <dir> [--info-file F] [-- args...]

Started by scripts/run (needs root); --info-file gets the namespace and
relay names as JSON once everything is up, for checks from outside.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import threading

TOP = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from wireguard_relay import WireGuardRelay  # noqa: E402

CLIENT_ADDR, RELAY_ADDR = "192.0.2.2", "192.0.2.1"
RELAY_PORT = 51820
TUNNEL_SUBNET, RELAY_TUNNEL_ADDR = "10.99.0.0/24", "10.99.0.1"
BACKEND_PORT = 54321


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


def window_command(exe, args):
    if not reachable_display():
        if os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
            say("the display is not reachable from a namespace (only X through /tmp/.X11-unix is); using Xvfb")
        else:
            say("no display; starting the window on Xvfb")
        return ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp",
                "dbus-run-session", "--", exe, *args], True
    if not reachable_session_bus():
        # The tray icon and the single-instance hand-over live on the session bus.
        return ["dbus-run-session", "--", exe, *args], True
    return [exe, *args], False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--state", required=True, help="folder for the stand-in's database and logs")
    parser.add_argument("--info-file")
    parser.add_argument("args", nargs="*")
    opts = parser.parse_args()

    reason = netns.unavailable_reason(["wireguard-go", "wg", "xvfb-run", "dbus-run-session"])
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

        if opts.info_file:
            with open(opts.info_file + ".tmp", "w") as f:
                json.dump({"client_ns": client.name, "relay_ns": relay_ns.name, "relay_interface": relay.name,
                           "relay_public_key": relay.public_key, "relay_tunnel_address": RELAY_TUNNEL_ADDR}, f)
            os.replace(opts.info_file + ".tmp", opts.info_file)

        command, private_session = window_command(opts.exe, opts.args)
        # The system bus is the host's: a tunnel's DNS servers handed to
        # systemd-resolved through it would land on a host link. Without it
        # the program keeps the tunnel and only skips its DNS servers.
        env = no_proxy_env(DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/quorvel-run-no-system-bus")
        if private_session:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        # Its own session, so that a Ctrl-C reaches this script, which then
        # stops the window (SIGTERM) before removing the namespaces.
        window = client.spawn(command, stdout=None, stderr=None, env=env)
        status = window.wait()
        say("the window closed (status %d); removing the namespaces" % status)
        return status


if __name__ == "__main__":
    sys.exit(main())
