"""The page's side of connect_driver, and the backend stand-in beside it,
both inside a test namespace (shared by the connect end-to-end tests, through
connect_setup, and the connect benchmark).

    backend = Backend(topo, client_ns, relay_ns, relay, top, endpoint)   # relay mode, on the namespace's loopback
    driver = Driver(topo, client_ns, driver_path, backend)
    ok, value = driver.call("connect", {})                      # (False, "<error text>") on failure
    driver.states_since(mark)                                   # ["connecting", "connected"]
    backend.fail_next("POST /functions/v1/generate-client-config", status=401, mode="status")
    routes(client_ns), adapter_present(client_ns)               # what a connect changes in the namespace

Failures raise DriverError with the driver's last log lines.
"""

import collections
import json
import os
import queue
import subprocess
import sys
import threading
import time

import netns

# The program's tunnel adapter.
ADAPTER = "Quorvel"


def routes(ns):
    """Every route of the namespace, IPv4 and IPv6, all tables."""
    return ns.output(["ip", "-4", "route", "show", "table", "all"]) + ns.output(
        ["ip", "-6", "route", "show", "table", "all"])


def adapter_present(ns):
    return ns.run(["ip", "link", "show", ADAPTER], check=False).returncode == 0


# Sends one test-control request to the stand-in from inside its namespace.
CONTROL = r"""
import json, sys, urllib.request
base, method, path, body = sys.argv[1:5]
request = urllib.request.Request(base + path, data=body.encode() if body else None, method=method)
request.add_header("X-Quorvel-Test-Control", "1")
request.add_header("Content-Type", "application/json")
with urllib.request.urlopen(request, timeout=10) as reply:
    sys.stdout.write(reply.read().decode())
"""


class DriverError(RuntimeError):
    pass


def no_proxy_env(**extra):
    """This environment without proxy settings: every request goes to the
    stand-in on loopback."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(extra)
    return env


class Backend:
    """The stand-in on the client namespace's loopback. In relay mode it
    registers each client key on `relay` (a WireGuardRelay in `relay_ns`);
    with `relay` None it is the plain stand-in (sign-in and the rest, no
    tunnel to hand out)."""

    def __init__(self, topo, client, relay_ns, relay, top, endpoint=None, subnet="10.99.0.0/24", dns="10.99.0.1"):
        self.client = client
        command = [sys.executable, os.path.join(top, "tools", "backend", "server.py")]
        if relay is None:
            env = no_proxy_env()
        else:
            env = no_proxy_env(QUORVEL_RELAY_NETNS=relay_ns.name, QUORVEL_RELAY_INTERFACE=relay.name,
                               QUORVEL_RELAY_ENDPOINT=endpoint, QUORVEL_RELAY_SUBNET=subnet, QUORVEL_RELAY_DNS=dns)
            command += ["--provider", "relay"]
        self.process = client.spawn(command, stdout=subprocess.PIPE, text=True, env=env)
        first = self.process.stdout.readline()
        if not first.startswith("PORT "):
            raise DriverError("backend stand-in did not start: %r" % first)
        self.base = "http://127.0.0.1:%d" % int(first.split()[1])
        sys.path.insert(0, os.path.join(top, "tools", "backend"))
        import server  # noqa: E402  (only for its development key)
        self.anon_key = server.DEV_ANON_KEY

    def control(self, method, path, body=None):
        out = self.client.output([sys.executable, "-c", CONTROL, self.base, method, path,
                                  json.dumps(body) if body is not None else ""], env=no_proxy_env())
        return json.loads(out) if out.strip() else None

    def fail_next(self, route, times=1, **rule):
        self.control("POST", "/__test/fail", dict(rule, route=route, times=times))

    def clear_failures(self):
        self.control("DELETE", "/__test/fail")

    def requests(self):
        """ "METHOD path" of every request so far (the query left off)."""
        return ["%s %s" % (e["method"], e["path"].split("?")[0]) for e in self.control("GET", "/__test/log")]

    def clear_log(self):
        self.control("DELETE", "/__test/log")

    def hand_out_server_key(self, public_key):
        """Configurations from now on name `public_key` as the relay's (a
        wrong one makes a relay that never answers the first handshake)."""
        self.control("POST", "/__test/server-key", {"public_key": public_key})

    def hand_out_relay_key(self):
        """Configurations name the relay's own key again."""
        self.control("DELETE", "/__test/server-key")

    def session_states(self):
        rows = self.control("POST", "/__test/sql", {"sql": "SELECT status FROM user_sessions ORDER BY created_at"})
        return [r["status"] for r in rows["rows"]]


class Driver:
    """connect_driver in the client namespace: page commands in, answers and
    events out. `events` holds (name, payload, monotonic seconds)."""

    def __init__(self, topo, client, path, backend, heartbeat_ms=500, extra_args=(), profile=None):
        self.log_path = os.path.join(topo.temp_dir("driver"), "driver.log")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(
            client.command([path, "--backend", backend.base, "--anon-key", backend.anon_key, "--heartbeat-ms",
                            str(heartbeat_ms), *extra_args]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log, text=True, start_new_session=True,
            env=self._env(topo, profile))
        topo.processes.append(self.process)
        self.lines = queue.Queue()
        # The program logs to its standard output, between the answers and
        # events: its newest lines, for a failure to show (less the status
        # reads the tests poll with, which would crowd out the rest).
        self.program_log = collections.deque(maxlen=40)
        self._log_lock = threading.Lock()
        self.events = []
        self.next_id = 1
        threading.Thread(target=self._pump, daemon=True).start()

    @staticmethod
    def _env(topo, profile):
        """The run's own folders (the topology's, unless the test gives its
        `profile`), without proxy settings."""
        if profile is None:
            return topo.env_with_private_home(no_proxy_env(), QUORVEL_LOG="info", NO_COLOR="1")
        return dict(no_proxy_env(), QUORVEL_LOG="info", NO_COLOR="1", **profile)

    def _pump(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line.startswith("EVENT "):
                _, stamp, name, payload = line.split(" ", 3)
                self.events.append((name, json.loads(payload), int(stamp) / 1e9))
            elif not line.startswith(("ANSWER ", "POLLED ")) and "command=get_connection_status" not in line:
                with self._log_lock:
                    self.program_log.append(line)
            self.lines.put(line)
        self.lines.put(None)

    def log_tail(self):
        """The newest lines of the program's log (its standard output less
        the answers and events) and of its standard error."""
        self.log.flush()
        with open(self.log_path) as f:
            errors = f.readlines()[-40:]
        with self._log_lock:
            logged = list(self.program_log)
        return "".join(line + "\n" for line in logged) + "".join(errors)

    def send(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def next_line(self, prefixes, timeout=30):
        """The next output line starting with one of `prefixes`; others are
        skipped. `timeout` is multiplied by the run's time scale."""
        timeout = netns.scaled(timeout)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise DriverError("no line starting with %s within %ss; log:\n%s" % (prefixes, timeout,
                                                                                    self.log_tail()))
            try:
                line = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise DriverError("driver ended; log:\n" + self.log_tail())
            if line.startswith(prefixes):
                return line

    def call(self, name, args=None, timeout=30):
        """(True, value) or (False, error text)."""
        call_id = str(self.next_id)
        self.next_id += 1
        self.send("%s %s %s" % (call_id, name, json.dumps(args or {})))
        prefix = "ANSWER %s " % call_id
        line = self.next_line((prefix,), timeout)
        if line.startswith(prefix + "OK "):
            return True, json.loads(line[len(prefix) + 3:])
        return False, line[len(prefix) + 6:]

    def ok(self, name, args=None):
        done, value = self.call(name, args)
        if not done:
            raise DriverError("%s failed: %s; log:\n%s" % (name, value, self.log_tail()))
        return value

    def answers(self, call_ids, since, timeout=30):
        """Waits for the answers of the calls `call_ids` sent earlier with
        `send`; {call id: (answer text, seconds from `since` until it came)},
        the text being "OK <json>" or "ERROR <message>"."""
        got = {}
        prefixes = tuple("ANSWER %s " % call_id for call_id in call_ids)
        for _ in call_ids:
            _, call_id, answer = self.next_line(prefixes, timeout).split(" ", 2)
            got[call_id] = (answer, time.monotonic() - since)
        return got

    def poll_status(self, hz, seconds):
        """Has the driver call get_connection_status `hz` times a second for
        `seconds`; returns (answers, error answers, slowest answer in ms)."""
        self.send("POLL %s %s" % (hz, seconds))
        _, answers, errors, slowest = self.next_line(("POLLED ",), seconds + 30).split()
        return int(answers), int(errors), float(slowest)

    def states_since(self, mark):
        return [payload for name, payload, _ in self.events[mark:] if name == "connection-state-changed"]

    def quit(self):
        self.send("quit")
        self.process.wait(timeout=netns.scaled(20))
