#!/usr/bin/env python3
"""What the tunnel's path watch costs while another program keeps changing
its routes, and how soon a real loss is still seen meanwhile.

    client --- router --- relay (wireguard-go) --- target
 192.0.2.2  192.0.2.1  198.51.100.2  10.99.0.1   203.0.113.2
    |
    +-- churn0 172.30.0.1/24: another link, where the other routes lead

Everything runs in network namespaces made for the run. The client
namespace holds connect_driver (the real core, dispatcher, tunnel manager
and path watch) connected through the relay, and a second link carrying
0, 2,000, 20,000 and 100,000 routes of another program. For each table
size, with the tunnel connected:

1. the driver's CPU (all its threads) over a stretch with no changes, then
   over a stretch in which another program adds and deletes routes on the
   other link at a steady rate (`ip -batch`, ~200 changes/s by default): CPU
   in % of one core and in ms per 1,000 route changes, beside the limit of
   5 % of a core at 20,000 routes and ~200 changes/s;
2. while the changes go on, our split route 0.0.0.0/1 deleted: the time to
   the error state the page is told (limit: 1 s).

Needs root, wireguard-go, wg and ping.

    bench/path_watch/run_benchmark.py --driver build/default/tests/e2e/connect/quorvel_connect_driver
"""

import argparse
import glob
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from connect_setup import ADAPTER, connect_setup  # noqa: E402

OTHER_LINK, OTHER_PEER, OTHER_GATEWAY = "churn0", "churn1", "172.30.0.2"
CPU_LIMIT_PERCENT = 5.0
LIMIT_ROUTES = 20000
LOSS_LIMIT_S = 1.0


def cpu_seconds(pid):
    """CPU time of every thread of `pid` so far, from the scheduler's own
    nanosecond account (the tick-based /proc/PID/stat as a fallback)."""
    total = 0
    found = False
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
                found = True
        except (OSError, ValueError, IndexError):
            pass
    if found:
        return total / 1e9
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def other_route(i):
    """The i-th route of the other program: a /32 in 100.64.0.0/10."""
    return "100.%d.%d.%d/32" % (64 + (i >> 16), (i >> 8) & 0xFF, i & 0xFF)


class RouteBatch:
    """`ip -batch -` in the client namespace, fed line by line."""

    def __init__(self, client):
        self.process = subprocess.Popen(client.command(["ip", "-force", "-batch", "-"]), stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)

    def send(self, lines):
        self.process.stdin.write("".join(line + "\n" for line in lines))
        self.process.stdin.flush()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=120)


def fill_table(client, have, want):
    """Adds the other program's routes `have`..`want`-1 on the other link."""
    if want <= have:
        return
    batch = RouteBatch(client)
    for start in range(have, want, 5000):
        batch.send(["route add %s via %s dev %s" % (other_route(i), OTHER_GATEWAY, OTHER_LINK)
                    for i in range(start, min(start + 5000, want))])
    batch.close()


class Churn:
    """Another program changing its routes on the other link at `rate`
    changes a second: one route added, one deleted, in turn, each a change
    (a route of its own range, beside the table's)."""

    def __init__(self, client, rate):
        self.client, self.rate = client, rate
        self.changes = 0
        self._stop = threading.Event()
        self._thread = None

    def start(self):
        self.batch = RouteBatch(self.client)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        step = 0.01
        started = time.monotonic()
        next_at = started
        while not self._stop.is_set():
            due = int((time.monotonic() - started) * self.rate)
            lines = []
            while self.changes < due:
                n = self.changes // 2
                verb = "add" if self.changes % 2 == 0 else "del"
                lines.append("route %s %s via %s dev %s" % (verb, "100.127.%d.%d/32" % ((n >> 8) & 0xFF, n & 0xFF),
                                                             OTHER_GATEWAY, OTHER_LINK))
                self.changes += 1
            if lines:
                self.batch.send(lines)
            next_at += step
            time.sleep(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self._stop.set()
        self._thread.join()
        self.batch.close()


def measure_cpu(pid, seconds):
    wall0, cpu0 = time.monotonic(), cpu_seconds(pid)
    time.sleep(seconds)
    return cpu_seconds(pid) - cpu0, time.monotonic() - wall0


def ensure_connected(s):
    status = s.driver.ok("get_connection_status")
    if status["state"] != "connected":
        if isinstance(status["state"], dict):
            s.driver.call("disconnect")
        s.driver.ok("connect", {})
    if not netns.wait_for(s.carries, 10, interval=0.2):
        raise RuntimeError("the tunnel does not carry traffic")


def time_loss(driver, client):
    """Deletes our split route 0.0.0.0/1; seconds until the page is told
    the error state (None: not within 10 s)."""
    mark = len(driver.events)
    started = time.monotonic()
    client.run(["ip", "route", "del", "0.0.0.0/1", "dev", ADAPTER])

    def told():
        for name, payload, stamp in driver.events[mark:]:
            if name == "connection-state-changed" and isinstance(payload, dict):
                return stamp
        return None
    stamp = netns.wait_for(told, 10, interval=0.01)
    return None if stamp is None else max(0.0, stamp - started)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--sizes", default="0,2000,20000,100000", help="other routes in the table, comma-separated")
    parser.add_argument("--rate", type=float, default=200.0, help="the other program's route changes a second")
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each measured stretch")
    args = parser.parse_args()
    sizes = [int(size) for size in args.sizes.split(",")]

    rows = []
    # The heartbeat at its product pace, so that the figures are the watch's.
    with connect_setup("pwbench", args.driver, email="path-watch-bench@example.test", heartbeat_ms=60000) as s:
        client, driver = s.client, s.driver
        client.run(["ip", "link", "add", OTHER_LINK, "type", "veth", "peer", "name", OTHER_PEER])
        client.run(["ip", "addr", "add", "172.30.0.1/24", "dev", OTHER_LINK])
        client.run(["ip", "link", "set", OTHER_LINK, "up"])
        client.run(["ip", "link", "set", OTHER_PEER, "up"])
        pid = driver.process.pid
        have = 0
        for size in sizes:
            fill_table(client, have, size)
            have = max(have, size)
            ensure_connected(s)
            idle_cpu, idle_wall = measure_cpu(pid, args.seconds)
            churn = Churn(client, args.rate)
            churn.start()
            busy_cpu, busy_wall = measure_cpu(pid, args.seconds)
            changes_before_loss = churn.changes
            loss = time_loss(driver, client)
            churn.stop()
            rows.append({"routes": have, "rate": changes_before_loss / busy_wall,
                         "idle": 100 * idle_cpu / idle_wall, "busy": 100 * busy_cpu / busy_wall,
                         "per_1000": 1000 * 1000 * max(0.0, busy_cpu - idle_cpu * busy_wall / idle_wall)
                         / max(1, changes_before_loss), "loss": loss})
            print("measured %d other routes" % have, flush=True)
        driver.call("disconnect")
        driver.quit()

    print()
    print("The path watch's cost while another program changes routes on another link "
          "(connect_driver, all threads; %.0f s stretches)" % args.seconds)
    print("%14s %11s %12s %16s %19s %16s" % ("other routes", "changes/s", "CPU idle %", "CPU changing %",
                                               "ms per 1,000 chg.", "loss seen after"))
    print("%14s %11s %12s %16s %19s %16s" % ("", "", "", "", "(above idle)", ""))
    failed = []
    for row in rows:
        loss = "not seen" if row["loss"] is None else "%.0f ms" % (row["loss"] * 1000)
        print("%14s %11.0f %12.2f %16.2f %19.1f %16s" % ("{:,}".format(row["routes"]), row["rate"], row["idle"],
                                                           row["busy"], row["per_1000"], loss))
        if row["loss"] is None or row["loss"] > LOSS_LIMIT_S:
            failed.append("a loss at %d routes seen after %s (limit %.0f s)" % (row["routes"], loss, LOSS_LIMIT_S))
        if row["routes"] <= LIMIT_ROUTES and row["busy"] > CPU_LIMIT_PERCENT:
            failed.append("%.2f %% of a core at %d routes (limit %.0f %%)" % (row["busy"], row["routes"],
                                                                           CPU_LIMIT_PERCENT))
    print("limit: at most %.0f %% of a core with %s other routes and ~200 changes/s; a loss seen within %.0f s"
          % (CPU_LIMIT_PERCENT, "{:,}".format(LIMIT_ROUTES), LOSS_LIMIT_S))
    for line in failed:
        print("OVER THE LIMIT: " + line)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
