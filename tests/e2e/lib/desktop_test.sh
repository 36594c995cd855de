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

# For tests of what scripts/run sets up: skips (77) unless root, every named
# tool is installed and the build's backend is the stand-in address
# run_in_netns.py serves (an empty URL: a build of the default address).
#   require_private_run <backend URL> <tool>...
require_private_run() {
  local backend="$1"
  shift
  export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
  if [[ "$(id -u)" != 0 ]]; then echo "SKIP: needs root (network namespaces)"; exit 77; fi
  require_tools ip wireguard-go wg Xvfb xauth dbus-run-session gnome-keyring-daemon python3 "$@"
  if [[ -n "$backend" && "$backend" != "http://127.0.0.1:54321" ]]; then
    echo "SKIP: the build's backend ($backend) is not the stand-in address run_in_netns.py serves"
    exit 77
  fi
}

# Starts the program $exe in its window as scripts/run sets it up, once:
# scripts/run_in_netns.py (the client and relay namespaces, the backend
# stand-in in relay mode, a private display and session bus), with a private
# profile in $work (HOME, the XDG folders, desktop settings in a key file),
# the page script $work/page.js and a private unlocked keyring. The program
# runs as installed, started by the network-administration broker beside it
# when there is one (which passes SIGTERM and SIGHUP on). Sets $runner; the
# run's output goes to $work/run.log, the namespaces' names to
# $work/info.json (the host's routes before it are kept for
# check_private_run_left_nothing), and the window's wrapper writes its session bus address
# to $work/bus, DISPLAY and XAUTHORITY to $work/display (two lines) and the
# process id the program gets to $work/program.pid. stop_private_run ends it.
#   start_private_run [--list-server] [--timeout <seconds>]
runner="" run_routes_before=""
host_net() { ip -4 route show table all; ip -6 route show table all; }
start_private_run() {
  local options=() limit=() lists_ca=""
  while (($#)); do
    case "$1" in
      # The filter-list stand-in, its CA for the program's list downloads.
      --list-server) options+=(--list-server); lists_ca="$work/state/lists/ca.pem"; shift ;;
      --timeout) limit=(timeout "$2"); shift 2 ;;
      *) echo "start_private_run: unknown option $1" >&2; return 2 ;;
    esac
  done
  mkdir -p -m 700 "$work/home" "$work/runtime"
  run_routes_before="$(host_net)"
  local start=("$exe") broker
  broker="$(dirname "$exe")/quorvel"
  [[ -x "$broker" ]] && start=("$broker" "--quorvel-program=$(basename "$exe")")
  cat >"$work/window" <<EOF
#!/bin/sh
printf '%s\n' "\$DBUS_SESSION_BUS_ADDRESS" >"$work/bus"
printf '%s\n%s\n' "\$DISPLAY" "\${XAUTHORITY:-}" >"$work/display"
printf 'quorvel-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
echo \$\$ >"$work/program.pid"
exec ${start[*]@Q} "\$@"
EOF
  chmod +x "$work/window"
  (
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PKEXEC_UID SUDO_UID
    export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config" \
      XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state" NO_COLOR=1 \
      GSETTINGS_BACKEND=keyfile QUORVEL_TEST_PAGE_SCRIPT="$work/page.js"
    [[ -z "$lists_ca" ]] || export QUORVEL_TEST_LISTS_CA="$lists_ca"
    exec "${limit[@]}" python3 "$desktop_lib/../../../scripts/run_in_netns.py" --exe "$work/window" \
      --state "$work/state" --info-file "$work/info.json" "${options[@]}"
  ) >"$work/run.log" 2>&1 &
  runner=$!
}

# Ends the run start_private_run started (SIGTERM, which stops the window
# first) and waits for it; nothing when it has ended already.
stop_private_run() {
  if [[ -n "$runner" ]]; then
    kill -TERM "$runner" 2>/dev/null || true
    wait "$runner" 2>/dev/null || true
    runner=""
  fi
}

# Once the run has ended: the host's routes as they were before it started
# and both of its namespaces gone.
check_private_run_left_nothing() {
  local after
  after="$(host_net)"
  if [[ "$after" == "$run_routes_before" ]]; then pass "host routes exactly as before"
  else fail "host changed"; diff <(echo "$run_routes_before") <(echo "$after") || true; fi
  if grep -qE "^($(info client_ns)|$(info relay_ns))( |\$)" <<<"$(ip netns list)"; then fail "namespaces left behind"
  else pass "both namespaces removed"; fi
}

# A value of the run's $work/info.json ("client_ns", "relay_ns", ...).
info() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$work/info.json" "$1"; }
