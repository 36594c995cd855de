"""Relay mode of the backend stand-in: client configurations tied to a live
wireguard-go relay.

Selected with `server.py --provider relay`. For each generate-client-config
request it registers the client's public key as a peer of the relay (with
`wg set`, inside the relay's network namespace) and answers with that
relay's public key, endpoint, the address assigned to the client and the DNS
servers. The relay is described by environment variables:

    QUORVEL_RELAY_INTERFACE  the relay's WireGuard interface (required)
    QUORVEL_RELAY_ENDPOINT   "ip:port" clients send to (required)
    QUORVEL_RELAY_NETNS      the namespace the interface lives in (default: this one)
    QUORVEL_RELAY_SUBNET     tunnel addresses, relay first (default 10.99.0.0/24)
    QUORVEL_RELAY_DNS        DNS servers, comma-separated (default: the relay's address)

A client key seen before gets its earlier address again.
"""

import base64
import ipaddress
import os
import re
import subprocess
import threading

from config_provider import server_summary

_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$")


def _checked_name(value, what):
    if not value or not _NAME.match(value):
        raise ValueError("%s is not a plain name: %r" % (what, value))
    return value


def checked_public_key(text):
    """The key when it is the standard base64 form of 32 bytes; it is put on
    a command line, so nothing else may pass."""
    if not isinstance(text, str) or len(text) != 44:
        raise ValueError("client_public_key must be 32 bytes in base64")
    try:
        raw = base64.b64decode(text, validate=True)
    except ValueError:
        raise ValueError("client_public_key must be 32 bytes in base64")
    if len(raw) != 32 or base64.b64encode(raw).decode() != text:
        raise ValueError("client_public_key must be 32 bytes in base64")
    return text


class RelayConfigProvider:
    def __init__(self, environ=None, run=None):
        env = os.environ if environ is None else environ
        self.interface = _checked_name(env.get("QUORVEL_RELAY_INTERFACE", ""), "QUORVEL_RELAY_INTERFACE")
        self.netns = env.get("QUORVEL_RELAY_NETNS") or None
        if self.netns:
            _checked_name(self.netns, "QUORVEL_RELAY_NETNS")
        host, _, port = env.get("QUORVEL_RELAY_ENDPOINT", "").rpartition(":")
        self.endpoint = "%s:%d" % (ipaddress.IPv4Address(host), int(port))
        self.subnet = ipaddress.IPv4Network(env.get("QUORVEL_RELAY_SUBNET", "10.99.0.0/24"))
        hosts = self.subnet.hosts()
        self.relay_address = next(hosts)
        self._free = hosts
        dns = env.get("QUORVEL_RELAY_DNS") or str(self.relay_address)
        self.dns = [str(ipaddress.ip_address(d.strip())) for d in dns.split(",") if d.strip()]
        self._run = run or self._run_command
        self._lock = threading.Lock()
        self._assigned = {}
        self.public_key = self._wg(["show", self.interface, "public-key"]).strip()

    def _run_command(self, argv):
        result = subprocess.run(argv, capture_output=True, text=True, timeout=10)
        if result.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(argv), result.stderr.strip()))
        return result.stdout

    def _wg(self, args):
        prefix = ["ip", "netns", "exec", self.netns] if self.netns else []
        return self._run(prefix + ["wg"] + args)

    def client_config(self, *, request, session_id, user_id, entry, exit):
        client_key = checked_public_key(request.get("client_public_key"))
        with self._lock:
            address = self._assigned.get(client_key)
            if address is None:
                address = next(self._free, None)
                if address is None:
                    raise RuntimeError("no tunnel address left in %s" % self.subnet)
                self._assigned[client_key] = address
            self._wg(["set", self.interface, "peer", client_key, "allowed-ips", "%s/32" % address])
        reply = {
            "session_id": session_id,
            "assigned_ip": str(address),
            "wireguard_config": {
                "interface": {"address": "%s/32" % address, "dns": ", ".join(self.dns)},
                "peer": {"public_key": self.public_key, "endpoint": self.endpoint, "allowed_ips": "0.0.0.0/0"},
            },
            "entry_server": server_summary(entry),
            "exit_server": server_summary(exit or entry),
            "relay_path": [r["id"] for r in (entry, exit) if r],
        }
        if "bonding_mode" in request:
            reply["bonding_session_token"] = "bond-" + session_id
            reply["bonding_port"] = 51830
        return reply
