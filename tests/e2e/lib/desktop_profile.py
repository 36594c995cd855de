"""A private GNOME settings profile for end-to-end tests that change the
desktop proxy: a temporary HOME with its own XDG folders, the dconf back end
writing only the user database under that HOME, and (through
dbus-run-session, which the caller starts) a session bus of the run's own.
The host user's settings are never touched.

    import desktop_profile
    desktop_profile.skip_unless_available(["nft"])      # exit 77 = skipped
    with desktop_profile.private_profile("qv-my-test-") as (home, env):
        subprocess.run(["dbus-run-session", "--", ...], env=env)
"""

import contextlib
import os
import shutil
import tempfile

import netns

_SCHEMA = "/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"
_DCONF_MODULE_DIRS = ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib")
# Variables of the caller's own session that would lead a child to the
# caller's bus, runtime folder or settings, or make it act for another user.
_DROPPED = ("PKEXEC_UID", "SUDO_UID", "SUDO_USER", "SUDO_GID", "DBUS_SESSION_BUS_ADDRESS",
            "XDG_RUNTIME_DIR", "DCONF_PROFILE")

# Desktop proxy values as a user of their own proxy has them, and as the
# program sets them while ad blocking is on: (schema, key, value as gsettings
# prints it).
USER_PROXY_VALUES = [
    ("org.gnome.system.proxy", "mode", "'manual'"),
    ("org.gnome.system.proxy.http", "host", "'proxy.corp.example'"),
    ("org.gnome.system.proxy.http", "port", "3128"),
    ("org.gnome.system.proxy.https", "host", "'proxy.corp.example'"),
    ("org.gnome.system.proxy.https", "port", "3129"),
    ("org.gnome.system.proxy", "ignore-hosts", "['corp.example']"),
]
OUR_PROXY_VALUES = [
    ("org.gnome.system.proxy", "mode", "'manual'"),
    ("org.gnome.system.proxy.http", "host", "'127.0.0.1'"),
    ("org.gnome.system.proxy.http", "port", "9898"),
    ("org.gnome.system.proxy.https", "host", "'127.0.0.1'"),
    ("org.gnome.system.proxy.https", "port", "9898"),
]


def skip_unless_available(programs=()):
    """Exits 77 (skipped) unless the programs, the proxy schemas and the dconf
    settings back end are on this machine."""
    netns.skip_unless_available(["gsettings", "dbus-run-session", *programs])
    if not os.path.exists(_SCHEMA):
        netns.skip("needs gsettings-desktop-schemas")
    if not any(os.path.exists(os.path.join(d, "gio", "modules", "libdconfsettings.so"))
               for d in _DCONF_MODULE_DIRS):
        netns.skip("needs dconf-gsettings-backend")


FOLDERS = ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR")


def this_profile():
    """The folders of the private profile this process runs in (the side a
    private_profile() environment started), for a program it starts."""
    return {k: os.environ[k] for k in FOLDERS if k in os.environ}


@contextlib.contextmanager
def private_profile(prefix):
    """Yields (home, env): a fresh HOME and the environment that points every
    settings and runtime folder into it; the folder is removed afterwards."""
    home = tempfile.mkdtemp(prefix=prefix)
    try:
        env = {k: v for k, v in os.environ.items() if k not in _DROPPED}
        runtime = os.path.join(home, "run")
        os.makedirs(runtime, mode=0o700)
        profile = os.path.join(home, "dconf-profile")
        with open(profile, "w") as f:
            f.write("user-db:user\n")  # the user database only, under this HOME
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_RUNTIME_DIR": runtime,
            "DCONF_PROFILE": profile,
            "GSETTINGS_BACKEND": "dconf",
        })
        yield home, env
    finally:
        shutil.rmtree(home, ignore_errors=True)
