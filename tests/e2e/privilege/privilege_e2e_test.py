#!/usr/bin/env python3
"""The program as a desktop user starts it, not as root.

A temporary unprivileged user (made with useradd, removed afterwards) gets
its own X server, session bus and unlocked keyring; a stand-in pkexec
(setuid root, reachable only by that user) does what the real one does.
Checked (session_test.sh, as the user): the relaunched copy runs with the
user's ids and only CAP_NET_ADMIN (effective, permitted, inheritable; it is
ambient only while a network tool starts, so the web view's processes hold
none), its tray is on the user's bus, a second start with a deep link
reaches it without a prompt, credentials land in the user's keyring, Quit
and a start-up failure give the copy's own status. Checked here: a refused
prompt gives status 1 and one line saying how to grant the right; a tunnel
connect by the elevated helper in a network namespace adds its routes
(with `ip` run as the user, holding the capability it inherited; the
namespace's own mount namespace gives /dev/net/tun the mode desktop
distributions ship, 0666); as root without a user to act for nothing
changes; the capability launcher hands only CAP_NET_ADMIN on.

    privilege_e2e_test.py --client quorvel_client --launcher quorvel --helper ... --pkexec ...
"""

import argparse
import grp
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from line_reader import LineReader  # noqa: E402

NET_ADMIN_ONLY = "0000000000001000"
failures = []


def check(condition, message):
    print(("ok: " if condition else "FAIL: ") + message, flush=True)
    if not condition:
        failures.append(message)


def user_env(work, pk, extra=None):
    env = {
        "PATH": "%s:/usr/local/bin:/usr/bin:/bin" % pk,
        "HOME": os.path.join(work, "home"),
        "XDG_RUNTIME_DIR": os.path.join(work, "runtime"),
        "TMPDIR": os.path.join(work, "tmp"),
        "LANG": "C.UTF-8",
    }
    env.update(extra or {})
    return env


class TempUser:
    def __init__(self, work):
        self.name = "qvpriv" + netns.unique_suffix()
        subprocess.run(["useradd", "-M", "-U", "-s", "/bin/sh", "-d", os.path.join(work, "home"), self.name],
                       check=True, capture_output=True, text=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def as_user(self, args):
        return ["setpriv", "--reuid=%d" % self.uid, "--regid=%d" % self.gid, "--init-groups", "--", *args]

    def kill_leftovers(self):
        """Processes of this temporary user only (a keyring daemon, say)."""
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.stat("/proc/" + entry).st_uid == self.uid:
                    os.kill(int(entry), signal.SIGKILL)
            except OSError:
                pass

    def remove(self):
        # A process killed a moment ago may still be counted as the user's.
        for _ in range(30):
            self.kill_leftovers()
            if subprocess.run(["userdel", self.name], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        else:
            subprocess.run(["userdel", "-f", self.name], capture_output=True)
        try:
            grp.getgrnam(self.name)
            subprocess.run(["groupdel", self.name], capture_output=True)
        except KeyError:
            pass


def lay_out(args, work, user):
    """bin/: the programs, root's; pk/: the setuid stand-in, only the user
    may enter; home, runtime, tmp, out: the user's."""
    binary = os.path.join(work, "bin")
    os.mkdir(binary, 0o755)
    for source, name in ((args.client, "quorvel_client"), (args.launcher, "quorvel"),
                         (args.helper, "privilege_helper")):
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


def desktop_session(work, user, binary, pk):
    script = os.path.join(work, "session_test.sh")
    shutil.copy(os.path.join(HERE, "session_test.sh"), script)
    shutil.copy(os.path.join(HERE, "..", "lib", "desktop_test.sh"), os.path.join(work, "desktop_test.sh"))
    os.chmod(script, 0o755)
    command = user.as_user(["env", "-i", *("%s=%s" % kv for kv in user_env(work, pk).items()),
                            "xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -nolisten tcp",
                            "dbus-run-session", "--", script, binary, pk, os.path.join(work, "out")])
    try:
        session = subprocess.run(command, capture_output=True, text=True, timeout=90, start_new_session=True)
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
                             capture_output=True, text=True, timeout=30)
    finally:
        os.unlink(marker)
    check(calls(pk) == before + 1, "the refused start asked pkexec")
    check(ran.returncode == 1, "a refused prompt gives status 1 (%d)" % ran.returncode)
    lines = [l for l in ran.stderr.splitlines() if l.strip()]
    check(len(lines) == 1 and "network-administration right" in lines[0] and "setcap cap_net_admin+ep" in lines[0],
          "one line says what is needed and how to grant it: %r" % ran.stderr)


def as_root_unchanged(binary):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root"}
    ran = subprocess.run([os.path.join(binary, "privilege_helper"), "whoami"], capture_output=True, text=True,
                         env=env, timeout=20)
    full = open("/proc/self/status").read().split("CapEff:")[1].split()[0]
    check(ran.stdout.strip() == "uid=0 CapEff=%s CapAmb=0000000000000000" % full,
          "run as root for itself, the program keeps root as it is (%s)" % ran.stdout.strip())


def launcher(work, user, binary, pk):
    """The one file with the file capability hands exactly CAP_NET_ADMIN on
    to quorvel_client, which carries none itself."""
    if shutil.which("setcap") is None:
        print("note: setcap missing; the launcher check is skipped", flush=True)
        return
    # The install step refuses a program that others could swap.
    os.chmod(os.path.join(binary, "quorvel_client"), 0o775)
    refused = subprocess.run([os.path.join(TOP, "scripts", "install-caps"), binary], capture_output=True, text=True)
    os.chmod(os.path.join(binary, "quorvel_client"), 0o755)
    check(refused.returncode == 1 and "writable by no one else" in refused.stderr,
          "install-caps refuses a group-writable program (%s)" % refused.stderr.strip())
    shutil.copy(os.path.join(binary, "privilege_helper"), os.path.join(binary, "quorvel_client.real"))
    os.rename(os.path.join(binary, "quorvel_client"), os.path.join(binary, "quorvel_client.app"))
    os.rename(os.path.join(binary, "quorvel_client.real"), os.path.join(binary, "quorvel_client"))
    try:
        subprocess.run([os.path.join(TOP, "scripts", "install-caps"), binary], check=True, capture_output=True)
        caps = subprocess.run(["getcap", os.path.join(binary, "quorvel"), os.path.join(binary, "quorvel_client")],
                              capture_output=True, text=True).stdout
        check("quorvel cap_net_admin=ep" in caps and "quorvel_client" not in caps,
              "install-caps gives the launcher alone the right (%s)" % caps.strip())
        before = calls(pk)
        ran = subprocess.run(user.as_user(["env", "-i", *("%s=%s" % kv for kv in user_env(work, pk).items()),
                                           os.path.join(binary, "quorvel"), "whoami", "tmpdir"]),
                             capture_output=True, text=True, timeout=20)
        expected = "uid=%d CapEff=%s CapAmb=%s TMPDIR=%s" % (user.uid, NET_ADMIN_ONLY, "0" * 16,
                                                             os.path.join(work, "tmp"))
        check(ran.stdout.strip() == expected,
              "the launcher hands on CAP_NET_ADMIN alone and TMPDIR, without a prompt (%s%s)" % (ran.stdout.strip(),
                                                                                      ran.stderr.strip()))
        check(calls(pk) == before, "the launcher needs no pkexec")
        # Started as quorvel_client (a menu entry, a deep link), the program
        # takes the right from the launcher beside it instead of prompting.
        ran = subprocess.run(user.as_user(["env", "-i", *("%s=%s" % kv for kv in user_env(work, pk).items()),
                                           os.path.join(binary, "quorvel_client"), "whoami"]),
                             capture_output=True, text=True, timeout=20)
        check(ran.stdout.strip() == "uid=%d CapEff=%s CapAmb=%s" % (user.uid, NET_ADMIN_ONLY, "0" * 16)
              and calls(pk) == before,
              "started directly, the program goes through the launcher, not pkexec (%s%s)" % (
                  ran.stdout.strip(), ran.stderr.strip()))
    finally:
        # Without it the remaining starts go through pkexec again.
        subprocess.run(["setcap", "-r", os.path.join(binary, "quorvel")], capture_output=True)
        os.replace(os.path.join(binary, "quorvel_client.app"), os.path.join(binary, "quorvel_client"))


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
        check(connected == "CONNECTED", "the elevated helper connects in the namespace (%s)" % connected)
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
        driver.wait(timeout=20)
        table = client.output(["ip", "-4", "route", "show"])
        check("Quorvel" not in table and "0.0.0.0/1" not in table, "the routes are gone after disconnect")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--client", "--launcher", "--helper", "--pkexec"):
        parser.add_argument(name, required=True)
    args = parser.parse_args()
    netns.skip_unless_available(["useradd", "userdel", "setpriv", "unshare", "mknod", "xvfb-run",
                                 "dbus-run-session", "gnome-keyring-daemon", "secret-tool", "gdbus"])
    # The stand-in must run setuid from the scratch folder.
    work = tempfile.mkdtemp(prefix="quorvel-priv-")
    os.chmod(work, 0o755)
    if os.statvfs(work).f_flag & os.ST_NOSUID:
        shutil.rmtree(work)
        netns.skip("the temporary folder is mounted nosuid")
    try:
        user = TempUser(work)
    except subprocess.CalledProcessError as e:
        shutil.rmtree(work)
        netns.skip("cannot create a temporary user: " + (e.stderr or "").strip())
    try:
        binary, pk = lay_out(args, work, user)
        started = time.monotonic()
        desktop_session(work, user, binary, pk)
        refused_prompt(work, user, binary, pk)
        as_root_unchanged(binary)
        launcher(work, user, binary, pk)
        tunnel(work, user, binary, pk)
        print("took %.1f s" % (time.monotonic() - started), flush=True)
    finally:
        user.remove()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("FAILED: %d check(s)" % len(failures), flush=True)
        sys.exit(1)
    print("PASSED", flush=True)


if __name__ == "__main__":
    main()
