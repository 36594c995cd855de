#!/usr/bin/env python3
"""A local stand-in for the hosted backend (a Supabase project), for tests and
development runs. Python 3 standard library only.

It serves the endpoints the client uses:
  POST /auth/v1/signup
  POST /auth/v1/token?grant_type=password | refresh_token | pkce
  GET  /auth/v1/user
  GET  /auth/v1/authorize?provider=..&redirect_to=..&code_challenge=..&code_challenge_method=s256
       (redirects at once to redirect_to?code=...)
  GET/PATCH /rest/v1/relay_servers, /rest/v1/user_sessions
       (select=, col=eq.v, col=in.(a,b), order=c1,c2[.desc])
  POST /functions/v1/generate-client-config
and a test-control interface that needs no key, only the header
"X-Quorvel-Test-Control: 1" (a web page cannot send a custom header to
another origin without a preflight, which this server never grants, so a
page open while the stand-in runs cannot rewrite its database):
  GET    /__test/log        every request seen so far (method, path, headers, body)
  DELETE /__test/log        forget them
  POST   /__test/fail       {"route": "POST /auth/v1/token",
                             "mode": "status"|"bad_body"|"stall"|"reset"|"redirect"|"short_body",
                             "status": 500, "body": "", "seconds": 30, "location": "...", "times": 1}
  DELETE /__test/fail       clear all injected failures
  POST   /__test/sql        {"sql": "...", "params": [...]}: run a statement, returns the rows
  POST   /__test/server-key {"public_key": "<base64>"}: client configurations hand out this relay key
                            in place of the provider's (a relay that will never answer the client)
  DELETE /__test/server-key the provider's key again

Usage: server.py [--port N] [--db FILE] [--anon-key KEY] [--tls-cert F --tls-key F] [--provider NAME]
                 [--log-file F] [--confirm-email]
It prints "PORT <n>" on its first output line once it listens (port 0 picks a free one).
"""

import argparse
import base64
import hashlib
import importlib
import json
import os
import secrets
import socket
import sqlite3
import ssl
import struct
import sys
import threading

TEST_CONTROL_HEADER = "X-Quorvel-Test-Control"
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, quote, unquote, urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

DEV_ANON_KEY = (
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJpc3MiOiJxdW9ydmVsLWxvY2FsIiwicmVmIjoibG9jYWxkZXYiLCJyb2xlIjoiYW5vbiIsImlhdCI6MTc2NTAwMDAwMCwiZXhwIjoyMDgwMDAwMDAwfQ."
    "rn8W0aSO5j-pPaXpxEmkb0X9950SqGZKPelRoEN98yI"
)

# name -> "module:Class"; a provider answers generate-client-config.
PROVIDERS = {
    "default": "config_provider:DefaultConfigProvider",
    # a live wireguard-go relay described by QUORVEL_RELAY_* (see relay_provider.py)
    "relay": "relay_provider:RelayConfigProvider",
}

RELAY_COLUMNS = [
    "id", "hostname", "region", "city", "country_code", "public_ip", "wireguard_port", "quic_port",
    "current_clients", "max_clients", "status", "latitude", "longitude",
]
SESSION_COLUMNS = [
    "id", "user_id", "status", "client_public_key", "entry_server_id", "exit_server_id", "bonding_mode",
    "created_at", "last_handshake", "disconnected_at",
]
TABLES = {"relay_servers": RELAY_COLUMNS, "user_sessions": SESSION_COLUMNS}

SEED_RELAYS = [
    ("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", "fra-1.relay.test", "Europe", "Frankfurt", "DE", "192.0.2.10",
     51820, 443, 12, 250, "online", 50.11, 8.68),
    ("0b9a5e0c-3f1d-4c2a-9e7b-1d2c3b4a5f60", "ams-1.relay.test", "Europe", "Amsterdam", "NL", "192.0.2.11",
     51820, 443, 40, 250, "degraded", 52.37, 4.90),
    ("9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a", "nyc-1.relay.test", "North America", "New York", "US", "198.51.100.20",
     51820, 443, 3, 500, "online", 40.71, -74.01),
    ("1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d", "sgp-1.relay.test", "Asia", "Singapore", "SG", "203.0.113.30",
     51820, 443, 0, 100, "offline", 1.35, 103.82),
]


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hash_password(password, salt):
    return hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 10000).hex()


class Store:
    """Users, tokens, OAuth codes and the two tables, in SQLite."""

    def __init__(self, path):
        self.lock = threading.RLock()
        self.db = sqlite3.connect(path, check_same_thread=False)
        self.db.row_factory = sqlite3.Row
        with self.lock:
            c = self.db
            c.executescript(
                """
                CREATE TABLE IF NOT EXISTS users (id TEXT PRIMARY KEY, email TEXT UNIQUE, salt BLOB, pw TEXT);
                CREATE TABLE IF NOT EXISTS tokens (token TEXT PRIMARY KEY, kind TEXT, user_id TEXT, revoked INTEGER DEFAULT 0);
                CREATE TABLE IF NOT EXISTS codes (code TEXT PRIMARY KEY, user_id TEXT, challenge TEXT, used INTEGER DEFAULT 0);
                CREATE TABLE IF NOT EXISTS relay_servers (id TEXT PRIMARY KEY, hostname TEXT, region TEXT, city TEXT,
                  country_code TEXT, public_ip TEXT, wireguard_port INTEGER, quic_port INTEGER, current_clients INTEGER,
                  max_clients INTEGER, status TEXT, latitude REAL, longitude REAL);
                CREATE TABLE IF NOT EXISTS user_sessions (id TEXT PRIMARY KEY, user_id TEXT, status TEXT,
                  client_public_key TEXT, entry_server_id TEXT, exit_server_id TEXT, bonding_mode TEXT,
                  created_at TEXT, last_handshake TEXT, disconnected_at TEXT);
                """
            )
            if c.execute("SELECT COUNT(*) FROM relay_servers").fetchone()[0] == 0:
                c.executemany("INSERT INTO relay_servers VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", SEED_RELAYS)
            c.commit()

    def execute(self, sql, params=()):
        with self.lock:
            cur = self.db.execute(sql, params)
            rows = [dict(r) for r in cur.fetchall()] if cur.description else []
            self.db.commit()
            return rows, cur.rowcount

    def issue_tokens(self, user_id):
        access, refresh = "at-" + secrets.token_urlsafe(24), "rt-" + secrets.token_urlsafe(24)
        self.execute("INSERT INTO tokens (token, kind, user_id) VALUES (?, 'access', ?)", (access, user_id))
        self.execute("INSERT INTO tokens (token, kind, user_id) VALUES (?, 'refresh', ?)", (refresh, user_id))
        return access, refresh

    def user_for(self, token, kind):
        rows, _ = self.execute(
            "SELECT users.* FROM tokens JOIN users ON users.id = tokens.user_id "
            "WHERE token = ? AND kind = ? AND revoked = 0", (token, kind))
        return rows[0] if rows else None


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []

    def add(self, rule):
        with self.lock:
            self.rules.append(dict(rule))

    def clear(self):
        with self.lock:
            self.rules = []

    def take(self, method, path, full_path):
        with self.lock:
            for rule in self.rules:
                r_method, _, r_path = rule.get("route", "").partition(" ")
                if r_method != method or r_path not in (path, full_path):
                    continue
                times = rule.get("times", 1)
                if times == 0:
                    continue
                if times > 0:
                    rule["times"] = times - 1
                return rule
        return None


def user_json(row):
    return {"id": row["id"], "aud": "authenticated", "role": "authenticated", "email": row["email"],
            "app_metadata": {"provider": "email"}, "user_metadata": {}, "created_at": "2026-01-01T00:00:00Z"}


def session_json(store, row):
    access, refresh = store.issue_tokens(row["id"])
    return {"access_token": access, "token_type": "bearer", "expires_in": 3600,
            "expires_at": int(time.time()) + 3600, "refresh_token": refresh, "user": user_json(row)}


def parse_filters(query_pairs, columns):
    """PostgREST-style filters: returns (select, where_sql, params, order_sql) or raises ValueError."""
    select, order, where, params = list(columns), "", [], []
    for key, value in query_pairs:
        if key == "select":
            select = value.split(",")
            for c in select:
                if c not in columns:
                    raise ValueError("column %s does not exist" % c)
        elif key == "order":
            parts = []
            for item in value.split(","):
                col, _, direction = item.partition(".")
                if col not in columns or direction not in ("", "asc", "desc"):
                    raise ValueError("bad order %s" % item)
                parts.append("%s %s" % (col, direction.upper() or "ASC"))
            order = " ORDER BY " + ", ".join(parts)
        elif key in columns:
            op, _, operand = value.partition(".")
            if op == "eq":
                where.append("%s = ?" % key)
                params.append(operand)
            elif op == "in" and operand.startswith("(") and operand.endswith(")"):
                items = [i for i in operand[1:-1].split(",")]
                where.append("%s IN (%s)" % (key, ",".join("?" * len(items))))
                params.extend(items)
            else:
                raise ValueError("unsupported filter %s=%s" % (key, value))
        else:
            raise ValueError("unknown parameter %s" % key)
    where_sql = (" WHERE " + " AND ".join(where)) if where else ""
    return select, where_sql, params, order


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quorvel-stand-in/1"

    def log_message(self, fmt, *args):  # quiet; the request log is the record
        pass

    # ---- plumbing -------------------------------------------------------
    def reply(self, status, body=None, headers=None, raw=None):
        data = raw if raw is not None else (b"" if body is None else json.dumps(body).encode())
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if raw is None and body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def error(self, status, message, code=None):
        body = {"code": status, "msg": message}
        if code:
            body["error_code"] = code
        self.reply(status, body)

    def header(self, name):
        return self.headers.get(name)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        split = urlsplit(self.path)
        path, full_path = split.path, self.path
        body = self.read_body()
        cfg = self.server.cfg
        if path.startswith("/__test/"):
            if self.headers.get(TEST_CONTROL_HEADER) != "1":
                return self.error(403, "test control needs the " + TEST_CONTROL_HEADER + " header")
            return self.test_control(path, body)
        entry = {"method": self.command, "path": full_path, "client_port": self.client_address[1],
                 "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace")}
        with cfg.log_lock:
            cfg.log.append(entry)
            if cfg.log_file:
                with open(cfg.log_file, "a") as f:
                    f.write(json.dumps(entry) + "\n")
        fault = cfg.faults.take(self.command, path, full_path)
        if fault and self.inject(fault):
            return
        self.query = parse_qsl(split.query, keep_blank_values=True)
        self.body_bytes = body
        try:
            self.route(path)
        except BrokenPipeError:
            pass

    def inject(self, fault):
        mode = fault.get("mode", "status")
        if mode == "status":
            self.reply(fault.get("status", 500), raw=fault.get("body", "").encode())
        elif mode == "bad_body":
            self.reply(fault.get("status", 200), raw=fault.get("body", "{not json").encode(),
                       headers={"Content-Type": "application/json"})
        elif mode == "stall":
            time.sleep(fault.get("seconds", 30))
            self.close_connection = True
        elif mode == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
        elif mode == "redirect":
            self.reply(fault.get("status", 307), raw=b"", headers={"Location": fault["location"]})
        elif mode == "short_body":
            # Announces 100 bytes more than it sends; with "seconds" it waits
            # that long before closing (a body that stalls).
            data = fault.get("body", "0123456789").encode()
            self.send_response(fault.get("status", 200))
            if "location" in fault:
                self.send_header("Location", fault["location"])
            self.send_header("Content-Length", str(len(data) + 100))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            time.sleep(fault.get("seconds", 0))
            self.close_connection = True
        else:
            return False
        return True

    do_GET = do_POST = do_PATCH = do_PUT = do_DELETE = do_HEAD = handle_any

    def test_control(self, path, body):
        cfg = self.server.cfg
        if path == "/__test/log":
            with cfg.log_lock:
                if self.command == "DELETE":
                    cfg.log.clear()
                    return self.reply(204)
                return self.reply(200, list(cfg.log))
        if path == "/__test/fail":
            if self.command == "DELETE":
                cfg.faults.clear()
                return self.reply(204)
            cfg.faults.add(json.loads(body or b"{}"))
            return self.reply(204)
        if path == "/__test/server-key":
            cfg.server_key = None if self.command == "DELETE" else json.loads(body or b"{}")["public_key"]
            return self.reply(204)
        if path == "/__test/sql":
            req = json.loads(body or b"{}")
            rows, count = cfg.store.execute(req["sql"], req.get("params", []))
            return self.reply(200, {"rows": rows, "rowcount": count})
        return self.error(404, "no such test route")

    # ---- checks ---------------------------------------------------------
    def check_apikey(self):
        if self.header("apikey") != self.server.cfg.anon_key:
            self.reply(401, {"message": "Invalid API key", "hint": "Double check your Supabase `anon` key."})
            return False
        return True

    def bearer_user(self):
        auth = self.header("Authorization") or ""
        if not auth.startswith("Bearer "):
            self.reply(401, {"code": 401, "msg": "missing authorization", "error_code": "no_authorization"})
            return None
        user = self.server.cfg.store.user_for(auth[len("Bearer "):], "access")
        if not user:
            self.reply(401, {"code": 401, "msg": "invalid JWT: token is expired", "error_code": "bad_jwt"})
            return None
        return user

    def json_body(self):
        if self.header("Content-Type") != "application/json":
            self.error(415, "Content-Type must be application/json")
            return None
        try:
            value = json.loads(self.body_bytes or b"")
        except ValueError:
            self.error(400, "Could not parse request body as JSON", "bad_json")
            return None
        if not isinstance(value, dict):
            self.error(400, "Request body must be a JSON object", "bad_json")
            return None
        return value

    # ---- routes ---------------------------------------------------------
    def route(self, path):
        if path == "/auth/v1/authorize" and self.command == "GET":
            return self.authorize()
        if not self.check_apikey():
            return
        if path == "/auth/v1/signup" and self.command == "POST":
            return self.signup()
        if path == "/auth/v1/token" and self.command == "POST":
            return self.token()
        if path == "/auth/v1/user" and self.command == "GET":
            user = self.bearer_user()
            return user and self.reply(200, user_json(user))
        if path.startswith("/rest/v1/"):
            return self.rest(path[len("/rest/v1/"):])
        if path == "/functions/v1/generate-client-config" and self.command == "POST":
            return self.client_config()
        return self.error(404, "not found")

    def signup(self):
        body = self.json_body()
        if body is None:
            return
        email, password = body.get("email"), body.get("password")
        if not isinstance(email, str) or "@" not in email or not isinstance(password, str) or len(password) < 6:
            return self.error(422, "Signup requires a valid email and a password of at least 6 characters",
                              "validation_failed")
        store = self.server.cfg.store
        salt = os.urandom(16)
        try:
            uid = str(uuid.uuid4())
            store.execute("INSERT INTO users VALUES (?,?,?,?)", (uid, email.lower(), salt, hash_password(password, salt)))
        except sqlite3.IntegrityError:
            return self.error(422, "User already registered", "user_already_exists")
        rows, _ = store.execute("SELECT * FROM users WHERE id = ?", (uid,))
        if self.server.cfg.confirm_email:
            return self.reply(200, user_json(rows[0]))
        return self.reply(200, session_json(store, rows[0]))

    def token(self):
        grant = dict(self.query).get("grant_type")
        body = self.json_body()
        if body is None:
            return
        store = self.server.cfg.store
        if grant == "password":
            rows, _ = store.execute("SELECT * FROM users WHERE email = ?", (str(body.get("email", "")).lower(),))
            if not rows or hash_password(str(body.get("password", "")), rows[0]["salt"]) != rows[0]["pw"]:
                return self.reply(400, {"error": "invalid_grant", "error_description": "Invalid login credentials"})
            return self.reply(200, session_json(store, rows[0]))
        if grant == "refresh_token":
            token = str(body.get("refresh_token", ""))
            user = store.user_for(token, "refresh")
            if not user:
                return self.reply(400, {"error": "invalid_grant",
                                        "error_description": "Invalid Refresh Token: Refresh Token Not Found"})
            store.execute("UPDATE tokens SET revoked = 1 WHERE token = ?", (token,))
            return self.reply(200, session_json(store, user))
        if grant == "pkce":
            if body.get("grant_type") not in (None, "pkce"):
                return self.error(400, "grant_type mismatch", "validation_failed")
            code, verifier = str(body.get("auth_code", "")), str(body.get("code_verifier", ""))
            rows, _ = store.execute("SELECT * FROM codes WHERE code = ? AND used = 0", (code,))
            if not rows:
                return self.error(404, "invalid flow state, no valid flow state found", "flow_state_not_found")
            if b64url(hashlib.sha256(verifier.encode()).digest()) != rows[0]["challenge"]:
                return self.error(400, "code challenge does not match previously saved code verifier",
                                  "bad_code_verifier")
            store.execute("UPDATE codes SET used = 1 WHERE code = ?", (code,))
            users, _ = store.execute("SELECT * FROM users WHERE id = ?", (rows[0]["user_id"],))
            return self.reply(200, session_json(store, users[0]))
        return self.error(400, "unsupported_grant_type", "unsupported_grant_type")

    def authorize(self):
        q = dict(self.query)
        provider, redirect, challenge = q.get("provider"), q.get("redirect_to"), q.get("code_challenge")
        if provider not in ("google", "apple") or not redirect or not challenge or \
                q.get("code_challenge_method", "").lower() != "s256":
            return self.error(400, "Unsupported provider or missing PKCE parameters", "validation_failed")
        store = self.server.cfg.store
        email = "%s-user@example.test" % provider
        rows, _ = store.execute("SELECT * FROM users WHERE email = ?", (email,))
        if not rows:
            salt = os.urandom(16)
            store.execute("INSERT INTO users VALUES (?,?,?,?)",
                          (str(uuid.uuid4()), email, salt, hash_password(secrets.token_hex(16), salt)))
            rows, _ = store.execute("SELECT * FROM users WHERE email = ?", (email,))
        code = str(uuid.uuid4())
        store.execute("INSERT INTO codes (code, user_id, challenge) VALUES (?,?,?)", (code, rows[0]["id"], challenge))
        sep = "&" if "?" in redirect else "?"
        self.reply(302, raw=b"", headers={"Location": redirect + sep + "code=" + quote(code)})

    def rest(self, table):
        columns = TABLES.get(table)
        if columns is None:
            return self.error(404, "relation does not exist")
        user = self.bearer_user()
        if not user:
            return
        store = self.server.cfg.store
        pairs = self.query
        try:
            select, where, params, order = parse_filters(pairs, columns)
        except ValueError as e:
            return self.reply(400, {"code": "PGRST100", "message": str(e)})
        if table == "user_sessions":  # a user sees only their own sessions
            where = (where + " AND " if where else " WHERE ") + "user_id = ?"
            params = params + [user["id"]]
        if self.command == "GET":
            rows, _ = store.execute("SELECT %s FROM %s%s%s" % (",".join(select), table, where, order), params)
            return self.reply(200, rows)
        if self.command == "PATCH" and table == "user_sessions":
            body = self.json_body()
            if body is None:
                return
            if not body or any(k not in columns or k in ("id", "user_id") for k in body):
                return self.reply(400, {"code": "PGRST204", "message": "unknown or read-only column"})
            sets = ", ".join("%s = ?" % k for k in body)
            _, count = store.execute("UPDATE %s SET %s%s" % (table, sets, where), list(body.values()) + params)
            if "return=minimal" in (self.header("Prefer") or ""):
                return self.reply(204)
            rows, _ = store.execute("SELECT * FROM %s%s" % (table, where), params)
            return self.reply(200, rows)
        return self.error(405, "method not allowed")

    def client_config(self):
        user = self.bearer_user()
        if not user:
            return
        body = self.json_body()
        if body is None:
            return
        if not isinstance(body.get("client_public_key"), str) or not body["client_public_key"]:
            return self.error(400, "client_public_key is required", "validation_failed")
        store = self.server.cfg.store

        def relay(key):
            if key not in body:
                return None
            rows, _ = store.execute("SELECT * FROM relay_servers WHERE id = ?", (str(body[key]),))
            return rows[0] if rows else False

        entry, exit_ = relay("entry_server_id"), relay("exit_server_id")
        if entry is False or exit_ is False:
            return self.error(404, "relay server not found", "not_found")
        if entry is None and exit_ is None:
            rows, _ = store.execute("SELECT * FROM relay_servers WHERE status = 'online' ORDER BY region, city")
            entry = rows[0] if rows else None
        session_id = str(uuid.uuid4())
        store.execute(
            "INSERT INTO user_sessions (id, user_id, status, client_public_key, entry_server_id, exit_server_id, "
            "bonding_mode, created_at) VALUES (?,?,?,?,?,?,?,?)",
            (session_id, user["id"], "active", body["client_public_key"], entry and entry["id"],
             exit_ and exit_["id"], body.get("bonding_mode"), time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())))
        try:
            reply = self.server.cfg.provider.client_config(
                request=body, session_id=session_id, user_id=user["id"], entry=entry, exit=exit_)
        except Exception as e:  # the provider's failure is the function's 500
            return self.error(500, "config provider failed: %s" % e)
        if self.server.cfg.server_key:
            reply["wireguard_config"]["peer"]["public_key"] = self.server.cfg.server_key
        self.reply(200, reply)


class Config:
    pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Resets and stalls are injected on purpose; a client that went away
        # is not worth a traceback.
        if isinstance(sys.exc_info()[1], (OSError, ValueError)):
            return
        super().handle_error(request, client_address)


def load_provider(name):
    module_name, _, class_name = PROVIDERS[name].partition(":")
    return getattr(importlib.import_module(module_name), class_name)()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--db", default=":memory:")
    ap.add_argument("--anon-key", default=DEV_ANON_KEY)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--provider", default="default", choices=sorted(PROVIDERS))
    ap.add_argument("--log-file", help="also append each logged request to this file, one JSON object a line")
    ap.add_argument("--confirm-email", action="store_true",
                    help="sign-up answers with the bare user (no session), as with e-mail confirmation on")
    args = ap.parse_args(argv)

    cfg = Config()
    cfg.anon_key = args.anon_key
    cfg.store = Store(args.db)
    cfg.faults = Faults()
    cfg.server_key = None
    cfg.log, cfg.log_lock = [], threading.Lock()
    cfg.provider = load_provider(args.provider)
    cfg.confirm_email = args.confirm_email
    cfg.log_file = args.log_file

    server = Server((args.host, args.port), Handler)
    server.cfg = cfg
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
