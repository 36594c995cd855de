# Shell helpers the desktop end-to-end tests share: the program in its window
# under a private X server and session bus. Source it; it defines functions
# only and changes nothing by itself.

# This folder: private_display (the X server and session bus every desktop
# test runs under) is beside this file.
desktop_lib="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# How many times slower than a plain build this run may be (the sanitizer
# preset sets QUORVEL_TEST_TIME_SCALE); the waits below are stretched by it.
time_scale() {
  local scale="${QUORVEL_TEST_TIME_SCALE:-1}"
  [[ "$scale" =~ ^[0-9]+$ && "$scale" -gt 1 ]] && echo "$scale" || echo 1
}

# Waits up to $2 tenths of a second (times the time scale) for command $1 to
# succeed.
wait_for() {
  local i limit=$(($2 * $(time_scale)))
  for ((i = 0; i < limit; i++)); do
    if eval "$1" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Waits up to $2 tenths of a second (times the time scale) for child $1 to
# end; sets $result to its exit status, or "timeout" (the child is then
# killed).
wait_exit() {
  local i limit=$(($2 * $(time_scale)))
  for ((i = 0; i < limit; i++)); do
    if ! kill -0 "$1" 2>/dev/null; then
      result=0
      wait "$1" || result=$?
      return 0
    fi
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  result="timeout"
}

# Fails (exit 77, skipped) unless every named tool is installed.
require_tools() {
  local tool
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then echo "SKIP: $tool is not installed"; exit 77; fi
  done
}

# The unique bus name of the running program, and its tray menu.
menu_path=/org/ayatana/NotificationItem/quorvel_client_tray/Menu
bus_owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner org.quorvel.client | sed -E "s/^\('([^']*)',\)$/\1/"
}
menu_layout() {
  gdbus call --session --dest "$(bus_owner)" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]'
}

# A Secret Service on the private session bus, unlocked.
unlock_keyring() {
  printf 'quorvel-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
}

# For tests that run the program against the build's backend address (a
# loopback port): re-runs the calling script as
#   <script> --inside <exe> <server> <port>
# in a network namespace of its own (where that port is private), under a
# private X server and session bus, with HOME and the XDG folders in a new
# temporary folder whose path is in $QUORVEL_DESKTOP_WORK; exits with its
# status. Skips (77) without root or when the backend is not a loopback
# stand-in address.
#   enter_private_desktop <name> <script> <exe> <server> <backend URL>
enter_private_desktop() {
  local name="$1" script="$2" exe="$3" server="$4" backend="$5"
  if [[ ! "$backend" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
    echo "SKIP: the build's backend ($backend) is not a loopback stand-in address"
    exit 77
  fi
  local port="${BASH_REMATCH[1]}"
  if [[ "$(id -u)" != 0 ]] || ! unshare --net true 2>/dev/null; then
    echo "SKIP: a network namespace of its own needs root"
    exit 77
  fi
  local work
  work="$(mktemp -d "/tmp/quorvel-$name-test-XXXXXX")"
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" EXIT
  mkdir -m 700 "$work/runtime"
  local status=0
  QUORVEL_DESKTOP_WORK="$work" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" \
    unshare --net -- "$desktop_lib/private_display" --dir "$work/x" --bus -- \
    "$script" --inside "$exe" "$server" "$port" || status=$?
  exit "$status"
}

# Inside: the private folders exist, loopback is up, no variable names a
# user to act for.
settle_private_desktop() {
  work="$QUORVEL_DESKTOP_WORK"
  mkdir -p "$work/home" "$work/tmp"
  export XDG_CONFIG_HOME="$work/home/.config" TMPDIR="$work/tmp" NO_COLOR=1
  unset PKEXEC_UID SUDO_UID || true
  ip link set lo up
}

# Runs the program until its page script reported "done" (waiting up to $1
# tenths of a second), then ends it with SIGTERM and waits until its bus name
# is free, so the next start does not find it. Its output is in $log.
run=0
run_program() {
  run=$((run + 1))
  log="$work/run-$run.log"
  "$exe" >"$log" 2>&1 &
  local pid=$!
  if ! wait_for 'grep -q "QUORVEL-TEST done" "$log"' "${1:-300}"; then
    fail "run $run: the page script did not finish"
    cat "$log"
  fi
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  wait_for '! gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner org.quorvel.client' 100 || true
}
# The value the page reported for $1 in the last run.
reported() { sed -n "s/.*QUORVEL-TEST $1 //p" "$log" | head -1; }
