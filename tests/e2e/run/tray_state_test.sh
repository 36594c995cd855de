#!/usr/bin/env bash
# The tray follows the connection, and a page whose web process died comes
# back. The test build of the program in its window (private Xvfb, session
# bus, keyring and desktop settings) inside the client namespace of
# scripts/run_in_netns.py, with the wireguard-go relay: a page script signs
# up and then only reports what the dashboard shows (and the core's state
# beside it) after each load. From outside, over the window's session bus:
#   1. the tray's Connect: the tray icon's Title becomes "Quorvel - Connected
#      to <city>" and a ping goes through the tunnel;
#   2. the page's web process is killed (SIGKILL) while connected, and the
#      tray's Disconnect is chosen while the page is gone: the page loads
#      again by itself and shows the true state, the tunnel goes down (no
#      tunnel route, the relay hears nothing more) and the Title becomes
#      "Quorvel - Disconnected";
#   3. the tray's Connect again, and SIGTERM: status 0, both namespaces gone,
#      the host's routes as before.
# Needs root; exit status 77: skipped (not root, or a tool is missing).
#   tray_state_test.sh quorvel_client_e2e [backend URL of the build]
set -euo pipefail
top="$(cd "$(dirname "$0")/../../.." && pwd)"
source "$top/tests/e2e/lib/desktop_test.sh"
exe="$1"
backend="${2:-http://127.0.0.1:54321}"
require_private_run "$backend" gdbus
work="$(mktemp -d /tmp/quorvel-tray-state-XXXXXX)"
trap 'stop_private_run; rm -rf "$work"' EXIT
# What the page reported last for $1 ("shows", "loaded").
last_reported() { sed -n "s/.*QUORVEL-TEST $1 //p" "$work/run.log" | tail -1; }
loads() { grep -c "QUORVEL-TEST loaded" "$work/run.log" || true; }

cat >"$work/page.js" <<'EOF'
(function () {
  function report(line) { console.log("QUORVEL-TEST " + line); }
  function call(cmd, args) {
    return window.webkit.messageHandlers.quorvel.postMessage({ cmd: cmd, args: args || {} });
  }
  function text(selector) { var e = document.querySelector(selector); return e ? e.textContent.trim() : ""; }
  (async function () {
    report("loaded");
    if (!(await call("get_auth_state"))) {
      await call("signup", { email: "tray-state@example.test", password: "tray pass 1" });
      location.reload();
      return;
    }
    // What the dashboard shows beside the core's own state, each time
    // either changes: a pair read while a command is on its way is followed
    // by the pair it settles in.
    var reported = "", asking = false;
    setInterval(function () {
      var now = text('[data-testid="connect-status"]').toUpperCase();
      if (!now || asking) return;
      asking = true;
      call("get_connection_status").then(function (s) {
        asking = false;
        var pair = "shows " + text('[data-testid="connect-status"]').toUpperCase() + " core " + JSON.stringify(s.state);
        if (pair === reported) return;
        reported = pair;
        if (s.info) report("city " + s.info.exit_server.city);
        report(pair);
      }, function () { asking = false; });
    }, 100);
  })().catch(function (e) { report("script failed " + e); });
})();
EOF
start_private_run --timeout 300

give_up() {
  echo "FAIL: $*"
  grep -v 'GLib-GIO\|libsecret\|command=get_connection_status' "$work/run.log" | tail -60
  exit 1
}
wait_for '[[ -s "$work/info.json" && -s "$work/bus" ]]' 1200 || give_up "the window did not start"
client_ns="$(info client_ns)" relay_ns="$(info relay_ns)"
in_client() { ip netns exec "$client_ns" "$@"; }
# The window's bus may be an abstract socket, which belongs to its namespace.
on_bus() { in_client env DBUS_SESSION_BUS_ADDRESS="$(cat "$work/bus")" gdbus "$@"; }
tray_path=/org/ayatana/NotificationItem/quorvel_client_tray
owner() {
  on_bus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner org.quorvel.client | sed -E "s/^\('([^']*)',\)$/\1/"
}
# The tray icon's Title as the desktop's tray reads it.
title() {
  on_bus call --session --dest "$(owner)" --object-path "$tray_path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Title |
    sed -E "s/^\(<'(.*)'>,\)$/\1/"
}
choose() {
  local layout id
  layout="$(on_bus call --session --dest "$(owner)" --object-path "$tray_path/Menu" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]')"
  id="$(grep -oE "\(([0-9]+), \{'label': <'$1'>\}" <<<"$layout" | grep -oE '[0-9]+' | head -1)"
  [[ -n "$id" ]] || give_up "no tray item $1 in $layout"
  on_bus call --session --dest "$(owner)" --object-path "$tray_path/Menu" \
    --method com.canonical.dbusmenu.Event -- "$id" clicked '<0>' 0 >/dev/null
}
tunnel_routes() { in_client ip route show table all | grep -c Quorvel || true; }
relay_rx() { ip netns exec "$relay_ns" wg show "$(info relay_interface)" transfer | awk '{print $2}' | head -1; }

wait_for '[[ "$(last_reported shows)" == "DISCONNECTED core \"disconnected\"" ]]' 1200 \
  || give_up "the dashboard did not show up signed in: $(last_reported "script failed")"
[[ "$(title)" == "Quorvel - Disconnected" ]] && pass "tray title at the start: $(title)" || fail "tray title: $(title)"

# --- 1. Connect from the tray --------------------------------------------------
choose Connect
wait_for '[[ "$(last_reported shows)" == "CONNECTED core \"connected\"" ]]' 600 \
  || give_up "the tray's Connect did not connect: $(last_reported shows)"
city="$(last_reported city)"
if [[ -n "$city" ]] && wait_for '[[ "$(title)" == "Quorvel - Connected to $city" ]]' 100; then
  pass "tray title while connected: $(title)"
else
  fail "tray title while connected: $(title)"
fi
if in_client ping -c 2 -i 0.2 -W 3 "$(info relay_tunnel_address)" >/dev/null; then
  pass "a ping goes through the tunnel"
else
  fail "no ping through the tunnel"
fi

# --- 2. The web process killed, Disconnect while the page is gone --------------
program="$(cat "$work/program.pid")"
descendants() {
  local pid
  for pid in $(ps -o pid= --ppid "$1"); do echo "$pid"; descendants "$pid"; done
}
web=""
for pid in $(descendants "$program"); do
  [[ "$(cat "/proc/$pid/comm" 2>/dev/null)" == WebKitWebProces* ]] && web="$pid"
done
[[ -n "$web" ]] || give_up "no web process under the program ($program)"
loaded_before="$(loads)"
ended_before="$(grep -c "The page's web process ended" "$work/run.log" || true)"
killed_at="$(date +%s.%N)"
kill -KILL "$web"
# The user sees the frozen window and chooses Disconnect in the tray.
wait_for '[[ "$(grep -c "The page'"'"'s web process ended" "$work/run.log" || true)" -gt "$ended_before" ]]' 300 \
  || give_up "the shell did not see its web process end"
choose Disconnect
if wait_for '[[ "$(loads)" -gt "$loaded_before" ]]' 600; then
  back_at="$(date +%s.%N)"
  pass "the page loaded again by itself ($(awk -v a="$killed_at" -v b="$back_at" 'BEGIN { printf "%.1f", b - a }') s after the kill)"
else
  fail "the page did not load again after its web process ended"
fi
if wait_for '[[ "$(last_reported shows)" == "DISCONNECTED core \"disconnected\"" ]]' 600; then
  pass "the page shows the true state: $(last_reported shows)"
else
  fail "the page shows: $(last_reported shows)"
fi
if wait_for '[[ "$(tunnel_routes)" == 0 ]]' 300; then
  pass "the tray's Disconnect made while the page was gone took the tunnel down"
else
  fail "the tunnel stayed up: $(in_client ip route show table all | grep Quorvel)"
fi
rx_before="$(relay_rx)"
in_client ping -c 2 -i 0.2 -W 1 "$(info relay_tunnel_address)" >/dev/null 2>&1 || true
[[ "$(relay_rx)" == "$rx_before" ]] && pass "the relay hears nothing more" \
  || fail "the relay still receives tunnel traffic ($rx_before -> $(relay_rx))"
wait_for '[[ "$(title)" == "Quorvel - Disconnected" ]]' 100 && pass "tray title after Disconnect: $(title)" \
  || fail "tray title after Disconnect: $(title)"

# --- 3. The reloaded page still hears the tray; the stop ---------------------------
choose Connect
wait_for '[[ "$(last_reported shows)" == "CONNECTED core \"connected\"" && "$(title)" == "Quorvel - Connected to $city" ]]' 600 \
  && pass "the reloaded page connects from the tray again: $(title)" \
  || fail "after the reload: $(last_reported shows), $(title)"
kill -TERM "$program"
status=0
wait "$runner" || status=$?
runner=""
((status == 0)) && pass "the program ended with status 0" || fail "the program ended with status $status"
check_private_run_left_nothing
if ((failures > 0)); then echo "--- run log"; grep -v 'GLib-GIO\|libsecret\|command=get_connection_status' "$work/run.log" | tail -80; exit 1; fi
echo "tray state check passed"
