#!/usr/bin/env python3
"""The program as a desktop user starts it, not as root.

A temporary unprivileged user (made with useradd, removed afterwards) gets
its own X server, session bus and unlocked keyring; a stand-in pkexec
(setuid root, reachable only by that user) does what the real one does.
Checked (session_test.sh, as the user): pkexec starts the network-
administration broker `quorvel`, which runs as the user with only
CAP_NET_ADMIN and starts the program; the program and every thread of it
run as the user with no capability at all (CapEff/CapPrm/CapInh/CapAmb 0)
and no way to gain one (NoNewPrivs 1), and so do the web view's processes;
its tray is on the user's bus, a second start with a deep link reaches it
without a prompt, credentials land in the user's keyring, the broker
refuses requests outside its set and keeps serving, Quit and a start-up
failure give the program's own status. Checked here: a refused prompt gives
status 1 and one line saying how to grant the right; a tunnel connect in a
network namespace adds its routes through the broker (the namespace's own
mount namespace gives /dev/net/tun the mode desktop distributions ship,
0666); as root without a user to act for nothing changes; install-caps
gives the broker alone the right, 0750 root:<group>; a module slipped in
through GTK_MODULES or the user's GTK settings.ini runs without the right
(its SO_MARK is refused); a program of the user's own under the installed
broker gets no neighbour's address, no delete of a foreign host route and
no other QUIC script, and nothing it had the broker make outlives it (an
adapter made persistent, held by a child, replies left unread while a child
keeps the socket, or the broker killed with -9 on the root-started path,
where a root keeper takes it all back); a link "Quorvel" the broker did not
make is neither deleted nor routed through, and a persistent leftover TUN
device is gone before the program starts; another member's relay route
(the same protocol number) is not deleted, and a link named if<index of
the adapter> takes none of the adapter's routes nor its deletion.

    privilege_e2e_test.py --client quorvel_client --launcher quorvel --helper ... --pkexec ... --inject ...
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from line_reader import LineReader  # noqa: E402
from temp_user import comm, descendants, user_in_scratch_folder  # noqa: E402

NET_ADMIN_ONLY = "0000000000001000"
failures = []


def check(condition, message):
    print(("ok: " if condition else "FAIL: ") + message, flush=True)
    if not condition:
        failures.append(message)


def sanitizer_env():
    """The sanitizer options of a sanitizer build (its suppressions among
    them) and its time scale, which the clean environments below would
    otherwise drop."""
    return {k: v for k, v in os.environ.items()
            if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "QUORVEL_TEST_TIME_SCALE")}


def user_env(work, pk, extra=None):
    env = {
        "PATH": "%s:/usr/local/bin:/usr/bin:/bin" % pk,
        "HOME": os.path.join(work, "home"),
        "XDG_RUNTIME_DIR": os.path.join(work, "runtime"),
        "TMPDIR": os.path.join(work, "tmp"),
        "LANG": "C.UTF-8",
        **sanitizer_env(),
    }
    env.update(extra or {})
    return env


def lay_out(args, work, user):
    """bin/: the programs, root's; pk/: the setuid stand-in, only the user
    may enter; home, runtime, tmp, out: the user's."""
    binary = os.path.join(work, "bin")
    os.mkdir(binary, 0o755)
    for source, name in ((args.client, "quorvel_client"), (args.launcher, "quorvel"),
                         (args.helper, "privilege_helper"), (args.inject, "inject_module.so")):
        shutil.copy(source, os.path.join(binary, name))
        os.chmod(os.path.join(binary, name), 0o755)
    pk = os.path.join(work, "pk")
    os.mkdir(pk)
    os.chown(pk, 0, user.gid)
    os.chmod(pk, 0o750)
    shutil.copy(args.pkexec, os.path.join(pk, "pkexec"))
    os.chmod(os.path.join(pk, "pkexec"), 0o4755)
    for name in ("home", "runtime", "tmp", "out"):
        path = os.path.join(work, name)
        os.mkdir(path, 0o700)
        os.chown(path, user.uid, user.gid)
    return binary, pk


def calls(pk):
    try:
        with open(os.path.join(pk, "calls")) as f:
            return len(f.read().split())
    except OSError:
        return 0


def private_display(work):
    """The shared helpers, copied beside the session script where the
    temporary user can read them (the source tree may be closed to it);
    returns the path of private_display, the X server and session bus every
    desktop test runs under."""
    for name in ("desktop_test.sh", "private_display"):
        target = os.path.join(work, name)
        if not os.path.exists(target):
            shutil.copy(os.path.join(HERE, "..", "lib", name), target)
            os.chmod(target, 0o755)
    return os.path.join(work, "private_display")


def desktop_session(work, user, binary, pk):
    script = os.path.join(work, "session_test.sh")
    shutil.copy(os.path.join(HERE, "session_test.sh"), script)
    os.chmod(script, 0o755)
    command = user.as_user(["env", "-i", *("%s=%s" % kv for kv in user_env(work, pk).items()),
                            private_display(work), "--screen", "1024x768x24", "--bus", "--",
                            script, binary, pk, os.path.join(work, "out")])
    try:
        session = subprocess.run(command, capture_output=True, text=True, timeout=netns.scaled(90),
                                 start_new_session=True)
    except subprocess.TimeoutExpired as e:
        print((e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or ""))
        check(False, "the desktop session finished in time")
        return
    for line in session.stdout.splitlines():
        print(line, flush=True)
        if line.startswith("FAIL: "):
            failures.append(line[6:])
    if session.returncode != 0 and not any(l.startswith("FAIL") for l in session.stdout.splitlines()):
        check(False, "the desktop session ran (status %d): %s" % (session.returncode, session.stderr[-2000:]))


def refused_prompt(work, user, binary, pk):
    marker = os.path.join(pk, "refuse")
    open(marker, "w").close()
    try:
        before = calls(pk)
        ran = subprocess.run(user.as_user(["env", "-i", *("%s=%s" % kv for kv in user_env(work, pk).items()),
                                           os.path.join(binary, "quorvel_client")]),
                             capture_output=True, text=True, timeout=netns.scaled(30))
    finally:
        os.unlink(marker)
    check(calls(pk) == before + 1, "the refused start asked pkexec")
    check(ran.returncode == 1, "a refused prompt gives status 1 (%d)" % ran.returncode)
    lines = [l for l in ran.stderr.splitlines() if l.strip()]
    check(len(lines) == 1 and "network-administration right" in lines[0] and "setcap cap_net_admin+ep" in lines[0],
          "one line says what is needed and how to grant it: %r" % ran.stderr)


def as_root_unchanged(binary):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", **sanitizer_env()}
    ran = subprocess.run([os.path.join(binary, "privilege_helper"), "whoami"], capture_output=True, text=True,
                         env=env, timeout=netns.scaled(20))
    full = open("/proc/self/status").read().split("CapEff:")[1].split()[0]
    check(ran.stdout.strip() == "uid=0 CapEff=%s CapAmb=0000000000000000 NoNewPrivs=0" % full,
          "run as root for itself, the program keeps root as it is (%s)" % ran.stdout.strip())


def install_caps(binary, group):
    return subprocess.run([os.path.join(TOP, "scripts", "install-caps"), binary, group], capture_output=True,
                          text=True)


def launcher(work, user, binary, pk):
    """The broker alone gets the file capability; it starts quorvel_client
    without any, and only members of the given group may start it."""
    if shutil.which("setcap") is None:
        print("note: setcap missing; the launcher check is skipped", flush=True)
        return
    # The install step refuses a program that others could swap.
    os.chmod(os.path.join(binary, "quorvel_client"), 0o775)
    refused = install_caps(binary, user.name)
    os.chmod(os.path.join(binary, "quorvel_client"), 0o755)
    check(refused.returncode == 1 and "writable by no one else" in refused.stderr,
          "install-caps refuses a group-writable program (%s)" % refused.stderr.strip())
    shutil.copy(os.path.join(binary, "privilege_helper"), os.path.join(binary, "quorvel_client.real"))
    os.rename(os.path.join(binary, "quorvel_client"), os.path.join(binary, "quorvel_client.app"))
    os.rename(os.path.join(binary, "quorvel_client.real"), os.path.join(binary, "quorvel_client"))
    broker = os.path.join(binary, "quorvel")
    try:
        installed = install_caps(binary, user.name)
        check(installed.returncode == 0, "install-caps runs (%s)" % installed.stderr.strip())
        caps = subprocess.run(["getcap", broker, os.path.join(binary, "quorvel_client")],
                              capture_output=True, text=True).stdout
        check("quorvel cap_net_admin=ep" in caps and "quorvel_client" not in caps,
              "install-caps gives the broker alone the right (%s)" % caps.strip())
        st = os.stat(broker)
        check(st.st_mode & 0o7777 == 0o750 and st.st_uid == 0 and st.st_gid == user.gid,
              "the broker is 0750 root:%s (%o %d:%d)" % (user.name, st.st_mode & 0o7777, st.st_uid, st.st_gid))
        check("0750 root:%s" % user.name in installed.stdout, "install-caps says so (%s)" % installed.stdout.strip())
        before = calls(pk)
        ran = subprocess.run(user.as_user(["env", "-i", *("%s=%s" % kv for kv in user_env(work, pk).items()),
                                           broker, "whoami", "tmpdir"]),
                             capture_output=True, text=True, timeout=netns.scaled(20))
        expected = "uid=%d CapEff=%s CapAmb=%s NoNewPrivs=1 TMPDIR=%s" % (user.uid, "0" * 16, "0" * 16,
                                                                         os.path.join(work, "tmp"))
        check(ran.stdout.strip() == expected,
              "the broker starts the program without any capability, with TMPDIR, without a prompt (%s%s)" % (
                  ran.stdout.strip(), ran.stderr.strip()))
        check(calls(pk) == before, "the broker needs no pkexec")
        # Started as quorvel_client (a menu entry, a deep link), the program
        # is started again by the broker beside it instead of prompting.
        ran = subprocess.run(user.as_user(["env", "-i", *("%s=%s" % kv for kv in user_env(work, pk).items()),
                                           os.path.join(binary, "quorvel_client"), "whoami"]),
                             capture_output=True, text=True, timeout=netns.scaled(20))
        check(ran.stdout.strip() == "uid=%d CapEff=%s CapAmb=%s NoNewPrivs=1" % (user.uid, "0" * 16, "0" * 16)
              and calls(pk) == before,
              "started directly, the program goes through the broker, not pkexec (%s%s)" % (
                  ran.stdout.strip(), ran.stderr.strip()))
        os.replace(os.path.join(binary, "quorvel_client.app"), os.path.join(binary, "quorvel_client"))
        injected_module(work, user, binary, pk)
        guardians_after_kill(work, user, binary, pk)
        broker_misuse(work, user, binary, pk)
    finally:
        # Without it the remaining starts go through pkexec again.
        subprocess.run(["setcap", "-r", broker], capture_output=True)
        os.chown(broker, 0, 0)
        os.chmod(broker, 0o755)
        if os.path.exists(os.path.join(binary, "quorvel_client.app")):
            os.replace(os.path.join(binary, "quorvel_client.app"), os.path.join(binary, "quorvel_client"))


def injected_module(work, user, binary, pk):
    """What the user's own code can do inside the window process: a module
    GTK loads from GTK_MODULES, or from gtk-modules= in the user's
    settings.ini, runs without the right (its SO_MARK is refused)."""
    module = os.path.join(binary, "inject_module.so")
    home = os.path.join(work, "home")
    settings_dir = os.path.join(home, ".config", "gtk-3.0")
    for way in ("GTK_MODULES", "settings.ini"):
        report = os.path.join(work, "out", "inject-%s.txt" % way)
        extra = {"QUORVEL_TEST_INJECT_REPORT": report, "NO_COLOR": "1"}
        if way == "GTK_MODULES":
            extra["GTK_MODULES"] = module
        else:
            os.makedirs(settings_dir, exist_ok=True)
            with open(os.path.join(settings_dir, "settings.ini"), "w") as f:
                f.write("[Settings]\ngtk-modules=%s\n" % module)
            for path in (os.path.join(home, ".config"), settings_dir, os.path.join(settings_dir, "settings.ini")):
                os.chown(path, user.uid, user.gid)
        try:
            ran = subprocess.run(user.as_user(["env", "-i", *("%s=%s" % kv for kv in user_env(work, pk, extra).items()),
                                               private_display(work), "--screen", "640x480x24", "--bus",
                                               "--", os.path.join(binary, "quorvel")]),
                                 capture_output=True, text=True, timeout=netns.scaled(60), start_new_session=True)
            output = (ran.stdout + ran.stderr).strip()[-1500:]
        except subprocess.TimeoutExpired:
            output = "timed out"
        try:
            with open(report) as f:
                lines = f.read().split()
        except OSError:
            lines = []
        check(lines == ["CapEff=%s" % ("0" * 16), "NoNewPrivs=1", "mark=refused"],
              "a module loaded through %s runs without the right: %s (%s)" % (way, " ".join(lines) or "no report",
                                                                             "" if lines else output))
    shutil.rmtree(os.path.join(home, ".config"), ignore_errors=True)


def guardians_after_kill(work, user, binary, pk):
    """The program killed with -9 while the ad blocker's OS changes are on:
    the broker's guardian takes the QUIC block's nft table down, the
    program's own guardian, which holds no capability, puts the user's
    desktop proxy back (a private keyfile settings store; the nft table in a
    namespace of its own)."""
    schema = "/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"
    if shutil.which("nft") is None or shutil.which("gsettings") is None or not os.path.exists(schema):
        print("note: nft, gsettings or the proxy schema missing; the guardian check is skipped", flush=True)
        return
    config = os.path.join(work, "home", ".config")
    os.makedirs(config, exist_ok=True)
    os.chown(config, user.uid, user.gid)
    extra = {"GSETTINGS_BACKEND": "keyfile", "XDG_CONFIG_HOME": config, "NO_COLOR": "1"}
    env = ["env", "-i", *("%s=%s" % kv for kv in user_env(work, pk, extra).items())]

    def proxy_mode():
        return subprocess.run(user.as_user([*env, "gsettings", "get", "org.gnome.system.proxy", "mode"]),
                              capture_output=True, text=True).stdout.strip()

    subprocess.run(user.as_user([*env, "gsettings", "set", "org.gnome.system.proxy", "mode", "auto"]), check=True)
    with netns.Topology("privg") as topo:
        ns = topo.namespace("client")
        saved = os.path.join(work, "home", "saved_system_proxy.json")
        driver = subprocess.Popen(
            ns.command(user.as_user([*env, os.path.join(binary, "quorvel"), "--quorvel-program=privilege_helper",
                                     "guard", saved])),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True)
        topo.processes.append(driver)
        out = LineReader(driver.stdout)
        ready = out.next_matching(("READY", "ERROR"), 30) or ""
        check(ready.startswith("READY"), "the ad blocker's OS changes are on under the broker (%s)" % ready)
        if not ready.startswith("READY"):
            print("\n".join(out.all), flush=True)
            return
        fields = dict(f.split("=", 1) for f in ready.split()[1:])
        quic_table = "Quorvel-BlockQUIC-%d" % user.uid
        table = ns.run(["nft", "list", "table", "inet", quic_table], check=False)
        check(table.returncode == 0, "the QUIC block's table is in place")
        check(proxy_mode() == "'manual'", "the desktop proxy points at the ad blocker")
        own = [g for g in fields.get("guardians", "").split(",") if g]
        caps = []
        for pid in own:
            with open("/proc/%s/status" % pid) as f:
                caps += [l.split()[1] for l in f if l.split()[:1] in (["CapEff:"], ["CapPrm:"], ["CapAmb:"])]
        check(own and all(c == "0" * 16 for c in caps),
              "the program's own guardian (the proxy's) holds no capability (%s: %s)" % (own, caps))
        os.kill(int(fields["pid"]), signal.SIGKILL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (
                ns.run(["nft", "list", "table", "inet", quic_table], check=False).returncode == 0
                or proxy_mode() != "'auto'"):
            time.sleep(0.1)
        check(ns.run(["nft", "list", "table", "inet", quic_table], check=False).returncode != 0,
              "after kill -9 the broker's guardian took the nft table down")
        check(proxy_mode() == "'auto'", "after kill -9 the user's own proxy setting is back (%s)" % proxy_mode())
        driver.wait(timeout=netns.scaled(10))
        check(driver.returncode == 128 + signal.SIGKILL,
              "the broker ends with the killed program's status (%s)" % driver.returncode)


def proc_field(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split()[1]
    except OSError:
        pass
    return None


def broker_misuse(work, user, binary, pk):
    """A program of the user's own under the installed broker (the file
    capability) and under the broker started as root for the user (sudo):
    a neighbour's address, a delete of a host route it did not add and a
    QUIC script of another port or table are refused; an adapter it makes
    persistent is deleted while it runs (its descriptor loses it); when it
    ends, also with a child holding the adapter's descriptor or one holding
    its socket after it left its replies unread, nothing it had the broker
    make is left; a link "Quorvel" the broker did not make is left alone;
    and on the root-started path the user's kill -9
    of the broker leaves the root keeper, which takes everything back."""
    if shutil.which("nft") is None:
        print("note: nft missing; the broker misuse check is skipped", flush=True)
        return
    relay, gateway, neighbour, address = "198.51.100.2", "10.199.0.254", "10.199.0.5", "10.98.0.2"
    with netns.Topology("privm") as topo:
        client, router = topo.namespace("client"), topo.namespace("router")
        lan, _ = topo.veth(client, "10.199.0.1/24", router, gateway + "/24")
        client.run(["ip", "route", "add", "default", "via", gateway])
        client.run(["ip", "route", "add", "203.0.113.9/32", "dev", lan])
        client.run(["ip", "route", "add", "198.51.100.7/32", "via", gateway])
        before = client.output(["ip", "-4", "route", "show"])
        devtun = os.path.join(work, "devtun-misuse")
        os.makedirs(devtun, exist_ok=True)
        inner = ("mount -t tmpfs -o mode=0755 quorvel-devtun '%s' && mknod -m 0666 '%s/tun' c 10 200 && "
                 "mount --bind '%s/tun' /dev/net/tun && exec \"$@\"") % (devtun, devtun, devtun)
        tool = [os.path.join(binary, "quorvel"), "--quorvel-program=privilege_helper", "misuse", address, neighbour,
                relay, lan, gateway]
        env = user_env(work, pk, {"NO_COLOR": "1"})

        def start(sudo, program=tool):
            if sudo:
                full = dict(env, SUDO_UID=str(user.uid), SUDO_GID=str(user.gid), SUDO_USER=user.name)
                argv = ["env", "-i", *("%s=%s" % kv for kv in full.items()), *program]
            else:
                argv = user.as_user(["env", "-i", *("%s=%s" % kv for kv in env.items()), *program])
            driver = subprocess.Popen(
                client.command(["unshare", "--mount", "--propagation", "private", "sh", "-c", inner, "sh", *argv]),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                start_new_session=True)
            topo.processes.append(driver)
            return driver, LineReader(driver.stdout)

        def leftovers():
            """What of the program's is still there: the adapter, its routes, the QUIC table."""
            left = []
            if client.run(["ip", "link", "show", "dev", "Quorvel"], check=False).returncode == 0:
                left.append("link Quorvel")
            routes = client.output(["ip", "-4", "route", "show"])
            left += [l for l in routes.splitlines() if l.startswith(("0.0.0.0/1", "128.0.0.0/1", relay))]
            quic_table = "Quorvel-BlockQUIC-%d" % user.uid
            if client.run(["nft", "list", "table", "inet", quic_table], check=False).returncode == 0:
                left.append("table " + quic_table)
            return left

        def ready(how, out):
            line = out.next_matching(("READY", "ERROR", "NO BROKER"), 30)
            check(line == "READY", "%s: the program's adapter, routes and table are made through the broker (%s)" % (
                how, line))
            if line != "READY":
                print("\n".join(out.all), flush=True)
            return line == "READY"

        def ended(how, driver):
            try:
                driver.wait(timeout=netns.scaled(30))
            except subprocess.TimeoutExpired:
                check(False, "%s: the broker ends with its program" % how)
                return
            left = leftovers()
            check(not left, "%s: after the program's end nothing of it is left (%s)" % (how, left))
            check(client.output(["ip", "-4", "route", "show"]) == before,
                  "%s: the routing table is what it was, the foreign host routes included" % how)

        # The file capability: refusals, then a persistent adapter while it runs.
        driver, out = start(False)
        replies = {}
        for key in ("neighbour", "foreign-dev", "foreign-via", "quic-53", "quic-table"):
            line = out.next_matching(key + ":", 30) or ""
            replies[key] = line.partition(": ")[2]
        check(replies["neighbour"].startswith("error Refused: ") and "on a network of this machine" in
              replies["neighbour"], "a neighbour's address on a connected network is refused (%s)" % replies["neighbour"])
        table = client.output(["ip", "-4", "route", "show"])
        for key, route in (("foreign-dev", "203.0.113.9 dev %s" % lan), ("foreign-via", "198.51.100.7 via " + gateway)):
            check(not replies[key].startswith("ok 0") and any(l.startswith(route) for l in table.splitlines()),
                  "a delete of the host route %s the program did not add is refused (%s)" % (route, replies[key]))
        for key in ("quic-53", "quic-table"):
            check(replies[key] == "error Refused: an nft script the program does not use",
                  "a QUIC script of %s is refused (%s)" % (
                      "port 53" if key == "quic-53" else "another table", replies[key]))
        check(client.run(["nft", "list", "table", "inet", "Quorvel-BlockNTP"], check=False).returncode != 0,
              "no table of another name was made")
        if ready("file capability", out):
            check(any(l.startswith("0.0.0.0/1 dev Quorvel proto 81") for l in
                      client.output(["ip", "-4", "route", "show"]).splitlines()),
                  "the split routes carry the program's protocol number")
            driver.stdin.write("persist\n")
            driver.stdin.flush()
            vanished = out.next_matching(("VANISHED", "STILL", "ERROR"), 40) or ""
            check(vanished.startswith("VANISHED"),
                  "an adapter the program makes persistent is deleted while it runs, its descriptor tells (%s)" %
                  vanished)
            check(client.run(["ip", "link", "show", "dev", "Quorvel"], check=False).returncode != 0,
                  "the persistent adapter is gone while the program still runs")
        driver.stdin.close()
        ended("persistent, file capability", driver)

        # Made persistent, then at once the end.
        driver, out = start(False)
        if ready("persistent at the end", out):
            driver.stdin.write("persist-end\n")
            driver.stdin.flush()
        ended("persistent at the end, file capability", driver)

        # A child of the program keeps the adapter's descriptor after it ends.
        driver, out = start(False)
        if ready("held", out):
            driver.stdin.write("hold\n")
            driver.stdin.flush()
            held = (out.next_matching("HELD", 20) or "HELD 0").split()[1]
            ended("adapter descriptor held by a child", driver)
            check(held != "0" and os.path.exists("/proc/" + held), "the child still holds the descriptor (%s)" % held)
            if held != "0":
                os.kill(int(held), signal.SIGKILL)

        # The program stops reading its replies and ends while a child keeps
        # its socket: the broker still sees the end and takes everything back.
        driver, out = start(False)
        if ready("replies unread", out):
            driver.stdin.write("flood\n")
            driver.stdin.flush()
            _, sent, child = (out.next_matching("FLOODED", 40) or "FLOODED 0 0").split()
            started = time.monotonic()
            undone = netns.wait_for(lambda: not leftovers(), 2)
            took = time.monotonic() - started
            check(int(sent) > 100 and undone,
                  "a program that sends %s requests, reads none of their replies and ends with a child holding its socket "
                  "has everything undone within 2 s (%.2f s, left: %s)" % (sent, took, leftovers()))
            ended("replies unread, socket held by a child", driver)
            if child != "0":
                os.kill(int(child), signal.SIGKILL)

        foreign_links(client, start, tool[:2] + ["foreign"])
        own_routes_only(client, start, tool[:2] + ["routes", address, relay, lan, gateway], relay, lan, gateway)

        # Started as root for the user: the user kills the broker with -9.
        driver, out = start(True)
        if ready("root-started", out):
            below = descendants(driver.pid)
            brokers = [p for p in below if comm(p) == "quorvel"]
            as_user = [p for p in brokers if proc_field(p, "Uid") == str(user.uid)]
            keepers = [p for p in brokers if proc_field(p, "Uid") == "0"]
            check(len(as_user) == 1 and len(keepers) == 1,
                  "the broker runs as the user, its keeper as root (%s, %s)" % (as_user, keepers))
            if as_user and keepers:
                refused = subprocess.run(user.as_user(["kill", "-9", str(keepers[0])]), capture_output=True,
                                         text=True)
                check(refused.returncode != 0 and os.path.exists("/proc/%d" % keepers[0]),
                      "the user cannot signal the keeper (%s)" % refused.stderr.strip())
                killed = subprocess.run(user.as_user(["kill", "-9", str(as_user[0])]), capture_output=True, text=True)
                check(killed.returncode == 0, "the user can kill the broker itself (%s)" % killed.stderr.strip())
                started = time.monotonic()
                gone = netns.wait_for(lambda: not leftovers(), 15)
                check(gone, "after the broker's kill -9 the keeper took the adapter, routes and table back (%s)" %
                      leftovers())
                print("keeper clean-up after kill -9: %.2f s (limit 15 s)" % (time.monotonic() - started), flush=True)
                check(netns.wait_for(lambda: not os.path.exists("/proc/%d" % keepers[0]), 15),
                      "the keeper ends once it has taken everything back")
        driver.stdin.close()
        ended("root-started, broker killed", driver)


# A root process holding a TUN device "Quorvel" of its own (not persistent).
TUN_HOLDER = (
    "import fcntl, os, struct, sys\n"
    "fd = os.open('/dev/net/tun', os.O_RDWR)\n"
    "fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH22x', b'Quorvel', 0x0001 | 0x1000))\n"
    "print('UP', flush=True)\n"
    "sys.stdin.read()\n")


def foreign_links(client, start, program):
    """A link named "Quorvel" the broker did not make: root's veth and a
    live TUN device of another process are neither deleted nor routed
    through, nor given DNS; a persistent TUN device an earlier run left is
    deleted before the program starts."""
    def veth():
        client.run(["ip", "link", "add", "Quorvel", "type", "veth", "peer", "name", "qvpeer"])
        client.run(["ip", "link", "set", "qvpeer", "up"])

    def live_tun():
        holder = subprocess.Popen(client.command(["python3", "-c", TUN_HOLDER]), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        check(holder.stdout.readline().strip() == "UP", "another process holds a TUN device Quorvel")
        return holder

    def leftover_tun():
        client.run(["ip", "tuntap", "add", "dev", "Quorvel", "mode", "tun"])

    for how, make, kept in (("root's veth", veth, True), ("another process's live TUN device", live_tun, True),
                            ("a persistent TUN device left by an earlier run", leftover_tun, False)):
        holder = make()
        client.run(["ip", "link", "set", "Quorvel", "up"])
        driver, out = start(False, program)
        replies = {}
        for key in ("at-start", "delete", "split", "dns"):
            replies[key] = (out.next_matching(key + ":", 30) or "").partition(": ")[2]
        try:
            driver.wait(timeout=netns.scaled(30))
        except subprocess.TimeoutExpired:
            check(False, "%s: the broker ends with its program" % how)
        there = client.run(["ip", "link", "show", "dev", "Quorvel"], check=False).returncode == 0
        routed = [l for l in client.output(["ip", "-4", "route", "show"]).splitlines() if l.startswith("0.0.0.0/1")]
        if kept:
            check(replies["at-start"] == "present" and there, "%s named Quorvel is left as it is (%s, %s)" % (
                how, replies["at-start"], "there" if there else "deleted"))
            for key in ("delete", "split", "dns"):
                check(replies[key] == "error Refused: the link Quorvel is not the adapter the broker made for the "
                      "program", "%s: the %s request is refused (%s)" % (how, key, replies[key]))
        else:
            check(replies["at-start"] == "absent" and not there,
                  "%s is deleted before the program starts (%s)" % (how, replies["at-start"]))
        check(not routed, "%s: nothing is routed through it (%s)" % (how, routed))
        if holder is not None:
            holder.stdin.close()
            holder.wait(timeout=netns.scaled(10))
        client.run(["ip", "link", "delete", "dev", "Quorvel"], check=False)


def own_routes_only(client, start, program, relay, lan, gateway):
    """The broker deletes only routes it added for its program: another
    member's relay route, made by their broker with the same protocol
    number, stays (refused with a reason); one no one made is answered as
    `ip` answers. And it names the adapter by its index in a way no link's
    name can take: with a link named if<index of the adapter> there, the
    split routes still go through the adapter, and the adapter's deletion
    deletes the adapter, not that link."""
    foreign = "198.51.100.8"
    client.run(["ip", "route", "add", foreign + "/32", "via", gateway, "dev", lan, "proto", "81"])
    driver, out = start(False, program + [foreign])
    line = out.next_matching(("ADAPTER", "ERROR", "NO BROKER"), 30) or ""
    check(line.startswith("ADAPTER "), "the program's adapter is made (%s)" % line)
    if not line.startswith("ADAPTER "):
        print("\n".join(out.all), flush=True)
        driver.kill()
        return
    decoy = "if" + line.split()[1]
    client.run(["ip", "link", "add", decoy, "type", "veth", "peer", "name", "qvdecoy"])
    client.run(["ip", "link", "set", decoy, "up"])

    def replies(keys):
        return {key: (out.next_matching(key + ":", 30) or "").partition(": ")[2] for key in keys}

    def routes():
        return client.output(["ip", "-4", "route", "show"]).splitlines()

    driver.stdin.write("go\n")
    driver.stdin.flush()
    added = replies(("add-relay", "add-low", "add-high", "foreign-81", "gone"))
    check(out.next_matching("ROUTED", 30) == "ROUTED", "the routes are asked for")
    for key in ("add-relay", "add-low", "add-high"):
        check(added[key] == "ok 0", "%s: the program's own route is added (%s)" % (key, added[key]))
    table = routes()
    for half in ("0.0.0.0/1", "128.0.0.0/1"):
        check(any(l.startswith(half + " dev Quorvel ") for l in table),
              "with a link named %s there, the split route %s goes through the adapter (%s)" % (decoy, half, table))
    check(not any((" dev %s " % decoy) in l + " " for l in table), "nothing is routed through %s" % decoy)
    check(added["foreign-81"].startswith("error Refused: ") and "not one the broker added" in added["foreign-81"],
          "the delete of another member's proto 81 relay route is refused with a reason (%s)" % added["foreign-81"])
    check(any(l.startswith(foreign + " via %s dev %s proto 81" % (gateway, lan)) for l in table),
          "another member's relay route stays (%s)" % table)
    check(added["gone"] == "ok 2 RTNETLINK answers: No such process",
          "the delete of a route no one made is answered as ip answers it (%s)" % added["gone"])
    driver.stdin.write("go\n")
    driver.stdin.flush()
    deleted = replies(("del-low", "del-high", "del-relay", "delete"))
    check(out.next_matching("DONE", 30) == "DONE", "the deletions are asked for")
    for key in ("del-low", "del-high", "del-relay", "delete"):
        check(deleted[key] == "ok 0", "%s: what the broker made is deleted (%s)" % (key, deleted[key]))
    table = routes()
    check(not any(l.startswith(("0.0.0.0/1", "128.0.0.0/1", relay + " ")) for l in table),
          "its own split and relay routes are gone (%s)" % table)
    check(any(l.startswith(foreign + " ") for l in table), "another member's relay route is still there")
    check(client.run(["ip", "link", "show", "dev", "Quorvel"], check=False).returncode != 0,
          "the adapter's deletion deleted the adapter")
    check(client.run(["ip", "link", "show", "dev", decoy], check=False).returncode == 0,
          "the link named %s is still there" % decoy)
    driver.stdin.close()
    try:
        driver.wait(timeout=netns.scaled(30))
    except subprocess.TimeoutExpired:
        check(False, "the broker ends with its program")
    client.run(["ip", "link", "delete", "dev", decoy], check=False)
    client.run(["ip", "route", "del", foreign + "/32", "via", gateway, "dev", lan, "proto", "81"], check=False)


def tunnel(work, user, binary, pk):
    with netns.Topology("priv") as topo:
        client, router = topo.namespace("client"), topo.namespace("router")
        client_if, _ = topo.veth(client, "192.0.2.2/24", router, "192.0.2.1/24")
        client.run(["ip", "route", "add", "default", "via", "192.0.2.1"])
        devtun = os.path.join(work, "devtun")
        os.mkdir(devtun, 0o755)
        # Inside its own mount namespace the device node gets the mode that
        # desktop distributions ship; the host's stays as it is.
        inner = ("mount -t tmpfs -o mode=0755 quorvel-devtun '%s' && mknod -m 0666 '%s/tun' c 10 200 && "
                 "mount --bind '%s/tun' /dev/net/tun && exec \"$@\"") % (devtun, devtun, devtun)
        helper = user.as_user(["env", "-i", *("%s=%s" % kv for kv in user_env(work, pk, {"NO_COLOR": "1"}).items()),
                               os.path.join(binary, "privilege_helper"), "tunnel", "10.99.0.2",
                               "198.51.100.2:51820"])
        before = calls(pk)
        driver = subprocess.Popen(
            client.command(["unshare", "--mount", "--propagation", "private", "sh", "-c", inner, "sh", *helper]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True)
        topo.processes.append(driver)
        out = LineReader(driver.stdout)
        connected = out.next_matching(("CONNECTED", "ERROR"), 30)
        check(connected == "CONNECTED", "the helper connects in the namespace through the broker (%s)" % connected)
        check(calls(pk) == before + 1, "the tunnel helper went through pkexec")
        if connected != "CONNECTED":
            print("\n".join(out.all), flush=True)
            return
        table = client.output(["ip", "-4", "route", "show"])
        print(table, flush=True)
        check(any(l.startswith("198.51.100.2 via 192.0.2.1 dev %s" % client_if) for l in table.splitlines()),
              "host route to the relay through the previous gateway")
        for half in ("0.0.0.0/1", "128.0.0.0/1"):
            check(any(l.startswith("%s dev Quorvel" % half) and "metric 5" in l for l in table.splitlines()),
                  "split route %s on the adapter at metric 5" % half)
        driver.stdin.write("disconnect\n")
        driver.stdin.flush()
        check(out.next_matching(("OK", "ERROR"), 20) == "OK", "disconnect succeeds")
        driver.wait(timeout=netns.scaled(20))
        table = client.output(["ip", "-4", "route", "show"])
        check("Quorvel" not in table and "0.0.0.0/1" not in table, "the routes are gone after disconnect")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--client", "--launcher", "--helper", "--pkexec", "--inject"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    netns.skip_unless_available(["useradd", "userdel", "setpriv", "unshare", "mknod", "Xvfb", "xauth",
                                 "dbus-run-session", "gnome-keyring-daemon", "secret-tool", "gdbus"])
    # The stand-in must run setuid from the scratch folder.
    with user_in_scratch_folder("quorvel-priv-", "qvpriv") as (work, user):
        binary, pk = lay_out(args, work, user)
        started = time.monotonic()
        desktop_session(work, user, binary, pk)
        refused_prompt(work, user, binary, pk)
        as_root_unchanged(binary)
        launcher(work, user, binary, pk)
        tunnel(work, user, binary, pk)
        print("took %.1f s" % (time.monotonic() - started), flush=True)
    if failures:
        print("FAILED: %d check(s)" % len(failures), flush=True)
        sys.exit(1)
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
