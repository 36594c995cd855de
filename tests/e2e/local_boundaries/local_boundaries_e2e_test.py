#!/usr/bin/env python3
"""What the machine shares, met by a second local account.

Two temporary accounts: the user ("user", who runs the program) and another
account of the same machine ("other"); each runs as itself (setpriv) inside
network namespaces of this run. The desktop settings live in a private
profile (temporary HOME, dconf, a session bus of the run's own).

    client namespace: the user's proxy on 127.0.0.1:9898, an origin on
    127.0.0.1:8080, a holder of tunnels on 127.0.0.1:8081
    client (198.51.100.2) --- peer (198.51.100.1, UDP listener on 443)

Checks (each runs, whatever the one before found; the counts are printed):
- the other account's request through the user's proxy never reaches the
  origin, while the user's own is served;
- the certificates the proxy gives the user for a host visited a second
  earlier and for one never seen carry the same validity start;
- the other account's ~4,000 held tunnels leave the user's requests served;
- the start-up clean-up, with the other account listening on the proxy's
  port, puts the user's settings back; the enable that follows says the
  port is in use by another program and leaves the settings as they were;
- the update folder made first by the other account (at the old fixed name
  and at the user's own name) leaves the user's download working; so does a
  runtime or cache folder named by the environment that is the other
  account's, or writable by others, and the download is not made in it;
- a bonding channel's socket, opened as the tunnel opens it: the other
  account cannot bind its address and port (with SO_REUSEADDR,
  SO_REUSEPORT or both, at its address or the wildcard one), and every
  reply of the aggregator reaches the user's channel, none the other
  account;
- with both accounts' QUIC blocks on, the other's quit leaves the user's in
  place (the user's UDP to 443 still dropped), and neither account's block
  drops the other's UDP to 443.

    local_boundaries_e2e_test.py --tool build/.../quorvel_local_boundaries_tool
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import desktop_profile  # noqa: E402
from desktop_profile import OUR_PROXY_VALUES, USER_PROXY_VALUES  # noqa: E402
import netns  # noqa: E402
from line_reader import LineReader  # noqa: E402
from temp_user import TempUser, copy_for_users  # noqa: E402

PEER = "198.51.100.1"
PORT_TEXT = "Port 9898 is in use by another program, so ad blocking cannot start"
# The origin: every request's path goes to a file, then a small answer; a
# GET of a file of its folder is served from it.
ORIGIN = r"""
import http.server, os, sys
log, folder = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
        path = os.path.join(folder, self.path.lstrip("/"))
        body = open(path, "rb").read() if os.path.isfile(path) else b"origin"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 8080), Handler)
print("UP", flush=True)
server.serve_forever()
"""

# Accepts and holds every connection (a server behind a tunnel); the count
# of those held goes to a file.
HOLDER = r"""
import resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 8081))
server.listen(8192)
print("UP", flush=True)
held = []
while True:
    conn, _ = server.accept()
    held.append(conn)
    with open(sys.argv[1], "w") as f:
        f.write(str(len(held)))
"""

# Tunnels through the proxy, held open: each a CONNECT to the holder, left
# silent (so the proxy takes its server for one that speaks first and
# relays it). Prints how many the proxy opened, then holds them until its
# standard input ends.
TUNNELS = r"""
import resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
count = int(sys.argv[1])
socks, established, refused = [], 0, 0
for i in range(count):
    s = socket.socket()
    s.settimeout(20)
    try:
        s.connect(("127.0.0.1", 9898))
        s.sendall(b"CONNECT 127.0.0.1:8081 HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n")
        socks.append(s)
    except OSError:
        refused += 1
        s.close()
kept = []
for s in socks:
    try:
        if s.recv(64).startswith(b"HTTP/1.1 200"):
            established += 1
            kept.append(s)
            continue
    except OSError:
        pass
    refused += 1
    s.close()
print(f"TUNNELS established={established} refused={refused}", flush=True)
sys.stdin.read()
"""

RECEIVER = r"""
import socket, sys
out = open(sys.argv[1], "a", buffering=1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 443))
print("LISTENING", flush=True)
while True:
    data, _ = s.recvfrom(2048)
    out.write(data.decode(errors="replace") + "\n")
"""

LISTENER = ("import socket,sys;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
            "s.bind(('127.0.0.1',9898));s.listen();print('UP',flush=True);sys.stdin.read()")


class Results:
    """Every check runs; the test fails at the end when any did not hold."""

    def __init__(self):
        self.passed, self.failed = 0, []

    def check(self, condition, message):
        if condition:
            self.passed += 1
            print("ok: " + message, flush=True)
        else:
            self.failed.append(message)
            print("FAILED: " + message, flush=True)
        return condition

    def finish(self):
        print(f"{self.passed} passed, {len(self.failed)} failed", flush=True)
        return 1 if self.failed else 0


def gsettings_get(schema, key):
    return subprocess.run(["gsettings", "get", schema, key], capture_output=True, text=True,
                          check=True).stdout.strip()


def settings_are(values):
    return all(gsettings_get(schema, key) == value for schema, key, value in values)


def set_values(values):
    for schema, key, value in values:
        subprocess.run(["gsettings", "set", schema, key, value], check=True)


def proxy_checks(r, topo, client, tool, user, other):
    work = topo.temp_dir("proxy")
    os.chmod(work, 0o755)
    data = os.path.join(work, "data")
    os.makedirs(data)
    os.chown(data, user.uid, user.gid)
    origin_log = os.path.join(work, "origin.log")
    open(origin_log, "w").close()
    held_file = os.path.join(work, "held")
    origin = client.spawn([sys.executable, "-c", ORIGIN, origin_log, work], stdout=subprocess.PIPE, text=True)
    holder = client.spawn([sys.executable, "-c", HOLDER, held_file], stdout=subprocess.PIPE, text=True)
    if not (LineReader(origin.stdout).next_matching(("UP",), 10) and LineReader(holder.stdout).next_matching(("UP",), 10)):
        r.check(False, "the origin and the tunnel holder listen")
        return
    cap = 4000
    proxy_log = os.path.join(work, "proxy.log")
    proxy = subprocess.Popen(client.command(user.as_user([tool, "proxy", "--data", data, "--max-connections", str(cap)])),
                             stdin=subprocess.PIPE, stdout=open(proxy_log, "w"), stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    topo.processes.append(proxy)
    ready = LineReader(proxy.stderr).next_matching(("READY", "ERROR"), 30) or ""
    if not r.check(ready.startswith("READY"), f"the user's proxy listens on 127.0.0.1:9898 ({ready})"):
        return

    def curl(account, path, *extra):
        out = client.run(account.as_user(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                          "-x", "http://127.0.0.1:9898", *extra, "http://127.0.0.1:8080" + path]),
                         check=False)
        return out.stdout.strip()

    def origin_saw(path):
        return path in open(origin_log).read().split("\n")

    # The other account's request, and the user's own.
    theirs = curl(other, "/from-the-other-account")
    mine = curl(user, "/from-the-user")
    r.check(not origin_saw("/from-the-other-account") and theirs in ("000", ""),
            f"the other account's request never reaches the origin (status {theirs!r})")
    r.check(mine == "200" and origin_saw("/from-the-user"), f"the user's own request is served (status {mine!r})")

    # Certificates: a host visited, a second later one never seen.
    def leaf_start(host):
        out = client.run(user.as_user(["openssl", "s_client", "-proxy", "127.0.0.1:9898", "-connect", f"{host}:443",
                                       "-servername", host, "-showcerts"]),
                         check=False, input="", timeout=30)
        pem = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", out.stdout, re.S)
        if not pem:
            return None
        dates = subprocess.run(["openssl", "x509", "-noout", "-startdate"], input=pem.group(0), capture_output=True,
                               text=True)
        return dates.stdout.strip()

    visited = leaf_start("visited.example")
    began = int(time.time())
    netns.wait_for(lambda: int(time.time()) > began, 5.0, interval=0.05)  # the clock's next second
    unvisited = leaf_start("never-seen.example")
    r.check(visited is not None and visited == unvisited,
            f"a visited and an unvisited host's certificates start alike ({visited} / {unvisited})")

    # The other account holds past the cap of tunnels; the user is served.
    tunnels = subprocess.Popen(client.command(other.as_user([sys.executable, "-c", TUNNELS, str(cap + 100)])),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, start_new_session=True)
    topo.processes.append(tunnels)
    line = LineReader(tunnels.stdout).next_matching(("TUNNELS",), 120) or ""
    print(f"figure: the other account's {cap + 100} tunnels: {line}", flush=True)
    established = int(re.search(r"established=(\d+)", line).group(1)) if line else 0

    def held():
        try:
            return int(open(held_file).read() or "0")
        except (OSError, ValueError):
            return 0

    # The tunnels the proxy opened are relayed once their quiet wait ends.
    netns.wait_for(lambda: held() >= established, 30.0, interval=0.1)
    served = sum(1 for i in range(20) if curl(user, f"/while-held-{i}") == "200")
    print(f"figure: {served} of 20 of the user's requests served beside them ({held()} relayed)", flush=True)
    r.check(served == 20, f"beside the other account's tunnels the user is served ({served} of 20)")
    tunnels.stdin.close()
    topo.stop(tunnels)
    proxy.stdin.close()
    try:
        proxy.wait(timeout=20)
    except subprocess.TimeoutExpired:
        topo.stop(proxy)
    log = open(proxy_log).read()
    refusals = log.count("Refused a connection from another account's program")
    print(f"figure: the proxy logged {refusals} refusal line(s) for the other account", flush=True)
    r.check(refusals <= 1, f"the other account's connections are logged once, not once each ({refusals})")
    topo.stop(origin)
    topo.stop(holder)


def startup_checks(r, topo, client, tool, other):
    """The start-up clean-up and the enable, with the other account's
    program on the proxy's port; the user here is the one this test runs
    as, in the private settings profile."""
    work = topo.temp_dir("startup")
    saved = os.path.join(work, "saved_system_proxy.json")
    listener = subprocess.Popen(client.command(other.as_user([sys.executable, "-c", LISTENER])), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, start_new_session=True)
    topo.processes.append(listener)
    if not r.check(LineReader(listener.stdout).next_matching(("UP",), 10) == "UP",
                   "the other account's program listens on 127.0.0.1:9898"):
        return
    # A crash left our proxy in the settings.
    set_values(OUR_PROXY_VALUES)
    out = client.run([tool, "cleanup", "--saved", saved], check=False)
    r.check("DONE" in out.stderr and not settings_are(OUR_PROXY_VALUES) and
            gsettings_get("org.gnome.system.proxy", "mode") != "'manual'",
            "with the other account's listener on the port, the start-up clean-up puts the settings back")
    # The user's own settings, then an enable.
    set_values(USER_PROXY_VALUES)
    data = topo.temp_dir("enable-data")
    out = client.run([tool, "enable", "--data", data], check=False, timeout=120)
    answer = next((l[len("ERROR "):] for l in out.stderr.splitlines() if l.startswith(("ERROR", "STARTED"))), "")
    r.check(answer == PORT_TEXT, f"the enable says the port is in use by another program ({answer!r})")
    r.check(settings_are(USER_PROXY_VALUES), "the enable leaves the user's settings as they were")
    listener.stdin.close()
    topo.stop(listener)


def update_checks(r, topo, client, tool, user, other):
    shared = topo.temp_dir("shared-tmp")
    os.chmod(shared, 0o1777)
    site = topo.temp_dir("site")
    os.chmod(site, 0o755)
    with open(os.path.join(site, "setup.msi"), "wb") as f:
        f.write(b"package" * 1000)
    log = os.path.join(site, "log")
    server = client.spawn([sys.executable, "-c", ORIGIN, log, site], stdout=subprocess.PIPE, text=True)
    if not r.check(LineReader(server.stdout).next_matching(("UP",), 10) == "UP", "the update site listens"):
        return
    # The other account got there first: the old fixed name and the user's own.
    for name in ("quorvel-updates", f"quorvel-updates-{user.uid}"):
        subprocess.run(other.as_user(["mkdir", "-m", "0755", os.path.join(shared, name)]), check=True)
    def download(*variables):
        env = ["env", "-i", "PATH=/usr/bin:/bin", f"TMPDIR={shared}", "HOME=/nonexistent", *variables]
        out = client.run(user.as_user([*env, tool, "download", "--site", "http://127.0.0.1:8080",
                                       "--name", "setup.msi"]), check=False, timeout=60)
        line = next((l for l in out.stderr.splitlines() if l.startswith(("DOWNLOADED", "ERROR"))), "")
        path = line[len("DOWNLOADED "):] if line.startswith("DOWNLOADED ") else ""
        good = bool(path) and os.path.exists(path) and open(path, "rb").read() == b"package" * 1000
        return good and os.stat(os.path.dirname(path)).st_uid == user.uid, path, line

    good, _, line = download()
    r.check(good, f"with the other account's folders in the shared temporary folder, the user's download works ({line})")

    # Runtime and cache folders the environment names: only the user's own,
    # writable by no one else (the runtime one 0700), is used.
    named = topo.temp_dir("named")
    os.chmod(named, 0o755)
    rows = [
        ("XDG_RUNTIME_DIR", "the other account's and writable by all", other, 0o777, False),
        ("XDG_RUNTIME_DIR", "the user's and writable by all", user, 0o777, False),
        ("XDG_RUNTIME_DIR", "the user's with mode 0755", user, 0o755, False),
        ("XDG_CACHE_HOME", "the other account's and writable by all", other, 0o777, False),
        ("XDG_CACHE_HOME", "the user's and writable by its group", user, 0o775, False),
        ("XDG_RUNTIME_DIR", "the user's with mode 0700", user, 0o700, True),
        ("XDG_CACHE_HOME", "the user's with mode 0755", user, 0o755, True),
    ]
    for i, (variable, what, owner, mode, used) in enumerate(rows):
        folder = os.path.join(named, f"row{i}")
        os.mkdir(folder)
        os.chown(folder, owner.uid, owner.gid)
        os.chmod(folder, mode)
        good, path, line = download(f"{variable}={folder}")
        inside = path.startswith(folder + "/")
        r.check(good and inside == used,
                f"with {variable} naming a folder that is {what}, the download works and is "
                f"{'made' if used else 'not made'} in it ({line})")
    topo.stop(server)


# The other account's socket at the user's channel: binds with the row's
# options to the row's address and the channel's port, then writes every
# datagram it receives as a line of a file. "BOUND", or "REFUSED <reason>".
SQUATTER = r"""
import socket, sys, threading
address, port, options, aggregator, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if "addr" in options:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if "port" in options:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
try:
    s.bind((address, port))
except OSError as e:
    print("REFUSED " + e.strerror, flush=True)
    sys.stdin.read()
    sys.exit(0)
host, agg_port = aggregator.rsplit(":", 1)
s.connect((host, int(agg_port)))
print("BOUND", flush=True)
def receive():
    with open(out, "a", buffering=1) as f:
        while True:
            f.write(s.recv(2048).decode(errors="replace") + "\n")
threading.Thread(target=receive, daemon=True).start()
sys.stdin.read()
"""

# The aggregator's replies: datagrams from its own address and port to the
# channel's.
REPLIES = r"""
import socket, sys
source, target, port, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((source, 7000))
for i in range(count):
    s.sendto(f"{prefix}-{i}".encode(), (target, port))
print("SENT", flush=True)
"""


def bonding_checks(r, topo, tool, user, other):
    client = topo.namespace("bond")
    aggregator = topo.namespace("agg")
    link, _ = topo.veth(client, "192.0.2.2/24", aggregator, "192.0.2.1/24")
    work = topo.temp_dir("bonding")
    os.chmod(work, 0o777)
    replies = 10
    rows = [
        ("its address, SO_REUSEADDR", "192.0.2.2", "addr"),
        ("its address, SO_REUSEADDR and SO_REUSEPORT", "192.0.2.2", "addr+port"),
        ("its address, SO_REUSEPORT", "192.0.2.2", "port"),
        ("the wildcard address, SO_REUSEADDR", "0.0.0.0", "addr"),
    ]
    for i, (what, address, options) in enumerate(rows):
        mine_file, theirs_file = os.path.join(work, f"mine{i}"), os.path.join(work, f"theirs{i}")
        for path in (mine_file, theirs_file):
            open(path, "w").close()
            os.chmod(path, 0o666)
        channel = subprocess.Popen(
            client.command(user.as_user([tool, "channel", "--interface", link, "--address", "192.0.2.2",
                                         "--aggregator", "192.0.2.1:7000", "--received", mine_file])),
            stdin=subprocess.PIPE, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True,
            start_new_session=True)
        topo.processes.append(channel)
        ready = LineReader(channel.stderr).next_matching(("READY", "ERROR"), 20) or ""
        if not r.check(ready.startswith("READY port="), f"the user's bonding channel is open ({ready})"):
            topo.stop(channel)
            continue
        port = ready.split("=", 1)[1]
        squatter = subprocess.Popen(
            client.command(other.as_user([sys.executable, "-c", SQUATTER, address, port, options, "192.0.2.1:7000",
                                          theirs_file])),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            start_new_session=True)
        topo.processes.append(squatter)
        bound = LineReader(squatter.stdout).next_matching(("BOUND", "REFUSED"), 20) or ""
        aggregator.run([sys.executable, "-c", REPLIES, "192.0.2.1", "192.0.2.2", port, f"row{i}", str(replies)])

        def lines(path):
            return [l for l in open(path).read().split("\n") if l]

        # Every reply goes to one socket or the other: wait until all are in.
        netns.wait_for(lambda: len(lines(mine_file)) + len(lines(theirs_file)) >= replies, 20.0)
        mine, theirs = len(lines(mine_file)), len(lines(theirs_file))
        print(f"figure: {what}: the other account's bind {bound!r}; replies to the user {mine}, "
              f"to the other account {theirs} of {replies}", flush=True)
        r.check(bound.startswith("REFUSED"),
                f"the other account cannot bind the channel's port at {what} ({bound})")
        r.check(mine == replies and theirs == 0,
                f"with the other account's socket at {what}, every reply reaches the user's channel "
                f"({mine} to the user, {theirs} to the other account)")
        for process in (squatter, channel):
            process.stdin.close()
            topo.stop(process)


def quic_checks(r, topo, tool, user, other):
    client = topo.namespace("quic")
    peer = topo.namespace("peer")
    topo.veth(client, "198.51.100.2/24", peer, f"{PEER}/24")
    received = os.path.join(topo.temp_dir("quic"), "received.txt")
    open(received, "w").close()
    listener = peer.spawn([sys.executable, "-c", RECEIVER, received], stdout=subprocess.PIPE, text=True)
    if not r.check(LineReader(listener.stdout).next_matching(("LISTENING",), 10) == "LISTENING",
                   "the peer listens on UDP 443"):
        return
    counter = [0]

    def arrives(account):
        counter[0] += 1
        payload = f"p{counter[0]}"
        client.run(account.as_user([tool, "probe", "--payload", payload, PEER, "443"]), check=False)
        # A datagram on a private wire arrives in well under a second.
        return netns.wait_for(lambda: payload in open(received).read().split("\n"), 1.0)

    def block_on(account):
        argv = ["setpriv", f"--reuid={account.uid}", f"--regid={account.gid}", "--init-groups",
                "--inh-caps=+net_admin", "--ambient-caps=+net_admin", "--", tool, "quic"]
        process = subprocess.Popen(client.command(argv), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        topo.processes.append(process)
        line = LineReader(process.stderr).next_matching(("READY", "ERROR"), 20) or ""
        return process, line

    mine, line = block_on(user)
    if not r.check(line == "READY", f"the user's QUIC block is on ({line})"):
        return
    r.check(not arrives(user), "the user's block drops the user's UDP to 443")
    r.check(arrives(other), "the user's block leaves the other account's UDP to 443 alone")
    theirs, line = block_on(other)
    r.check(line == "READY", f"the other account's QUIC block is on too ({line})")
    theirs.stdin.close()  # the other account quits
    theirs.wait(timeout=20)
    r.check(not arrives(user), "the other account's quit leaves the user's block in place")
    r.check(arrives(other), "after its quit the other account's UDP to 443 passes")
    mine.stdin.close()
    mine.wait(timeout=20)
    r.check(arrives(user), "the user's own quit takes the user's block down")


def inner(args):
    r = Results()
    scratch = tempfile.mkdtemp(prefix="qv-boundaries-")
    os.chmod(scratch, 0o755)
    # What the accounts run, and the folder they run in, are theirs to
    # reach even when the checkout is not.
    tool = copy_for_users(args.tool, os.path.join(scratch, "bin"))
    started_in = os.getcwd()
    os.chdir(scratch)
    user = other = None
    try:
        user = TempUser("qvuser", os.path.join(scratch, "user"))
        other = TempUser("qvother", os.path.join(scratch, "other"))
        with netns.Topology("bounds") as topo:
            client = topo.namespace("client")
            proxy_checks(r, topo, client, tool, user, other)
            startup_checks(r, topo, client, tool, other)
            update_checks(r, topo, client, tool, user, other)
            bonding_checks(r, topo, tool, user, other)
            quic_checks(r, topo, tool, user, other)
    finally:
        os.chdir(started_in)
        for account in (user, other):
            if account:
                account.remove()
        shutil.rmtree(scratch, ignore_errors=True)
    return r.finish()


def outer(args):
    desktop_profile.skip_unless_available(["nft", "setpriv", "curl", "openssl", "useradd"])
    with desktop_profile.private_profile("qv-boundaries-home-") as (home, env):
        return subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner",
                               "--tool", args.tool], env=env).returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.inner:
        return inner(args)
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
