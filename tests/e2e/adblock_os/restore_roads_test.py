#!/usr/bin/env python3
"""Every road that puts a user's own proxy back, against every way a
settings store misbehaves, with the user's values drawn at random.

The program's core runs with its command path (adblock_os_tool commands),
its crash guardians and the real QUIC block inside a network namespace of
its own; gsettings is the stand-in of settings_stand_in.py (a store in a
file, its behaviour a row of that file's table), first on the program's
PATH. Each trial:

  1. the store holds the user's values (mode none, manual or auto; hosts,
     ports, ignore-hosts drawn from the seed) and works;
  2. a road runs, with the store switched to the row's behaviour where the
     road says: enable, a rolled-back enable (the behaviour begins after a
     few writes of the enable), disable, sign-out, Quit, kill -9 then a
     start (no guardian), kill -9 with the guardian, and a crash inside a
     restore (a disable's or Quit's: the store stops answering at a write
     drawn among the restore's, and the program and its guardians are
     killed together there, as by a power loss);
  3. every answer on the way must be true: an enable answered null only
     while the desktop names our proxy, a failed one with nothing of ours
     left where the store took the writes; a disable answered null only
     with the user's values back, "stays on" only while the desktop names
     our proxy, the proxy serves and the status says on; after a
     sign-out, the status on only with our proxy in place and off only
     with the user's values back;
  4. the store works again, the program starts once (its start-up
     clean-up) and every one of the user's values reads back.

    restore_roads_test.py --tool build/.../quorvel_adblock_os_tool [--seed N] [--roads R1,R2]

A failing trial prints its road, behaviour and seed; QUORVEL_ROADS_SEED
(or --seed) replays a run.
"""

import argparse
import json
import os
import random
import queue
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e", "lib"))

import netns  # noqa: E402
from processes import alive, children_of  # noqa: E402
from line_reader import LineReader  # noqa: E402

STAND_IN = os.path.join(HERE, "settings_stand_in.py")
PROXY = "org.gnome.system.proxy"
KEYS = [f"{PROXY} mode", f"{PROXY}.http host", f"{PROXY}.http port", f"{PROXY}.https host", f"{PROXY}.https port",
        f"{PROXY} ignore-hosts"]
OURS = {f"{PROXY} mode": "'manual'", f"{PROXY}.http host": "'127.0.0.1'", f"{PROXY}.http port": "9898",
        f"{PROXY}.https host": "'127.0.0.1'", f"{PROXY}.https port": "9898"}
STAYS_ON = "Your system proxy settings could not be put back, so ad blocking stays on"
ROADS = ["enable", "rolled-back enable", "disable", "sign-out", "quit", "kill -9 then start", "guardian",
         "crash inside a restore"]
# drop_mode is drop_keys with the proxy mode alone: a store that keeps
# every write but the switch's.
BEHAVIOURS = ["works", "drop_all", "drop_keys", "drop_mode", "mode_only", "fail", "hang", "slow"]
# A restore writes the switch, four address keys and the ignore list.
RESTORE_WRITES = 6
# The program and its guardians keep the command table's own gsettings
# limit: a shorter one made a store that answers, on a machine so busy that
# starting the stand-in took over a second, into one that hangs part of
# the way, which no row of the table is.
# Far above what any answer takes with a store that answers; the limit
# above bounds the rest.
ANSWER_WAIT = 60
# Trials run one after another; QUORVEL_ROADS_WORKERS runs more side by
# side, each with a namespace and a store of its own (two at once have
# been seen to fail an enable of the other's, not yet explained).
WORKERS = int(os.environ.get("QUORVEL_ROADS_WORKERS", "1"))


class TrialFailed(Exception):
    pass


def truth(condition, what):
    if not condition:
        raise TrialFailed(what)


def draw_user_values(rng):
    """The user's own values, as gsettings texts."""
    def host():
        return rng.choice(["proxy", "cache", "gw", "squid"]) + str(rng.randrange(100)) + ".corp.example"

    def port():
        while True:
            p = rng.randrange(1, 65536)
            if p != 9898:
                return str(p)

    values = {f"{PROXY} mode": "'" + rng.choice(["none", "manual", "auto"]) + "'"}
    for schema in ("http", "https"):
        if rng.random() < 0.8:
            values[f"{PROXY}.{schema} host"] = "'" + host() + "'"
        if rng.random() < 0.8:
            values[f"{PROXY}.{schema} port"] = port()
    if rng.random() < 0.7:
        hosts = [rng.choice(["corp.example", "*.lan", "10.0.0.0/8", "intranet", "::1"]) for _ in range(rng.randrange(4))]
        values[f"{PROXY} ignore-hosts"] = "[" + ", ".join(f"'{h}'" for h in hosts) + "]" if hosts else "@as []"
    if values[f"{PROXY} mode"] == "'auto'" or rng.random() < 0.3:
        values[f"{PROXY} autoconfig-url"] = f"'http://wpad{rng.randrange(10)}.corp.example/wpad.dat'"
    return values


class Store:
    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.bin = os.path.join(folder, "bin")
        os.makedirs(self.bin, exist_ok=True)
        link = os.path.join(self.bin, "gsettings")
        if not os.path.exists(link):
            os.symlink(STAND_IN, link)
        env = {k: v for k, v in os.environ.items()
               if k not in ("PKEXEC_UID", "SUDO_UID", "SUDO_USER", "SUDO_GID", "DBUS_SESSION_BUS_ADDRESS",
                            "GSETTINGS_BACKEND")}
        env["PATH"] = self.bin + os.pathsep + os.environ.get("PATH", "")
        env["QUORVEL_STAND_IN_DIR"] = folder
        # The enable makes its root trusted in this HOME's NSS database, not
        # in the account's own.
        home = os.path.join(folder, "home")
        os.makedirs(home, exist_ok=True)
        env["HOME"] = home
        self.env = env

    def _write(self, name, value):
        with open(os.path.join(self.folder, name), "w") as f:
            json.dump(value, f)

    def reset(self, user_values):
        self._write("store.json", user_values)
        self._write("writes", 0)
        self.behave("works")

    def behave(self, kind, keys=(), from_write=None, stop_at=None):
        """The row from now on; `stop_at` N: the N-th write from now stops the
        store there (see stopped)."""
        writes = 0
        try:
            with open(os.path.join(self.folder, "writes")) as f:
                writes = int(json.load(f))
        except (OSError, ValueError):
            pass
        row = {"kind": kind, "keys": list(keys), "from_write": writes + (from_write or 0)}
        if stop_at is not None:
            row["stop_at_write"] = writes + stop_at - 1
        self._write("behaviour.json", row)

    def stopped(self):
        """The process id of the store's command that stopped at its write, or None."""
        try:
            with open(os.path.join(self.folder, "stopped")) as f:
                return int(f.read())
        except (OSError, ValueError):
            return None

    def effective(self):
        """Every key as it reads: the user's entry or the default."""
        with open(os.path.join(self.folder, "store.json")) as f:
            store = json.load(f)
        sys.path.insert(0, HERE)
        import settings_stand_in
        return {name: store.get(name, default) for name, default in settings_stand_in.DEFAULTS.items()}




def guardians_of(process):
    """The crash guardians the tool started (under `ip netns exec`, the tool
    is the exec'd process itself)."""
    return [pid for pid, argv in children_of(process.pid).items()
            if len(argv) > 1 and argv[1] == b"--quorvel-crash-guardian"]


class Program:
    """The program's core in the namespace, driven through its command path."""

    def __init__(self, ns, tool, data, store, trial):
        self.process = subprocess.Popen(
            ns.command([tool, "commands", "--data", data]), env=store.env,
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            start_new_session=True)
        self.reader = LineReader(self.process.stderr)
        self.seen_guardians = set()
        trial.programs.append(self)
        truth(self.reader.next_matching(("READY",), ANSWER_WAIT) == "READY", "the program's core came up")

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def ask(self, command):
        self.send(command)
        line = self.reader.next_matching(f"ANSWER {command} ", ANSWER_WAIT)
        truth(line is not None, f"{command} was answered within {ANSWER_WAIT} s")
        return line[len(f"ANSWER {command} "):]

    def enabled(self):
        status = json.loads(self.ask("get_adblock_status"))
        return bool(status["enabled"])

    def guardians(self):
        found = guardians_of(self.process)
        self.seen_guardians.update(found)
        return found

    def quit(self):
        guardians = self.guardians()
        self.process.stdin.close()
        truth(self.reader.next_matching(("QUIT",), ANSWER_WAIT) == "QUIT", "Quit finished")
        self.process.wait(timeout=30)
        return guardians

    def kill(self, with_guardians):
        os.kill(self.process.pid, signal.SIGSTOP)
        guardians = self.guardians()
        if not with_guardians:
            for pid in guardians:
                os.kill(pid, signal.SIGKILL)
        os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=10)
        return guardians if with_guardians else []


class Trial:
    """What one trial started, so that a failed one is ended whole before
    the next begins and its log can be shown."""

    def __init__(self):
        self.programs = []
        self.starts = []  # the output of each start-up run
        self.notes = []  # what the trial's road did, for its line

    def end(self, topo):
        # A program ended by force leaves its guardians to run their
        # restores; they must be gone before another trial's program takes
        # the namespace's port.
        guardians = set()
        for program in self.programs:
            if program.process.poll() is None:
                guardians.update(program.guardians())
                topo.stop(program.process)
            guardians.update(program.seen_guardians)
        for pid in guardians:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        netns.wait_for(lambda: not any(alive(p) for p in guardians), 10.0, interval=0.05)

    def log(self, ns):
        listening = ns.run(["ss", "-Htlnp", "sport", "= :9898"], check=False).stdout.strip()
        lines = [f"  listening at 9898: {listening or 'nothing'}"]
        for i, program in enumerate(self.programs):
            lines += [f"  program {i + 1}: {line}" for line in program.reader.all[-150:]]
        for i, text in enumerate(self.starts):
            lines += [f"  start {i + 1}: {line}" for line in text.splitlines()[-20:]]
        return "\n".join(lines)


def wait_gone(pids, what):
    # A guardian's restore meets the store's behaviour with the table's
    # limits: a store that never answers costs it one gsettings limit.
    truth(netns.wait_for(lambda: not any(alive(p) for p in pids), 30.0, interval=0.05), what)


def crash_inside_a_restore(program, store, trial, behaviour, keys, rng):
    """A disable or Quit whose restore the store stops at a drawn write;
    there the program and its guardians are killed together. A restore that
    ends before that write (it had fewer to make) goes on as its road."""
    by_quit = rng.random() < 0.5
    store.behave(behaviour, keys, stop_at=rng.randrange(1, RESTORE_WRITES + 1))
    if by_quit:
        program.process.stdin.close()
        ended = ("QUIT",)
    else:
        program.send("disable_adblock")
        ended = ("ANSWER disable_adblock ",)
    deadline = time.monotonic() + netns.scaled(ANSWER_WAIT)
    while time.monotonic() < deadline:
        stuck = store.stopped()
        if stuck is not None:
            program.kill(with_guardians=False)
            try:
                os.kill(stuck, signal.SIGKILL)
            except ProcessLookupError:
                pass
            trial.notes.append(f"killed inside the {'Quit' if by_quit else 'disable'}'s restore")
            return []
        if program.reader.next_matching(ended, 0.05) is not None:
            trial.notes.append(f"the {'Quit' if by_quit else 'disable'}'s restore ended before the drawn write")
            if by_quit:
                program.process.wait(timeout=30)
                return list(program.seen_guardians)
            store.behave(behaviour, keys)  # the Quit that follows is not stopped
            return program.quit()
    raise TrialFailed(f"the {'Quit' if by_quit else 'disable'} neither reached the drawn write nor ended")


def run_trial(ns, tool, store, topo, trial, road, behaviour, rng):
    user = draw_user_values(rng)
    store.reset(user)
    before = store.effective()
    data = topo.temp_dir("data")
    keys = rng.sample(KEYS, rng.randrange(1, 4)) if behaviour == "drop_keys" else []
    if behaviour == "drop_mode":
        behaviour, keys = "drop_keys", [f"{PROXY} mode"]

    def is_ours():
        now = store.effective()
        return all(now[k] == v for k, v in OURS.items())

    def is_users():
        return store.effective() == before

    def listening():
        probe = "import socket;s=socket.socket();s.settimeout(1);s.connect(('127.0.0.1',9898))"
        return ns.run(["python3", "-c", probe], check=False).returncode == 0

    program = Program(ns, tool, data, store, trial)
    left_guardians = []
    if road in ("enable", "rolled-back enable"):
        store.behave(behaviour, keys, from_write=rng.randrange(1, 6) if road == "rolled-back enable" else 0)
        answer = program.ask("enable_adblock")
        if answer == "null":
            truth(is_ours(), f"enable answered null with our proxy in place ({store.effective()})")
            truth(program.enabled(), "enable answered null and the status says on")
        else:
            truth(answer.startswith("Failed to start adblock: "), f"a failed enable says so ({answer})")
            truth(not program.enabled(), "a failed enable leaves the status off")
            # A store that refuses or never answers cannot take a roll-back;
            # every other one takes the user's values back.
            if behaviour not in ("fail", "hang") and road == "enable":
                truth(is_users(), f"a failed enable leaves the user's values ({store.effective()})")
        left_guardians = program.quit()
    else:
        answer = program.ask("enable_adblock")
        truth(answer == "null" and is_ours(), f"ad blocking switched on ({answer}; {store.effective()})")
        store.behave(behaviour, keys)
        if road == "disable":
            answer = program.ask("disable_adblock")
            if answer == "null":
                truth(is_users(), f"disable answered null with the user's values back ({store.effective()})")
                truth(not program.enabled(), "disable answered null and the status says off")
            else:
                truth(answer == STAYS_ON, f"a failed disable says ad blocking stays on ({answer})")
                truth(is_ours(), f"'stays on' with our proxy in place ({store.effective()})")
                truth(listening(), "'stays on' with our proxy serving")
                truth(program.enabled(), "'stays on' and the status says on")
            left_guardians = program.quit()
        elif road == "sign-out":
            truth(program.ask("logout") == "null", "sign-out answered")
            if program.enabled():
                truth(is_ours() and listening(), f"on after sign-out with our proxy in place ({store.effective()})")
            else:
                truth(is_users(), f"off after sign-out with the user's values back ({store.effective()})")
            left_guardians = program.quit()
        elif road == "quit":
            left_guardians = program.quit()
        elif road == "kill -9 then start":
            program.kill(with_guardians=False)
            out = ns.run([tool, "startup", "--data", data], env=store.env,
                         check=False, timeout=ANSWER_WAIT)
            trial.starts.append(out.stderr)
            truth("STOPPED" in out.stderr, "a start with the store misbehaving ran")
        elif road == "guardian":
            left_guardians = program.kill(with_guardians=True)
        elif road == "crash inside a restore":
            left_guardians = crash_inside_a_restore(program, store, trial, behaviour, keys, rng)
    wait_gone(left_guardians, "the guardians ended")
    store.behave("works")
    out = ns.run([tool, "startup", "--data", data], env=store.env, check=False, timeout=ANSWER_WAIT)
    trial.starts.append(out.stderr)
    truth("STOPPED" in out.stderr, "a start with the store working ran")
    now = store.effective()
    lost = {k: (before[k], now[k]) for k in before if before[k] != now[k]}
    truth(not lost, f"after the next start every user value reads back (user's, now: {lost})")
    truth(not os.path.exists(os.path.join(data, "adblock", "saved_system_proxy.json")),
          "the saved copy went once everything was back")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--roads", default="", help="the roads to run, comma-separated (default: all)")
    parser.add_argument("--only", default="", help="road:behaviour pairs to run, comma-separated")
    args = parser.parse_args()
    netns.skip_unless_available(["nft", "python3"])
    seed = args.seed if args.seed is not None else int(os.environ.get("QUORVEL_ROADS_SEED", random.randrange(1 << 30)))
    print(f"seed {seed}", flush=True)
    only = {tuple(p.split(":", 1)) for p in args.only.split(",") if p}
    roads = [r for r in args.roads.split(",") if r] or ROADS
    unknown = [r for r in roads if r not in ROADS]
    if unknown:
        parser.error(f"no such road: {', '.join(unknown)} (the roads: {', '.join(ROADS)})")
    trials = queue.Queue()
    for road in roads:
        for behaviour in BEHAVIOURS:
            if not only or (road, behaviour) in only:
                trials.put((road, behaviour))
    count = trials.qsize()
    failed = []
    report = threading.Lock()
    began = time.monotonic()
    with netns.Topology("roads") as topo:

        def worker(index):
            ns = topo.namespace(f"program{index}")
            number = 0
            while True:
                try:
                    road, behaviour = trials.get_nowait()
                except queue.Empty:
                    return
                rng = random.Random(f"{seed}:{road}:{behaviour}")
                # A store of its own: nothing a trial left running can
                # write into the next one's.
                number += 1
                store = Store(topo.temp_dir(f"store{index}-{number}"))
                trial = Trial()
                started = time.monotonic()
                try:
                    run_trial(ns, args.tool, store, topo, trial, road, behaviour, rng)
                    notes = f"; {'; '.join(trial.notes)}" if trial.notes else ""
                    outcome = f"ok: {road} / {behaviour} ({time.monotonic() - started:.1f} s{notes})"
                except (TrialFailed, subprocess.TimeoutExpired) as why:
                    outcome = f"FAILED: {road} / {behaviour} (seed {seed}): {why}\n{trial.log(ns)}"
                    with report:
                        failed.append(f"{road} / {behaviour}")
                trial.end(topo)
                with report:
                    print(outcome, flush=True)

        workers = [threading.Thread(target=worker, args=(i,)) for i in range(WORKERS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    print(f"figure: {count} trials in {time.monotonic() - began:.0f} s ({WORKERS} side by side)", flush=True)
    if failed:
        print(f"{len(failed)} failed: {', '.join(failed)}", flush=True)
        return 1
    print("1 passed, 0 failed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
