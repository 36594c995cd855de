#!/usr/bin/env python3
"""The ad blocker's OS switches end to end, on this machine's real tools.

    client (adblock_os_tool, nft table) --- peer (UDP listeners on 443, 444)
    198.51.100.2                            198.51.100.1

The system proxy lives in a private GNOME settings profile: a temporary
HOME and XDG folders, the dconf back end, and a session bus of this run's
own (dbus-run-session); the host's own settings and firewall are never
touched. The QUIC block runs inside the client namespace.

Checks:
- while on: gsettings (also through the setpriv form an elevated program
  uses for the desktop user) shows our proxy (127.0.0.1:9898, mode manual, the
  bypass list), UDP to the peer's port 443 is dropped, 444 passes, and the
  tunnel's marked socket passes on 443;
- after off: the user's own earlier values are back and both ports pass;
- kill -9 of the tool: its guardians restore both within 5 s (the time is printed);
- guardians killed too: the next start's clean-up restores both, also
  after the user set one key of the mix back by hand;
- kill -9 at random moments of enable and of disable with the guardians
  stopped (at least 30 kills): after the next start (its clean-up, or
  straight another enable and disable) every key of the proxy schemas
  holds exactly the user's values;
- the watchdog puts the settings back when the proxy task dies;
- the whole service, started at each level against the list stand-in (in
  the client namespace): 2/10/17 lists downloaded and loaded, its proxy
  listening on 127.0.0.1:9898, the system proxy and the QUIC block on;
  stopped: the user's values back, the rule gone, nothing listening;
- from the default profile, kill -9 of the program alone: its guardian
  puts the defaults back and removes the saved copy; a manual proxy the
  user sets later (also beside a stale saved copy, which the next start
  removes) stays through the next start and an enable and disable; one
  set while blocking is on stays after disable;
- the session bus gone before a kill -9 (gsettings cannot store the
  guardian's restore): the saved copy of the user's manual proxy stays and
  the next start puts it back;
- a settings tool that ends every write with status 0 and stores nothing:
  the disable (through the program's command path) answers that the proxy
  could not be put back, keeps the saved copy and keeps its proxy serving
  the settings that still name it; sign-out and Quit keep the copy too,
  and so do the start-up clean-up after a crash and the guardian after a
  kill -9; each time the next ordinary start puts the user's manual proxy
  back.

    adblock_os_e2e_test.py --tool build/.../quorvel_adblock_os_tool
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import desktop_profile  # noqa: E402
from desktop_profile import OUR_PROXY_VALUES, USER_PROXY_VALUES  # noqa: E402
import netns  # noqa: E402
from processes import alive, children_of  # noqa: E402
from checks import check, fail  # noqa: E402
from line_reader import LineReader  # noqa: E402

PEER = "198.51.100.1"
# The QUIC block is a table of the user the program runs as.
RULE = "Quorvel-BlockQUIC-%d" % os.geteuid()
RECEIVER = r"""
import socket, select, sys
out = open(sys.argv[1], "a", buffering=1)
socks = []
for port in (443, 444):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", port))
    socks.append(s)
print("LISTENING", flush=True)
while True:
    ready, _, _ = select.select(socks, [], [])
    for s in ready:
        data, _ = s.recvfrom(2048)
        out.write(f"{s.getsockname()[1]} {data.decode(errors='replace')}\n")
"""


def gsettings_get(schema, key):
    return subprocess.run(["gsettings", "get", schema, key], capture_output=True, text=True,
                          check=True).stdout.strip()


def proxy_profile():
    """Every key of the proxy schemas and their children, as gsettings lists them."""
    out = subprocess.run(["gsettings", "list-recursively", "org.gnome.system.proxy"], capture_output=True, text=True,
                         check=True).stdout
    profile = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            profile[f"{parts[0]} {parts[1]}"] = parts[2]
    return profile




def kill_without_guardians(process):
    """kill -9 of the tool at this moment, its crash guardians first, so
    that none of them gets to undo anything; its other children (a gsettings
    write under way) finish as they would after a real kill."""
    try:
        os.kill(process.pid, signal.SIGSTOP)
    except ProcessLookupError:
        return
    children = children_of(process.pid)
    for pid, argv in children.items():
        if len(argv) > 1 and argv[1] == b"--quorvel-crash-guardian":
            os.kill(pid, signal.SIGKILL)
    os.kill(process.pid, signal.SIGKILL)
    process.wait(timeout=netns.scaled(10))
    netns.wait_for(lambda: not any(alive(pid) for pid in children), 5.0, interval=0.01)


def settings_are(values):
    return all(gsettings_get(schema, key) == value for schema, key, value in values)


def inner(args):
    tool = args.tool
    with netns.Topology("adblock") as topo:
        client = topo.namespace("client")
        peer = topo.namespace("peer")
        topo.veth(client, "198.51.100.2/24", peer, f"{PEER}/24")
        work = topo.temp_dir("work")
        saved = os.path.join(work, "saved_system_proxy.json")
        received = os.path.join(work, "received.txt")
        open(received, "w").close()
        listener = peer.spawn(["python3", "-c", RECEIVER, received], stdout=subprocess.PIPE, text=True)
        check(LineReader(listener.stdout).next_matching(("LISTENING", "ERROR"), 10) == "LISTENING", "peer listens on 443 and 444")

        counter = [0]

        def arrives(port, marked=False):
            counter[0] += 1
            payload = f"p{counter[0]}"
            command = [tool, "probe", "--payload", payload, PEER, str(port)]
            if marked:
                command.insert(2, "--mark")
            client.run(command, check=False)
            expected = f"{port} {payload}"
            # A datagram on a private wire arrives in well under a second.
            return netns.wait_for(lambda: expected in open(received).read().split("\n"), 1.0)

        def table_present():
            return client.run(["nft", "list", "table", "inet", RULE], check=False).returncode == 0

        def start_hold(*extra):
            return start_hold_saved(saved, *extra)

        def start_hold_saved(saved_file, *extra):
            process = subprocess.Popen(client.command([tool, "hold", "--saved", saved_file, *extra]),
                                       stdin=subprocess.PIPE,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                       start_new_session=True)
            topo.processes.append(process)
            reader = LineReader(process.stderr)
            line = reader.next_matching(("READY", "ERROR"), 20)
            if not line or not line.startswith("READY"):
                fail(f"the tool did not switch on: {line}")
            guardians = [int(p) for p in line.split("guardians=", 1)[1].split(",") if p]
            return process, reader, guardians

        for schema, key, value in USER_PROXY_VALUES:
            subprocess.run(["gsettings", "set", schema, key, value], check=True)
        check(settings_are(USER_PROXY_VALUES), "the user's own proxy settings are in the private profile")
        user_profile = proxy_profile()
        check(arrives(443) and arrives(444), "before: UDP to 443 and 444 arrives")

        # On and off.
        process, reader, guardians = start_hold()
        check(len(guardians) == 2, f"two guardians watch the tool ({guardians})")
        check(settings_are(OUR_PROXY_VALUES), "on: gsettings shows 127.0.0.1:9898 in manual mode")
        ignore = gsettings_get("org.gnome.system.proxy", "ignore-hosts")
        check("'127.0.0.0/8'" in ignore and "'192.168.0.0/16'" in ignore and "'localhost'" in ignore,
              f"on: ignore-hosts holds the bypass list ({ignore[:60]}...)")
        check(os.path.exists(saved), "on: the user's settings are saved")
        # The elevated form (setpriv to the user, their bus handed over) on
        # the one user this machine surely has; it must reach the same bus.
        as_user = client.run([tool, "read-as", "--uid", "0", "--gid", "0", "--home", os.environ["HOME"]],
                             check=False)
        check("STATE enabled=1 server=127.0.0.1:9898" in as_user.stderr,
              f"on: the setpriv form of gsettings reads our setting ({as_user.stderr.strip()[-120:]})")
        check(table_present(), "on: the nftables table is in place")
        check(not arrives(443), "on: UDP to 443 is dropped")
        check(arrives(444), "on: UDP to 444 passes")
        check(arrives(443, marked=True), "on: the tunnel's marked socket passes on 443")
        process.stdin.write("off\n")
        process.stdin.flush()
        check(reader.next_matching(("OFF", "ERROR"), 20) == "OFF", "the tool switched off")
        process.wait(timeout=netns.scaled(10))
        check(settings_are(USER_PROXY_VALUES), "off: the user's earlier values are back")
        check(not os.path.exists(saved), "off: the saved copy is gone")
        check(not table_present(), "off: the nftables table is gone")
        check(arrives(443) and arrives(444), "off: UDP to 443 and 444 arrives")
        check(all(not os.path.exists(f"/proc/{pid}") for pid in guardians), "off: the guardians have ended")

        # kill -9: the guardians restore both.
        process, reader, guardians = start_hold()
        start = time.monotonic()
        os.kill(process.pid, signal.SIGKILL)
        restored = netns.wait_for(lambda: settings_are(USER_PROXY_VALUES) and not table_present(), 5.0, interval=0.02)
        elapsed = time.monotonic() - start
        print(f"figure: guardians restored both {elapsed * 1000:.0f} ms after kill -9", flush=True)
        # The figure above is what to watch; the bound only catches a guardian
        # that does not act (each gsettings call alone can take a few hundred
        # milliseconds on a busy machine).
        check(restored, "kill -9: the guardians restore settings and rule within 5 s")
        check(arrives(443), "kill -9: UDP to 443 arrives again")
        process.wait(timeout=netns.scaled(5))
        # Their last step (removing the saved copy once everything reads
        # back) comes after the values: the next enable's copy must not meet it.
        check(netns.wait_for(lambda: not any(alive(pid) for pid in guardians), netns.scaled(10), interval=0.02),
              "kill -9: the guardians have ended")
        check(not os.path.exists(saved), "kill -9: the guardians removed the saved copy")

        # Guardians killed too: the next start's clean-up.
        process, reader, guardians = start_hold()
        for pid in guardians:
            os.kill(pid, signal.SIGKILL)
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=netns.scaled(5))
        time.sleep(0.3)  # a guardian that were still alive would have acted by now
        check(settings_are(OUR_PROXY_VALUES) and table_present(), "all killed: our proxy and rule are left behind")
        out = client.run([tool, "cleanup", "--saved", saved])
        check("DONE" in out.stderr, "the start-up clean-up ran")
        check(settings_are(USER_PROXY_VALUES), "clean-up: the user's earlier values are back")
        check(not table_present(), "clean-up: the nftables table is gone")

        # The same, and the user sets one key of the mix back by hand before
        # the next start: the clean-up still finds the rest of ours.
        process, reader, guardians = start_hold("--no-quic")
        for pid in guardians:
            os.kill(pid, signal.SIGKILL)
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=netns.scaled(5))
        subprocess.run(["gsettings", "set", "org.gnome.system.proxy.http", "host", "'proxy.corp.example'"], check=True)
        client.run([tool, "cleanup", "--saved", saved])
        check(proxy_profile() == user_profile, "a key set back by hand: the clean-up restores the rest of the mix")
        process, reader, guardians = start_hold("--no-quic")
        process.stdin.write("off\n")
        process.stdin.flush()
        check(reader.next_matching(("OFF", "ERROR"), 20) == "OFF", "the tool switched off")
        process.wait(timeout=netns.scaled(10))
        check(proxy_profile() == user_profile, "a key set back by hand: the next enable and disable keep the user's values")

        # kill -9 at random moments of enable and of disable, the guardians
        # stopped first; then the next start.
        seed = int(os.environ.get("QUORVEL_KILL_SEED", str(random.randrange(1 << 30))))
        rng = random.Random(seed)
        began = time.monotonic()
        process, reader, guardians = start_hold("--no-quic")
        enable_time = time.monotonic() - began
        process.stdin.write("off\n")
        process.stdin.flush()
        began = time.monotonic()
        check(reader.next_matching(("OFF", "ERROR"), 20) == "OFF", "the tool switched off")
        disable_time = time.monotonic() - began
        process.wait(timeout=netns.scaled(10))
        kills_began = time.monotonic()
        kills = {"enable": 0, "disable": 0}
        broken = []
        trials = 36
        for trial in range(trials):
            phase = "enable" if trial % 2 == 0 else "disable"
            if phase == "enable":
                process = subprocess.Popen(client.command([tool, "hold", "--saved", saved, "--no-quic"]),
                                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                           text=True, start_new_session=True)
                topo.processes.append(process)
                time.sleep(rng.uniform(0.0, enable_time))
            else:
                process, reader, guardians = start_hold("--no-quic")
                for pid in guardians:
                    os.kill(pid, signal.SIGKILL)
                process.stdin.write("off\n")
                process.stdin.flush()
                time.sleep(rng.uniform(0.0, disable_time))
            kill_without_guardians(process)
            kills[phase] += 1
            if trial % 6 == 3:
                # The user puts a key of the mix back by hand meanwhile.
                subprocess.run(["gsettings", "set", "org.gnome.system.proxy.http", "host", "'proxy.corp.example'"],
                               check=True)
            if trial % 3 == 2:
                # No clean-up (another copy seemed to listen): straight the next enable and disable.
                process, reader, guardians = start_hold("--no-quic")
                process.stdin.write("off\n")
                process.stdin.flush()
                line = reader.next_matching(("OFF", "ERROR"), 20)
                process.wait(timeout=netns.scaled(10))
                how = f"enable and disable ({line})"
            else:
                client.run([tool, "cleanup", "--saved", saved])
                how = "clean-up"
            now = proxy_profile()
            if now != user_profile:
                broken.append((trial, phase, how, {k: v[:40] for k, v in now.items() if user_profile.get(k) != v}))
                for schema_key, value in user_profile.items():  # back to the user's for the next trial
                    schema, key = schema_key.split(" ")
                    subprocess.run(["gsettings", "set", schema, key, value], check=True)
        print(f"figure: {sum(kills.values())} kills ({kills['enable']} during enable of {enable_time * 1000:.0f} ms, "
              f"{kills['disable']} during disable of {disable_time * 1000:.0f} ms), seed {seed}, "
              f"{len(broken)} left other values than the user's; {time.monotonic() - kills_began:.1f} s", flush=True)
        for trial, phase, how, diff in broken[:5]:
            print(f"  trial {trial}: kill during {phase}, then {how}: {diff}", flush=True)
        check(not broken and sum(kills.values()) >= 30,
              f"random kills: the private profile holds exactly the user's values after each of them (seed {seed})")

        # A live proxy on 9898 keeps the clean-up's hands off.
        process, reader, guardians = start_hold()
        holder = client.spawn(["python3", "-c",
                               "import socket,time;s=socket.socket();s.bind(('127.0.0.1',9898));s.listen();"
                               "print('UP',flush=True);time.sleep(60)"], stdout=subprocess.PIPE, text=True)
        check(LineReader(holder.stdout).next_matching(("UP", "ERROR"), 10) == "UP", "a proxy listens on 127.0.0.1:9898")
        client.run([tool, "cleanup", "--saved", saved])
        check(settings_are(OUR_PROXY_VALUES), "clean-up with a live proxy: the setting stays")
        process.stdin.write("off\n")
        process.stdin.flush()
        check(reader.next_matching(("OFF", "ERROR"), 20) == "OFF", "the tool switched off")
        process.wait(timeout=netns.scaled(10))
        topo.stop(holder)

        # The watchdog.
        out = client.run([tool, "watchdog", "--saved", saved, "--period-ms", "200", "--task-ms", "300"], check=False,
                         timeout=30)
        check("RESET" in out.stderr, f"the watchdog reset the proxy after the task died ({out.stderr.strip()[-200:]})")
        check(settings_are(USER_PROXY_VALUES), "watchdog: the user's earlier values are back")
        # The whole service, at each level, against the list stand-in.
        lists_state = topo.temp_dir("lists")
        fixtures = os.path.join(TOP, "..", "shared", "fixtures", "filter-lists")
        list_server = client.spawn([sys.executable, os.path.join(TOP, "tools", "list_server", "list_server.py"),
                                    "--state-dir", lists_state, "--fixtures", fixtures],
                                   stdout=subprocess.PIPE, text=True)
        port_line = LineReader(list_server.stdout).next_matching(("PORT", "ERROR"), 20) or ""
        check(port_line.startswith("PORT"), f"the list stand-in listens ({port_line})")
        lists_origin = f"https://127.0.0.1:{port_line.split()[1]}"

        def proxy_listening():
            probe = "import socket;s=socket.socket();s.settimeout(1);s.connect(('127.0.0.1',9898))"
            return client.run(["python3", "-c", probe], check=False).returncode == 0

        for level, expected in (("Basic", 2), ("Standard", 10), ("Strict", 17)):
            data = topo.temp_dir(f"data-{level}")
            process = subprocess.Popen(client.command([tool, "service", "--data", data, "--level", level,
                                                       "--lists", lists_origin,
                                                       "--lists-ca", os.path.join(lists_state, "ca.pem")]),
                                       stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                       text=True, start_new_session=True)
            topo.processes.append(process)
            reader = LineReader(process.stderr)
            line = reader.next_matching(("STARTED", "ERROR"), 60) or ""
            check(line == f"STARTED lists={expected} blocks=1",
                  f"{level}: the service started with {expected} lists loaded into the engine ({line})")
            check(proxy_listening(), f"{level}: the proxy listens on 127.0.0.1:9898")
            check(settings_are(OUR_PROXY_VALUES), f"{level}: the system proxy points at 127.0.0.1:9898")
            check(table_present() and not arrives(443), f"{level}: the QUIC block is on")
            process.stdin.write("off\n")
            process.stdin.flush()
            check(reader.next_matching(("STOPPED", "ERROR"), 30) == "STOPPED", f"{level}: the service stopped")
            process.wait(timeout=netns.scaled(10))
            check(settings_are(USER_PROXY_VALUES), f"{level}, stopped: the user's earlier values are back")
            check(not table_present() and arrives(443), f"{level}, stopped: the QUIC block is off")
            check(not proxy_listening(), f"{level}, stopped: nothing listens on 9898")
        topo.stop(list_server)

        # A crash later costs the user nothing: from the default profile,
        # enable and kill -9 the program alone (its guardians live on); later
        # the user sets a manual proxy of their own.
        data = topo.temp_dir("data-crash-later")
        data_saved = os.path.join(data, "adblock", "saved_system_proxy.json")

        def program_start():
            """A start of the program and its orderly stop: the log lines."""
            out = client.run([tool, "startup", "--data", data])
            check("STOPPED" in out.stderr, "a program start and orderly stop ran")
            return out.stdout

        subprocess.run(["gsettings", "reset-recursively", "org.gnome.system.proxy"], check=True)
        for schema in ("org.gnome.system.proxy.http", "org.gnome.system.proxy.https"):
            subprocess.run(["gsettings", "reset-recursively", schema], check=True)
        default_profile = proxy_profile()
        check(default_profile.get("org.gnome.system.proxy mode") == "'none'", "the profile is at its defaults")
        program_start()
        process = subprocess.Popen(client.command([tool, "hold", "--saved", data_saved, "--no-quic"]),
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True, start_new_session=True)
        topo.processes.append(process)
        line = LineReader(process.stderr).next_matching(("READY", "ERROR"), 20) or ""
        check(line.startswith("READY") and settings_are(OUR_PROXY_VALUES), f"enabled from the default profile ({line})")
        with open(data_saved) as f:
            saved_defaults = f.read()
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=netns.scaled(5))
        back = netns.wait_for(lambda: proxy_profile() == default_profile and not os.path.exists(data_saved), 5.0,
                              interval=0.05)
        check(proxy_profile() == default_profile, "kill -9 of the program: its guardian put the defaults back")
        check(back, "kill -9 of the program: the guardian removed the saved copy once everything was back")
        log = program_start()
        check("Detected stale system proxy" not in log and proxy_profile() == default_profile,
              "the next start finds nothing to undo")

        # The user's own manual proxy, set after the restore, beside a saved
        # copy of the defaults that a guardian of an earlier run left.
        user_manual = [(schema, key, value) for schema, key, value in USER_PROXY_VALUES if key != "ignore-hosts"]

        def set_user_manual():
            for schema, key, value in user_manual:
                subprocess.run(["gsettings", "set", schema, key, value], check=True)
            return proxy_profile()

        for leftover in (False, True):
            what = "with a stale saved copy left" if leftover else "with no saved copy"
            subprocess.run(["gsettings", "reset-recursively", "org.gnome.system.proxy"], check=True)
            for schema in ("org.gnome.system.proxy.http", "org.gnome.system.proxy.https"):
                subprocess.run(["gsettings", "reset-recursively", schema], check=True)
            if leftover:
                with open(data_saved, "w") as f:
                    f.write(saved_defaults)
            manual_profile = set_user_manual()
            log = program_start()
            check("Detected stale system proxy" not in log and proxy_profile() == manual_profile,
                  f"{what}: the next start leaves the user's manual proxy alone")
            if leftover:
                check(not os.path.exists(data_saved) and "Removed stale saved proxy settings" in log,
                      "the start removed the stale saved copy, and logged it")
            process, reader, guardians = start_hold_saved(data_saved)
            process.stdin.write("off\n")
            process.stdin.flush()
            check(reader.next_matching(("OFF", "ERROR"), 20) == "OFF", "the tool switched off")
            process.wait(timeout=netns.scaled(10))
            check(proxy_profile() == manual_profile, f"{what}: an enable and disable leave the user's manual proxy")

        # The user sets their own manual proxy while blocking is on: disable
        # leaves it (our ignore list goes back to the user's).
        subprocess.run(["gsettings", "reset-recursively", "org.gnome.system.proxy"], check=True)
        for schema in ("org.gnome.system.proxy.http", "org.gnome.system.proxy.https"):
            subprocess.run(["gsettings", "reset-recursively", schema], check=True)
        process, reader, guardians = start_hold_saved(data_saved)
        manual_profile = set_user_manual()
        manual_profile["org.gnome.system.proxy ignore-hosts"] = default_profile["org.gnome.system.proxy ignore-hosts"]
        process.stdin.write("off\n")
        process.stdin.flush()
        check(reader.next_matching(("OFF", "ERROR"), 20) == "OFF", "the tool switched off")
        process.wait(timeout=netns.scaled(10))
        check(proxy_profile() == manual_profile, "a manual proxy the user set while blocking was on stays after disable")
        check(not os.path.exists(data_saved), "disable: the saved copy is gone")

        the_session_ends_before_the_restore(client, topo, tool)
        the_settings_tool_keeps_no_write(client, topo, tool)

        listener_ok = listener.poll() is None
        check(listener_ok, "the peer's listener ran throughout")
    print("1 passed, 0 failed", flush=True)


def the_session_ends_before_the_restore(client, topo, tool):
    """The session bus goes (the end of a session) and then the program is
    killed: gsettings cannot store the guardian's restore though it ends
    with status 0, so the saved copy of the user's manual proxy stays, and
    the next start puts it back. A profile of its own (HOME, dconf database,
    buses), so that only one settings service ever writes its database."""
    with desktop_profile.private_profile("qv-adblock-bus-gone-") as (home, env):
        bus_socket = os.path.join(home, "run", "bus")
        env = dict(env, DBUS_SESSION_BUS_ADDRESS=f"unix:path={bus_socket}")

        def start_bus():
            # The address is printed once the daemon listens: the socket
            # file alone appears a moment before it accepts connections.
            bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                    f"--address=unix:path={bus_socket}"], env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                   start_new_session=True)
            topo.processes.append(bus)
            check(LineReader(bus.stdout).next_matching("unix:", 30.0) is not None,
                  "bus gone: a session bus of its own")
            return bus

        def stop_bus(bus):
            topo.stop(bus)
            if os.path.exists(bus_socket):
                os.remove(bus_socket)

        def get(schema, key):
            return subprocess.run(["gsettings", "get", schema, key], env=env, capture_output=True, text=True,
                                  check=True).stdout.strip()

        def values_are(values):
            return all(get(schema, key) == value for schema, key, value in values)

        def program_start(data):
            out = client.run([tool, "startup", "--data", data], env=env)
            check("STOPPED" in out.stderr, "bus gone: a program start and orderly stop ran")
            return out.stdout

        bus = start_bus()
        for schema, key, value in USER_PROXY_VALUES:
            subprocess.run(["gsettings", "set", schema, key, value], env=env, check=True)
        check(values_are(USER_PROXY_VALUES), "bus gone: the user's own manual proxy is set")
        data = topo.temp_dir("data-bus-gone")
        saved = os.path.join(data, "adblock", "saved_system_proxy.json")
        program_start(data)
        process = subprocess.Popen(client.command([tool, "hold", "--saved", saved, "--no-quic"]), env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   text=True, start_new_session=True)
        topo.processes.append(process)
        line = LineReader(process.stderr).next_matching(("READY", "ERROR"), 20) or ""
        check(line.startswith("READY") and values_are(OUR_PROXY_VALUES), f"bus gone: ad blocking switched on ({line})")
        guardians = [int(p) for p in line.split("guardians=", 1)[1].split(",") if p]
        stop_bus(bus)
        os.kill(process.pid, signal.SIGKILL)
        process.wait(timeout=netns.scaled(5))
        check(netns.wait_for(lambda: not any(alive(pid) for pid in guardians), 10.0, interval=0.05),
              "bus gone: the guardian ran its restore and ended")
        check(values_are(OUR_PROXY_VALUES), "bus gone: the settings store did not take the guardian's restore")
        check(os.path.exists(saved), "bus gone: the saved copy of the user's values stays")
        bus = start_bus()
        log = program_start(data)
        check(values_are(USER_PROXY_VALUES), f"bus gone: the next start put the user's manual proxy back ({log[-300:]})")
        check(not os.path.exists(saved), "bus gone: the saved copy went once everything was back")
        stop_bus(bus)


def the_settings_tool_keeps_no_write(client, topo, tool):
    """A gsettings that, like the real one at times, ends every write with
    status 0 and stores nothing while a flag file exists, on PATH before the
    real one for the program's processes only (the test's own gsettings
    calls reach the real one). Every road that puts the user's settings back
    must keep their saved copy then, and the next ordinary start, with the
    store taking writes again, puts the user's manual proxy back."""
    work = topo.temp_dir("keeps-no-write")
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    flag = os.path.join(work, "drop-writes")
    real = shutil.which("gsettings")
    shim = os.path.join(bin_dir, "gsettings")
    with open(shim, "w") as f:
        f.write(f'#!/bin/sh\nif [ -e "{flag}" ]; then\n  case "$1" in set|reset) exit 0 ;; esac\nfi\n'
                f'exec "{real}" "$@"\n')
    os.chmod(shim, 0o755)
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))

    def drop_writes(on):
        if on:
            open(flag, "w").close()
        elif os.path.exists(flag):
            os.remove(flag)

    def set_user_values():
        for schema, key, value in USER_PROXY_VALUES:
            subprocess.run(["gsettings", "set", schema, key, value], check=True)
        check(settings_are(USER_PROXY_VALUES), "keeps no write: the user's own manual proxy is set")
        return proxy_profile()

    def program_start(data):
        out = client.run([tool, "startup", "--data", data], env=env)
        check("STOPPED" in out.stderr, "keeps no write: a program start and orderly stop ran")
        return out.stdout

    def proxy_listening():
        probe = "import socket;s=socket.socket();s.settimeout(1);s.connect(('127.0.0.1',9898))"
        return client.run(["python3", "-c", probe], check=False).returncode == 0

    def start_tool(*args):
        process = subprocess.Popen(client.command([tool, *args]), env=env, stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        topo.processes.append(process)
        return process, LineReader(process.stderr)

    # The disable, through the program's own command path, then sign-out
    # and Quit.
    user_profile = set_user_values()
    data = topo.temp_dir("data-keeps-no-write")
    saved = os.path.join(data, "adblock", "saved_system_proxy.json")
    process, reader = start_tool("commands", "--data", data)
    check(reader.next_matching(("READY", "ERROR"), 20) == "READY", "keeps no write: the program's core is up")

    def ask(command):
        process.stdin.write(command + "\n")
        process.stdin.flush()
        line = reader.next_matching(f"ANSWER {command} ", 90) or ""
        return line[len(f"ANSWER {command} "):]

    def switched_on():
        """The tool holding our proxy on, after a start: it and its guardians' ids."""
        held, held_reader = start_tool("hold", "--saved", saved, "--no-quic")
        line = held_reader.next_matching(("READY", "ERROR"), 20) or ""
        check(line.startswith("READY") and settings_are(OUR_PROXY_VALUES), f"keeps no write: switched on ({line})")
        return held, [int(p) for p in line.split("guardians=", 1)[1].split(",") if p]

    def next_start_puts_it_back(after):
        drop_writes(False)
        program_start(data)
        check(proxy_profile() == user_profile, f"keeps no write: after {after}, the next start put the user's proxy back")
        check(not os.path.exists(saved), "keeps no write: the saved copy went once everything was back")

    check(ask("enable_adblock") == "null" and settings_are(OUR_PROXY_VALUES), "keeps no write: ad blocking switched on")
    drop_writes(True)
    answer = ask("disable_adblock")
    check(answer == "Your system proxy settings could not be put back, so ad blocking stays on",
          f"keeps no write: the disable says the proxy could not be put back ({answer})")
    check(settings_are(OUR_PROXY_VALUES), "keeps no write: the desktop still names our proxy")
    check(proxy_listening(), "keeps no write: and our proxy still serves it")
    check(os.path.exists(saved), "keeps no write: the disable kept the saved copy")
    status = ask("get_adblock_status")
    check('"enabled":true' in status.replace(" ", ""), f"keeps no write: the status says ad blocking is on ({status})")
    check(ask("logout") == "null" and os.path.exists(saved), "keeps no write: sign-out keeps the saved copy")
    process.stdin.close()  # Quit
    check(reader.next_matching(("QUIT",), 30) == "QUIT", "keeps no write: the program quit")
    process.wait(timeout=netns.scaled(10))
    check(os.path.exists(saved), "keeps no write: Quit keeps the saved copy")
    next_start_puts_it_back("the disable")

    # The start-up clean-up after a crash whose guardian never ran.
    process, guardians = switched_on()
    for pid in guardians:
        os.kill(pid, signal.SIGKILL)
    os.kill(process.pid, signal.SIGKILL)
    process.wait(timeout=netns.scaled(5))
    drop_writes(True)
    log = program_start(data)
    check("Detected stale system proxy" in log and settings_are(OUR_PROXY_VALUES),
          "keeps no write: the start-up clean-up found our proxy and the store kept none of its writes")
    check(os.path.exists(saved), "keeps no write: the start-up clean-up kept the saved copy")
    next_start_puts_it_back("the clean-up")

    # The guardian after a kill -9.
    process, guardians = switched_on()
    drop_writes(True)
    os.kill(process.pid, signal.SIGKILL)
    process.wait(timeout=netns.scaled(5))
    check(netns.wait_for(lambda: not any(alive(pid) for pid in guardians), 20.0, interval=0.05),
          "keeps no write: the guardian ran its restore and ended")
    check(settings_are(OUR_PROXY_VALUES) and os.path.exists(saved), "keeps no write: the guardian kept the saved copy")
    next_start_puts_it_back("the guardian")


def outer(args):
    desktop_profile.skip_unless_available(["nft", "setpriv"])
    with desktop_profile.private_profile("qv-adblock-home-") as (home, env):
        result = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner",
                                 "--tool", args.tool], env=env)
        if result.returncode == 0:
            written = os.path.join(home, ".config", "dconf", "user")
            check(os.path.exists(written), "the settings went to the private profile's database")
        return result.returncode


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.inner:
        inner(args)
        return 0
    return outer(args)


if __name__ == "__main__":
    sys.exit(main())
