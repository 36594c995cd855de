#!/bin/sh
# Runs a command inside a private D-Bus session bus with its own unlocked
# gnome-keyring (Secret Service), so credential tests use a real store
# without touching the user's keyrings.
#   run_with_keyring.sh <test binary> [args...]
set -eu
if ! command -v dbus-run-session >/dev/null 2>&1 || ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "run_with_keyring: dbus-run-session or gnome-keyring-daemon missing; Secret Service tests will skip" >&2
  exec "$@"
fi
scratch="$(mktemp -d /tmp/quorvel-keyring-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/runtime"
HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime" \
  dbus-run-session -- sh -c '
    printf "quorvel-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    QUORVEL_KEYRING_SESSION=1 "$@"
  ' sh "$@"
