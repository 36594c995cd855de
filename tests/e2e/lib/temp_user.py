"""A temporary unprivileged user for the end-to-end tests that run the
program as a desktop user would (made with useradd, removed afterwards with
every process of it), and the process-tree helpers those tests read.

    user = TempUser("qvpriv", home)
    try:
        subprocess.run(user.as_user(["id", "-u"]), check=True)
        brokers = [p for p in descendants(pid) if comm(p) == "quorvel"]
    finally:
        user.remove()
"""

import grp
import os
import pwd
import signal
import subprocess
import time

import netns


class TempUser:
    def __init__(self, prefix, home):
        # User names are at most 32 characters; the suffix keeps parallel
        # runs apart.
        self.name = (prefix + netns.unique_suffix())[:32]
        subprocess.run(["useradd", "-M", "-U", "-s", "/bin/sh", "-d", home, self.name],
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


def descendants(root):
    """root and every process below it (pids), breadth first."""
    found, queue = [], [root]
    while queue:
        pid = queue.pop(0)
        found.append(pid)
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                queue += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return found


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None
