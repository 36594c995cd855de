#!/usr/bin/env python3
"""A stand-in for gsettings whose store is a file and whose behaviour is a
row of a table, for tests of the roads that put a user's proxy back. It
answers the command lines the program runs (set, reset, get,
list-recursively; GSETTINGS_BACKEND=memory for the schemas' defaults) for
the proxy schemas, and misbehaves the way real settings stores do.

    QUORVEL_STAND_IN_DIR=<dir> gsettings set org.gnome.system.proxy mode "'manual'"

<dir>/store.json holds the user's entries ("schema key" -> GVariant text),
<dir>/behaviour.json the row: {"kind": KIND, "keys": [...], "from_write": N,
"stop_at_write": M} where KIND is one of BEHAVIOURS below, "keys" the keys
"drop_keys" drops, "from_write" the number of writes that still work before
the row applies (0: at once), and "stop_at_write" (when given) the count of
writes at which the next write neither takes nor answers: the store writes
its process id to <dir>/stopped and waits there, for a test that ends the
program at that moment. Writes are counted in <dir>/writes.
"""

import fcntl
import json
import os
import sys
import time

# What each row does to a command: to writes (set, reset) and, for the
# last two, to every command.
BEHAVIOURS = {
    "works": "every command does what it says",
    "drop_all": "every write ends 0 and keeps nothing",
    "drop_keys": "writes to the given keys end 0 and keep nothing; the others take",
    "mode_only": "only writes to the proxy mode take; the others end 0 and keep nothing",
    "fail": "every write ends 1 with an error",
    "hang": "every command never returns",
    "slow": "every command answers after 0.3 s",
}

DEFAULTS = {
    "org.gnome.system.proxy autoconfig-url": "''",
    "org.gnome.system.proxy ignore-hosts": "['localhost', '127.0.0.0/8', '::1']",
    "org.gnome.system.proxy mode": "'none'",
    "org.gnome.system.proxy use-same-proxy": "true",
    "org.gnome.system.proxy.http host": "''",
    "org.gnome.system.proxy.http port": "8080",
    "org.gnome.system.proxy.https host": "''",
    "org.gnome.system.proxy.https port": "0",
    "org.gnome.system.proxy.socks host": "''",
    "org.gnome.system.proxy.socks port": "0",
}


def load(path, fallback):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return fallback


def save(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(value, f, indent=2, sort_keys=True)
    os.replace(tmp, path)


def main(args):
    folder = os.environ["QUORVEL_STAND_IN_DIR"]
    store_path = os.path.join(folder, "store.json")
    with open(os.path.join(folder, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        behaviour = load(os.path.join(folder, "behaviour.json"), {"kind": "works"})
        writes_path = os.path.join(folder, "writes")
        writes = int(load(writes_path, 0))
        verb = args[0] if args else ""
        is_write = verb in ("set", "reset")
        stop_at = behaviour.get("stop_at_write")
        if is_write and stop_at is not None and writes == int(stop_at):
            with open(os.path.join(folder, "stopped.tmp"), "w") as f:
                f.write(str(os.getpid()))
            os.replace(os.path.join(folder, "stopped.tmp"), os.path.join(folder, "stopped"))
            lock.close()
            while True:
                time.sleep(3600)
        active = writes >= int(behaviour.get("from_write", 0))
        if is_write:
            save(writes_path, writes + 1)
        kind = behaviour.get("kind", "works") if active else "works"
        if kind == "hang":
            lock.close()
            while True:
                time.sleep(3600)
        if kind == "slow":
            time.sleep(0.3)
        store = load(store_path, {})
        memory = os.environ.get("GSETTINGS_BACKEND") == "memory"
        if verb == "list-recursively" and len(args) == 2:
            for name in sorted(DEFAULTS):
                if name.split(" ")[0].startswith(args[1]):
                    value = DEFAULTS[name] if memory else store.get(name, DEFAULTS[name])
                    print(f"{name} {value}")
            return 0
        if len(args) < 3 or f"{args[1]} {args[2]}" not in DEFAULTS:
            print(f"No such schema or key: {' '.join(args[1:3])}", file=sys.stderr)
            return 1
        name = f"{args[1]} {args[2]}"
        if verb == "get":
            print(store.get(name, DEFAULTS[name]))
            return 0
        if not is_write or (verb == "set" and len(args) != 4):
            print("usage: set SCHEMA KEY VALUE | reset SCHEMA KEY", file=sys.stderr)
            return 1
        if kind == "fail":
            print(f"The key {args[2]} is not writable", file=sys.stderr)
            return 1
        dropped = (kind == "drop_all" or (kind == "drop_keys" and name in behaviour.get("keys", [])) or
                   (kind == "mode_only" and name != "org.gnome.system.proxy mode"))
        if dropped:
            return 0
        if verb == "set":
            store[name] = args[3]
        else:
            store.pop(name, None)
        save(store_path, store)
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
