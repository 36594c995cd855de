"""A temporary unprivileged user for the end-to-end tests that run the
program as a desktop user would (made with useradd, removed afterwards with
every process of it), and the process-tree helpers those tests read.

    user = TempUser("qvpriv", home)
    try:
        subprocess.run(user.as_user(["id", "-u"]), check=True)
        brokers = [p for p in descendants(pid) if comm(p) == "quorvel"]
    finally:
        user.remove()

    # What a temporary user runs, copied where that user can reach it (the
    # checkout may sit below a folder only its owner can enter).
    tool = copy_for_users(args.tool, os.path.join(scratch, "bin"))

    # A scratch folder where a setuid or file-capability program can run,
    # and a user whose home is in it; both gone afterwards. Skips the test
    # where the folder is mounted nosuid or no user can be made.
    with user_in_scratch_folder("quorvel-bdeath-", "qvbdeath") as (work, user):
        ...
"""

import contextlib
import grp
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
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


@contextlib.contextmanager
def user_in_scratch_folder(folder_prefix, user_prefix):
    work = tempfile.mkdtemp(prefix=folder_prefix)
    os.chmod(work, 0o755)
    if os.statvfs(work).f_flag & os.ST_NOSUID:
        shutil.rmtree(work)
        netns.skip("the temporary folder is mounted nosuid: no setuid program or file capability there")
    try:
        user = TempUser(user_prefix, os.path.join(work, "home"))
    except subprocess.CalledProcessError as e:
        shutil.rmtree(work)
        netns.skip("cannot create a temporary user: " + (e.stderr or "").strip())
    try:
        yield work, user
    finally:
        user.remove()
        shutil.rmtree(work, ignore_errors=True)


def copy_for_users(path, folder):
    """A copy of the program `path` in `folder` (made 0755, as are the
    folders above it that this run made), which every account can run;
    returns the copy's path. `folder` must lie below one other accounts can
    enter, such as a scratch folder made 0755 in the temporary folder."""
    os.makedirs(folder, mode=0o755, exist_ok=True)
    os.chmod(folder, 0o755)
    copy = os.path.join(folder, os.path.basename(path))
    shutil.copy(path, copy)
    os.chmod(copy, 0o755)
    return copy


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
