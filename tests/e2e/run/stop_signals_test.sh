#!/usr/bin/env bash
# A second stop signal while the orderly stop runs changes nothing. The test
# build of the program in its window (private Xvfb, session bus, keyring and
# desktop settings) inside the client namespace of scripts/run_in_netns.py,
# started by the network-administration broker beside it when there is one
# (which passes SIGTERM and SIGHUP on): a page script signs up, connects and
# switches ad blocking on (lists from the filter-list stand-in). Then the
# program gets SIGTERM twice, 5 ms apart, and a SIGHUP once it logged the
# start of its stop (the desktop session ending, or a runner signalling its
# whole group, on top). Checked: exit status 0, the stop complete (the
# tunnel taken down, ad blocking stopped, the clean-up in time, the private
# desktop settings' proxy back off), the host's routes as before and both
# namespaces gone.
# Needs root; exit status 77: skipped (not root, or a tool is missing).
#   stop_signals_test.sh quorvel_client_e2e [backend URL of the build]
set -euo pipefail
top="$(cd "$(dirname "$0")/../../.." && pwd)"
source "$top/tests/e2e/lib/desktop_test.sh"
exe="$1"
backend="${2:-http://127.0.0.1:54321}"
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
if [[ "$(id -u)" != 0 ]]; then echo "SKIP: needs root (network namespaces)"; exit 77; fi
require_tools ip wireguard-go wg xvfb-run dbus-run-session gnome-keyring-daemon gsettings nft python3
if [[ "$backend" != "http://127.0.0.1:54321" ]]; then
  echo "SKIP: the build's backend ($backend) is not the stand-in address run_in_netns.py serves"
  exit 77
fi

work="$(mktemp -d /tmp/quorvel-stop-signals-XXXXXX)"
runner=""
cleanup() {
  if [[ -n "$runner" ]]; then kill -TERM "$runner" 2>/dev/null || true; wait "$runner" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
host_net() { ip -4 route show table all; ip -6 route show table all; }
reported() { sed -n "s/.*QUORVEL-TEST $1 //p" "$work/run.log" | head -1; }
proxy_mode() {
  GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME="$work/home/.config" gsettings get org.gnome.system.proxy mode
}

mkdir -p -m 700 "$work/home" "$work/runtime"
cat >"$work/page.js" <<'EOF'
(function () {
  function report(line) { console.log("QUORVEL-TEST " + line); }
  function call(cmd, args) {
    return window.webkit.messageHandlers.quorvel.postMessage({ cmd: cmd, args: args || {} });
  }
  // The page reloads nothing here; once is enough.
  if (sessionStorage.getItem("stop-signals")) return;
  sessionStorage.setItem("stop-signals", "1");
  (async function () {
    await call("signup", { email: "stop-signals@example.test", password: "stop pass 1" });
    await call("connect", {});
    await call("enable_adblock", {});
    var connected = await call("get_connection_status");
    var adblock = await call("get_adblock_status");
    report("ready " + JSON.stringify(connected.state) + " " + adblock.enabled);
  })().catch(function (e) { report("script failed " + e); });
})();
EOF
# The program as installed: started by the broker beside it, which gets the
# signals (and passes them on); its process id for them.
start=("$exe")
broker="$(dirname "$exe")/quorvel"
[[ -x "$broker" ]] && start=("$broker" "--quorvel-program=$(basename "$exe")")
cat >"$work/window" <<EOF
#!/bin/sh
printf 'quorvel-stop' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
echo \$\$ >"$work/program.pid"
exec ${start[*]@Q} "\$@"
EOF
chmod +x "$work/window"

before="$(host_net)"
(
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PKEXEC_UID SUDO_UID
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_DATA_HOME="$work/home/.local/share" XDG_STATE_HOME="$work/home/.local/state" NO_COLOR=1 \
    GSETTINGS_BACKEND=keyfile QUORVEL_TEST_PAGE_SCRIPT="$work/page.js" \
    QUORVEL_TEST_LISTS_CA="$work/state/lists/ca.pem"
  exec timeout 300 python3 "$top/scripts/run_in_netns.py" --exe "$work/window" --state "$work/state" \
    --info-file "$work/info.json" --list-server
) >"$work/run.log" 2>&1 &
runner=$!

if ! wait_for 'grep -q "QUORVEL-TEST \(ready\|script failed\)" "$work/run.log"' 2400 \
   || [[ -n "$(reported "script failed")" ]]; then
  echo "FAIL: the page did not get connected with ad blocking on: $(reported "script failed")"
  tail -40 "$work/run.log"
  exit 1
fi
[[ "$(reported ready)" == '"connected" true' ]] && pass "connected, ad blocking on" \
  || fail "before the signals: $(reported ready)"
[[ "$(proxy_mode)" == "'manual'" ]] && pass "the private desktop settings point at the proxy" \
  || fail "proxy mode before the stop: $(proxy_mode)"
client_ns="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["client_ns"])' "$work/info.json")"
relay_ns="$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["relay_ns"])' "$work/info.json")"

program="$(cat "$work/program.pid")"
kill -TERM "$program"
sleep 0.005
kill -TERM "$program" 2>/dev/null || fail "the program was gone 5 ms after the first SIGTERM"
# Once the stop has surely begun, the session's end on top.
if wait_for 'grep -q "Stopping: taking the tunnel down" "$work/run.log"' 600; then
  kill -HUP "$program" 2>/dev/null || true
else
  fail "no orderly stop began"
fi
status=0
wait "$runner" || status=$?
runner=""
((status == 0)) && pass "the program ended with status 0" || fail "the program ended with status $status"
grep -q "WireGuard tunnel disconnected" "$work/run.log" && pass "the stop took the tunnel down" \
  || fail "the tunnel was not taken down"
grep -q "Adblock service stopped" "$work/run.log" && pass "the stop switched ad blocking off" \
  || fail "ad blocking was not stopped"
! grep -q "Clean-up did not finish in time" "$work/run.log" && pass "the clean-up finished in time" \
  || fail "the clean-up ran out of time"
[[ "$(proxy_mode)" == "'none'" ]] && pass "the desktop's proxy setting is back off" \
  || fail "proxy mode after the stop: $(proxy_mode)"
after="$(host_net)"
if [[ "$after" == "$before" ]]; then pass "host routes exactly as before"
else fail "host changed"; diff <(echo "$before") <(echo "$after") || true; fi
if grep -qE "^($client_ns|$relay_ns)( |\$)" <<<"$(ip netns list)"; then fail "namespaces left behind"
else pass "both namespaces removed"; fi
if ((failures > 0)); then echo "--- run log"; grep -v 'GLib-GIO\|libsecret' "$work/run.log" | tail -60; exit 1; fi
echo "stop signals check passed"
