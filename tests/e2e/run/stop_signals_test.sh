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
require_private_run "$backend" gsettings nft
work="$(mktemp -d /tmp/quorvel-stop-signals-XXXXXX)"
trap 'stop_private_run; rm -rf "$work"' EXIT
reported() { sed -n "s/.*QUORVEL-TEST $1 //p" "$work/run.log" | head -1; }
proxy_mode() {
  GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME="$work/home/.config" gsettings get org.gnome.system.proxy mode
}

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
start_private_run --list-server --timeout 300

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
check_private_run_left_nothing
if ((failures > 0)); then echo "--- run log"; grep -v 'GLib-GIO\|libsecret' "$work/run.log" | tail -60; exit 1; fi
echo "stop signals check passed"
