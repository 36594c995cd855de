#!/usr/bin/env python3
"""The namespace helpers themselves.

Checks: the tools in the sbin folders are found also when the caller's
PATH lacks them; a veth pair is settled when Topology.veth returns (carrier
on both ends, and where IPv6 is on, the link-local address and its local
route are in place), so the addresses and routes a test records right after
building its topology are those it finds later; the same with IPv6 switched
off in one namespace; closing the topology removes its namespaces and
folders; and a test stopped by SIGTERM while it waits for a process it
spawned ends at once and still removes its namespaces.
"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

failures = []


def check(ok, text):
    print(("ok   " if ok else "FAIL ") + text, flush=True)
    if not ok:
        failures.append(text)


def snapshot(ns):
    return "".join(ns.output(["ip", *family, what, "show", *table]) for family in (["-4"], ["-6"])
                   for what, table in (("addr", []), ("route", ["table", "all"])))


STOPPED_WHILE_WAITING = """
import sys, netns
with netns.Topology("sig") as topo:
    ns = topo.namespace("a")
    print(ns.name, flush=True)
    ns.spawn(["sleep", "60"]).wait()
"""


def stopped_while_waiting():
    child = subprocess.Popen([sys.executable, "-c", STOPPED_WHILE_WAITING], stdout=subprocess.PIPE, text=True,
                             cwd=os.path.dirname(os.path.abspath(__file__)))
    name = child.stdout.readline().strip()
    time.sleep(0.3)  # into the wait
    started = time.monotonic()
    child.send_signal(signal.SIGTERM)
    try:
        status = child.wait(timeout=netns.scaled(30))
    except subprocess.TimeoutExpired:
        child.kill()
        status = child.wait()
    took = time.monotonic() - started
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    check(status == 128 + signal.SIGTERM and took < 3 and name and name not in listed,
          f"SIGTERM during a wait ends the test in {took:.1f} s (status {status}) and removes {name}")


def main():
    netns.skip_unless_available(["sysctl", "tc"])
    stopped_while_waiting()
    # A caller whose PATH lacks the sbin folders still gets sysctl and tc.
    found = subprocess.run(
        [sys.executable, "-c", "import shutil, netns; print(shutil.which('sysctl'), shutil.which('tc'))"],
        capture_output=True, text=True, cwd=os.path.dirname(os.path.abspath(__file__)),
        env=dict(os.environ, PATH="/usr/local/bin:/usr/bin:/bin", PYTHONDONTWRITEBYTECODE="1"))
    check(found.returncode == 0 and "None" not in found.stdout,
          f"sysctl and tc are found without sbin on PATH ({found.stdout.strip()} {found.stderr.strip()})")
    with netns.Topology("lib") as topo:
        a, b = topo.namespace("a"), topo.namespace("b")
        c = topo.namespace("c")
        c.run(["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"], check=False)
        c.run(["sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"], check=False)
        end_a, end_b = topo.veth(a, "198.51.100.1/24", b, "198.51.100.2/24")
        topo.veth(b, "192.0.2.1/24", c, "192.0.2.2/24")
        before = {ns.name: snapshot(ns) for ns in (a, b, c)}
        for ns, end in ((a, end_a), (b, end_b)):
            check("LOWER_UP" in ns.output(["ip", "-o", "link", "show", "dev", end]), f"{end} has carrier")
        # Duplicate detection would finish about a second after the link
        # came up; anything still pending shows by then.
        time.sleep(2.5)
        for ns in (a, b, c):
            after = snapshot(ns)
            if after != before[ns.name]:
                print(f"before:\n{before[ns.name]}\nafter:\n{after}", flush=True)
            check(after == before[ns.name], f"addresses and routes in {ns.name} stay as veth() left them")
        check(a.run(["ping", "-c", "1", "-W", "2", "198.51.100.2"], check=False).returncode == 0,
              "the pair carries traffic at once")
        made = [ns.name for ns in topo.namespaces]
        folder = topo.temp_dir("x")
    listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    check(not [n for n in made if n in listed] and not os.path.exists(folder),
          "closing removes the namespaces and folders")
    print(f"{len(failures)} check(s) failed" if failures else "all checks passed", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
