"""The proxy's differential suite: differential.mjs inside a network
namespace of its own, with small TCP buffers (so that a slow reader holds
the proxy's writes back instead of the kernel taking a whole page), and
nothing listening outside it. It runs in a mount namespace of its own too,
where resolv.conf names the suite's own name server (name_server.py, which
name_lookups.mjs starts on the namespace's 127.0.0.1:53); the hosts file is
the machine's, so localhost is what it always is.

    python3 differential.py --harness quorvel_service_harness [--only REGEX]
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
import netns  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    netns.skip_unless_available(["curl", "node", "unshare", "/usr/sbin/nginx", "/usr/bin/gunicorn", "/usr/bin/ab"])
    if subprocess.run(["/usr/bin/python3", "-c", "import httpbin"], capture_output=True).returncode != 0:
        netns.skip("needs python3-httpbin")
    if not os.path.isdir(os.path.join(HERE, "..", "browser", "node_modules", "playwright-core")):
        netns.skip("needs playwright-core (npm ci in tests/e2e/browser)")
    if not os.path.exists(os.environ.get("QUORVEL_CHROMIUM", "/usr/bin/chromium")):
        netns.skip("needs chromium")
    with netns.Topology("pxd") as topo:
        ns = topo.namespace("all")
        # Per namespace: the buffers of every socket in it.
        ns.run(["sysctl", "-q", "-w", "net.ipv4.tcp_rmem=4096 16384 65536"])
        ns.run(["sysctl", "-q", "-w", "net.ipv4.tcp_wmem=4096 16384 65536"])
        # A try of 30 s, twice: a question that is never answered outlasts
        # the proxy's connect limit (30 s), which is what ends it.
        resolv = os.path.join(topo.temp_dir("dns"), "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:2\n")
        node = [shutil.which("node"), os.path.join(HERE, "differential.mjs"), *sys.argv[1:]]
        inner = 'mount --bind "$0" /etc/resolv.conf && exec "$@"'
        result = subprocess.run(ns.command(["unshare", "--mount", "--propagation", "private", "sh", "-c", inner, resolv,
                                            *node]), timeout=300)
        sys.exit(result.returncode)


if __name__ == "__main__":
    main()
