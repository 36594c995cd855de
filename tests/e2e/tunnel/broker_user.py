"""A tool started the way the product starts its program: by the network-
administration broker `quorvel`, as root acting for a user (the sudo path),
so that the broker becomes that user keeping only the network right and the
tool beside it runs as the user with no capability at all.

The user is a temporary one (useradd, removed on close) whose home is a
private folder of the run; the broker and the tool are copied into a
root-owned folder, since the broker starts only a root-owned program beside
it. Inside a mount namespace of its own /dev/net/tun gets the mode desktop
distributions ship (0666), so the broker, which holds no file-access right,
can open it; the host's node stays as it is.
"""

import os
import shutil

from temp_user import TempUser

NO_CAPS = "0" * 16


class BrokerUser:
    def __init__(self, topo, broker, tool, tool_name):
        self.work = topo.temp_dir("broker")
        os.chmod(self.work, 0o755)
        self.home = os.path.join(self.work, "home")
        self.user = TempUser("qvbrk", self.home)
        self.name, self.uid, self.gid = self.user.name, self.user.uid, self.user.gid
        os.mkdir(self.home, 0o700)
        os.chown(self.home, self.uid, self.gid)
        self.binary = os.path.join(self.work, "bin")
        os.mkdir(self.binary, 0o755)
        self.tool_name = tool_name
        for source, name in ((broker, "quorvel"), (tool, tool_name)):
            shutil.copy(source, os.path.join(self.binary, name))
            os.chmod(os.path.join(self.binary, name), 0o755)
        self.devtun = os.path.join(self.work, "devtun")
        os.mkdir(self.devtun, 0o755)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()

    def argv(self, tool_args, env):
        """The command (to run inside a namespace) that starts the broker as
        root for this user and the tool through it, with exactly env."""
        inner = ("mount -t tmpfs -o mode=0755 quorvel-devtun '%s' && mknod -m 0666 '%s/tun' c 10 200 && "
                 "mount --bind '%s/tun' /dev/net/tun && exec \"$@\"") % (self.devtun, self.devtun, self.devtun)
        full = dict(env, HOME=self.home, SUDO_UID=str(self.uid), SUDO_GID=str(self.gid), SUDO_USER=self.name)
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", inner, "sh",
                "env", "-i", *("%s=%s" % kv for kv in full.items()),
                os.path.join(self.binary, "quorvel"), "--quorvel-program=" + self.tool_name, *tool_args]

    def remove(self):
        self.user.remove()


def status(pid):
    """The fields of /proc/PID/status that say who a process is and what it holds."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("Uid", "CapEff", "CapPrm", "CapInh", "CapAmb", "NoNewPrivs"):
                fields[key] = value.split()[0]
    return fields


def find_process(root, name):
    """The process named name among root and its descendants, or None."""
    queue = [root]
    while queue:
        pid = queue.pop(0)
        try:
            with open("/proc/%d/comm" % pid) as f:
                if f.read().strip() == name[:15]:
                    return pid
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                queue += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return None


def available():
    """None when the broker round can run here, else why not."""
    for tool in ("useradd", "userdel", "unshare", "mknod"):
        if shutil.which(tool) is None:
            return tool + " is missing"
    return None
