"""Network namespaces for end-to-end tests.

Every change a test makes to the network happens inside namespaces it
creates here; the host's own routes, addresses and firewall are never
touched. Names are unique per run, so parallel test runs do not clash, and
everything made is removed when the topology closes, also on failure.

    import sys; sys.path.insert(0, "<repo>/tests/e2e/lib")
    import netns

    netns.skip_unless_available(["wireguard-go", "wg"])   # exit 77 = skipped
    with netns.Topology("wg") as topo:
        client = topo.namespace("client")
        relay = topo.namespace("relay")
        topo.veth(client, "198.51.100.2/24", relay, "198.51.100.1/24")
        relay.run(["ip", "addr"])                        # runs inside the namespace
        server = relay.spawn(["iperf3", "-s"])           # killed on close
        client.run(["ping", "-c", "1", "198.51.100.1"])
        work = topo.temp_dir("keys")                     # removed on close

Addresses must come from the TEST-NET ranges (192.0.2.0/24, 198.51.100.0/24,
203.0.113.0/24) or 10.0.0.0/8; nothing routes out of these namespaces.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77  # the exit status CTest treats as "skipped" (SKIP_RETURN_CODE)

# sysctl and tc live in the sbin folders, which a root shell reached through
# plain `su` leaves off PATH; the tests and everything they start need them.
_path = os.environ.get("PATH", "").split(os.pathsep)
os.environ["PATH"] = os.pathsep.join(
    [p for p in _path if p] + [d for d in ("/usr/local/sbin", "/usr/sbin", "/sbin") if d not in _path])


def skip(reason):
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP)


def unavailable_reason(programs=()):
    """Why this machine cannot run namespace tests, or None when it can."""
    if os.geteuid() != 0:
        return "needs root (network namespaces, TUN devices)"
    if shutil.which("ip") is None:
        return "needs iproute2 (ip)"
    for program in programs:
        if shutil.which(program) is None:
            return f"needs {program}"
    probe = f"qvprobe{os.getpid()}"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"cannot create a network namespace: {made.stderr.strip()}"
    subprocess.run(["ip", "netns", "delete", probe], capture_output=True)
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    return None


def skip_unless_available(programs=()):
    reason = unavailable_reason(programs)
    if reason:
        skip(reason)


def unique_suffix():
    return f"{os.getpid() % 100000}{random.randrange(16**3):03x}"


class Namespace:
    def __init__(self, topology, name):
        self.topology = topology
        self.name = name

    def command(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, args, check=True, timeout=60, **kwargs):
        """Runs a command inside the namespace; returns CompletedProcess.
        `timeout` is multiplied by the run's time scale."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        result = subprocess.run(self.command(args), timeout=None if timeout is None else scaled(timeout), **kwargs)
        if check and result.returncode != 0:
            raise RuntimeError(
                f"[{self.name}] {' '.join(args)} failed ({result.returncode}): "
                f"{(result.stderr or '').strip()} {(result.stdout or '').strip()}")
        return result

    def output(self, args, **kwargs):
        return self.run(args, **kwargs).stdout

    def spawn(self, args, **kwargs):
        """Starts a long-running command inside the namespace; it is stopped
        when the topology closes (or earlier with Topology.stop)."""
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        kwargs.setdefault("stderr", subprocess.DEVNULL)
        process = subprocess.Popen(self.command(args), start_new_session=True, **kwargs)
        self.topology.processes.append(process)
        return process


class Topology:
    """A set of namespaces and veth pairs that lives for one `with` block."""

    def __init__(self, tag):
        self.tag = tag
        self.suffix = unique_suffix()
        self.namespaces = []
        self.processes = []
        self.temp_dirs = []
        self._home = None
        self._veth_count = 0
        self._previous_handlers = {}

    def __enter__(self):
        # A test killed by its runner (timeout) still cleans up.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            self._previous_handlers[sig] = signal.signal(sig, self._on_signal)
        return self

    def __exit__(self, *exc):
        self.close()
        for sig, handler in self._previous_handlers.items():
            signal.signal(sig, handler)
        return False

    def _on_signal(self, signum, frame):
        # Unwind first, and let __exit__ clean up: closing from inside the
        # handler would run inside whatever it interrupted, and a wait on a
        # spawned process that was interrupted holds that process's wait lock,
        # so stopping it from here could not reap it until both timeouts ran out.
        sys.exit(128 + signum)

    def name_for(self, role):
        return f"qv-{self.tag}-{role}-{self.suffix}"

    def ifname(self, short):
        """An interface name unique to this run (at most 15 characters)."""
        return f"{short}{self.suffix}"[:15]

    def temp_dir(self, purpose):
        """A private folder (keys, logs) that is removed when the topology
        closes, also on failure."""
        path = tempfile.mkdtemp(prefix=f"qv-{self.tag}-{purpose}-")
        self.temp_dirs.append(path)
        return path

    def private_home(self):
        """What points a program of this run at folders of its own: HOME and
        the XDG folders, one set for the whole topology (a program started
        again finds what it wrote), removed with it. Without them every run
        shares the account's real folders: the record of tunnel changes in
        ~/.config/quorvel, which a connect in another run would undo and
        rewrite. The invoking account's ids go too (as root, the program
        would take that account's folders instead)."""
        if self._home is None:
            home = self.temp_dir("home")
            self._home = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                          "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                          "XDG_CACHE_HOME": os.path.join(home, ".cache")}
        return dict(self._home)

    def env_with_private_home(self, base=None, **extra):
        """`base` (this process's environment unless given) with this run's
        private_home() and `extra`, less the invoking account's ids."""
        env = {k: v for k, v in (os.environ if base is None else base).items()
               if k not in ("SUDO_UID", "PKEXEC_UID")}
        env.update(self.private_home())
        env.update(extra)
        return env

    def namespace(self, role):
        name = self.name_for(role)
        subprocess.run(["ip", "netns", "add", name], check=True, capture_output=True)
        ns = Namespace(self, name)
        self.namespaces.append(ns)
        ns.run(["ip", "link", "set", "lo", "up"])
        return ns

    def veth(self, ns_a, cidr_a, ns_b, cidr_b):
        """Joins two namespaces with a veth pair and gives each end its
        address; returns the two interface names."""
        n = self._veth_count
        self._veth_count += 1
        end_a, end_b = self.ifname(f"va{n}"), self.ifname(f"vb{n}")
        ns_a.run(["ip", "link", "add", end_a, "type", "veth", "peer", "name", end_b, "netns", ns_b.name])
        ns_a.run(["ip", "addr", "add", cidr_a, "dev", end_a])
        ns_b.run(["ip", "addr", "add", cidr_b, "dev", end_b])
        for ns, end in ((ns_a, end_a), (ns_b, end_b)):
            # Duplicate detection on a private wire only delays the
            # link-local address (and its route) by a second.
            ns.run(["sysctl", "-q", "-w", f"net.ipv6.conf.{end}.accept_dad=0"], check=False)
            ns.run(["ip", "link", "set", end, "up"])
        # The kernel finishes bringing a link up on its own time: carrier,
        # then (where IPv6 is on) the link-local address and its local route.
        # Wait for both, so that a test's snapshot of addresses or routes
        # does not change under it a moment later.
        for ns, end in ((ns_a, end_a), (ns_b, end_b)):
            if not wait_for(lambda: link_settled(ns, end), 10):
                print(f"note: [{ns.name}] {end} is not settled after 10 s: "
                      + ns.output(["ip", "addr", "show", "dev", end], check=False).strip(), flush=True)
        return end_a, end_b

    def stop(self, process, timeout=5):
        """Stops a spawned process (SIGTERM, then SIGKILL)."""
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait(timeout=timeout)

    def close(self):
        for process in reversed(self.processes):
            try:
                self.stop(process)
            except Exception:  # keep cleaning up
                pass
        self.processes = []
        for ns in reversed(self.namespaces):
            # Processes still inside (started by hand) would keep it alive.
            pids = subprocess.run(["ip", "netns", "pids", ns.name], capture_output=True, text=True).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            subprocess.run(["ip", "netns", "delete", ns.name], capture_output=True)
        self.namespaces = []
        for path in reversed(self.temp_dirs):
            shutil.rmtree(path, ignore_errors=True)
        self.temp_dirs = []


def link_settled(ns, name):
    """True once interface `name` has carrier and, unless IPv6 is off for it
    (or absent from the kernel, or makes no link-local address), a link-local
    address past duplicate detection with its local route."""
    link = ns.run(["ip", "-o", "link", "show", "dev", name], check=False).stdout
    if "LOWER_UP" not in link:
        return False
    ipv6_off = ns.run(["sysctl", "-n", f"net.ipv6.conf.{name}.disable_ipv6"], check=False)
    if ipv6_off.returncode != 0 or ipv6_off.stdout.strip() == "1":
        return True
    mode = ns.run(["sysctl", "-n", f"net.ipv6.conf.{name}.addr_gen_mode"], check=False).stdout.strip()
    if mode == "1":  # no address generation: no link-local address comes
        return True
    addresses = ns.run(["ip", "-6", "-o", "addr", "show", "dev", name, "scope", "link"], check=False).stdout
    if "inet6 fe80:" not in addresses or "tentative" in addresses:
        return False
    local = ns.run(["ip", "-6", "route", "show", "table", "local", "dev", name], check=False).stdout
    return "local fe80:" in local


def time_scale():
    """How many times slower than a plain build this run may be: the
    sanitizer preset's tests set QUORVEL_TEST_TIME_SCALE. A limit that
    stands for how long the product takes is multiplied by it."""
    try:
        return max(1, int(os.environ.get("QUORVEL_TEST_TIME_SCALE") or 1))
    except ValueError:
        return 1


def scaled(seconds):
    """`seconds` times time_scale(): a limit on how long a program under
    test may take."""
    return seconds * time_scale()


def wait_for(predicate, timeout, interval=0.1):
    """Polls `predicate` until it returns a true value or `timeout` seconds
    pass; returns the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
