"""Where the stand-in's client configurations come from.

The server asks its provider for the body of a generate-client-config reply.
The default provider answers with a fixed configuration for the seeded relay
(no real WireGuard peer behind it). Another provider can be selected on the
command line (see PROVIDERS in server.py) to tie the reply to a live relay.

A provider is any object with

    client_config(*, request: dict, session_id: str, user_id: str,
                  entry: dict | None, exit: dict | None) -> dict

where `request` is the decoded request body and `entry`/`exit` are the
relay_servers rows the request named (or the first seeded one).
"""

# A fixed X25519 public key for the seeded relay (base64 of 32 bytes).
SEEDED_RELAY_PUBLIC_KEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="


def server_summary(row):
    if not row:
        return None
    return {
        "id": row["id"],
        "hostname": row["hostname"],
        "city": row["city"],
        "region": row["region"],
        "country_code": row["country_code"],
    }


class DefaultConfigProvider:
    """Answers every request with the seeded relay's configuration."""

    def client_config(self, *, request, session_id, user_id, entry, exit):
        server = exit or entry
        endpoint = "%s:%d" % (server["public_ip"], server["wireguard_port"]) if server else "192.0.2.10:51820"
        reply = {
            "session_id": session_id,
            "assigned_ip": "10.66.0.2",
            "wireguard_config": {
                "interface": {"address": "10.66.0.2/32", "dns": "10.66.0.1"},
                "peer": {
                    "public_key": SEEDED_RELAY_PUBLIC_KEY,
                    "endpoint": endpoint,
                    "allowed_ips": "0.0.0.0/0",
                },
            },
            "entry_server": server_summary(entry),
            "exit_server": server_summary(exit or entry),
            "relay_path": [r["id"] for r in (entry, exit) if r],
        }
        if "bonding_mode" in request:
            reply["bonding_session_token"] = "bond-" + session_id
            reply["bonding_port"] = 51830
        return reply
