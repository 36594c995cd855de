#!/usr/bin/env bash
# A long run of the whole product as scripts/run sets it up, by hand (too long
# for CI): the test build in its window on Xvfb inside the client namespace,
# with the wireguard-go relay, the backend stand-in in relay mode and the
# filter-list stand-in (scripts/run_in_netns.py). A page script signs up on
# the sign-in screen, connects, switches ad blocking on and then sends one
# page command every 20 ms (the dashboard's and settings' reads, in turn)
# while the dashboard stays shown; from outside, iperf3 pushes traffic
# through the tunnel to the relay and curl fetches a page through the
# ad-block proxy every half second. After the given minutes the run is
# stopped with SIGTERM. It passes when the program stayed up the whole time,
# every command was answered, the tunnel stayed connected, the stop exited 0
# and the log holds no abort and no error.
#   tests/e2e/run/soak.sh [minutes (10)] [quorvel_client_e2e] [work folder]
# Needs root; several runs may go at once (each has namespaces, display and
# bus of its own). QUORVEL_SOAK_KEEP=1 keeps the work folder (logs).
set -euo pipefail
top="$(cd "$(dirname "$0")/../../.." && pwd)"
source "$top/tests/e2e/lib/desktop_test.sh"
minutes="${1:-10}"
exe="${2:-$top/build/default/src/app/quorvel_client_e2e}"
require_private_run "" iperf3 curl gsettings certutil nft
[[ -x "$exe" ]] || { echo "soak: no program at $exe" >&2; exit 1; }

work="${3:-$(mktemp -d /tmp/quorvel-soak-XXXXXX)}"
mkdir -p "$work"
traffic=()
cleanup() {
  local pid
  for pid in "${traffic[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  stop_private_run
  [[ -n "${QUORVEL_SOAK_KEEP:-}" ]] && echo "soak: kept $work" || rm -rf "$work"
}
trap cleanup EXIT
say() { echo "soak: $*"; }

cat >"$work/page.js" <<'EOF'
(function () {
  function report(line) { console.log("QUORVEL-TEST " + line); }
  function call(cmd, args) {
    return window.webkit.messageHandlers.quorvel.postMessage({ cmd: cmd, args: args || {} });
  }
  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
  async function until(test, what, ms) {
    var end = Date.now() + (ms || 30000);
    for (;;) {
      var v = null;
      try { v = await test(); } catch (e) { v = null; }
      if (v) return v;
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(100);
    }
  }
  function el(selector) { return until(function () { return document.querySelector(selector); }, selector); }
  function type(input, value) {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }
  var reads = ["get_connection_status", "get_adblock_stats", "get_adblock_status", "get_bonding_status",
               "load_favorites", "load_recents", "load_preferences", "get_adblock_filter_level",
               "get_adblock_whitelist", "get_auth_state"];
  var s = { sent: 0, answered: 0, failed: 0, events: 0, first_failure: "" };
  window.addEventListener("quorvel:event", function () { s.events++; });
  async function signUp() {
    await el('[data-testid="login-screen"]');
    (await until(function () {
      return Array.prototype.find.call(document.querySelectorAll("button"), function (b) { return b.textContent === "Sign up now"; });
    }, "the sign-up link")).click();
    type(await el("#login-email"), "soak@example.test");
    type(await el("#login-password"), "soak pass 1");
    (await el('[data-testid="login-submit"]')).click();
    await el('[data-testid="home-view"]');
    report("signed in");
  }
  async function start() {
    await signUp();
    (await el('[data-testid="connect-button"]')).click();
    await until(async function () { return (await call("get_connection_status")).state === "connected"; },
                "the tunnel", 60000);
    await call("enable_adblock");
    await until(async function () { return (await call("get_adblock_status")).enabled; }, "ad blocking on", 120000);
    report("connected");
    var next = 0;
    setInterval(function () {
      var cmd = reads[next++ % reads.length];
      s.sent++;
      call(cmd).then(function (v) {
        s.answered++;
        if (cmd === "get_connection_status" && v.state !== "connected") s.state = JSON.stringify(v.state);
      }, function (e) {
        s.answered++;
        s.failed++;
        if (!s.first_failure) s.first_failure = cmd + ": " + (e && e.message);
      });
    }, 20);
    setInterval(function () {
      report("figures sent " + s.sent + " answered " + s.answered + " failed " + s.failed + " events " + s.events +
             " not-connected " + (s.state || "never") + (s.first_failure ? " first failure " + s.first_failure : ""));
    }, 10000);
  }
  if (sessionStorage.getItem("soak-started")) { report("script failed: the page loaded again"); return; }
  sessionStorage.setItem("soak-started", "1");
  start().catch(function (e) { report("script failed " + e); });
})();
EOF
start_private_run --list-server
reported() { sed -n "s/.*QUORVEL-TEST $1 //p" "$work/run.log" | tail -1; }

if ! wait_for 'grep -q "QUORVEL-TEST \(connected\|script failed\)" "$work/run.log"' 3000 \
   || grep -q "QUORVEL-TEST script failed" "$work/run.log"; then
  fail "the page did not connect: $(reported "script failed")"
  tail -40 "$work/run.log"
  exit 1
fi
client_ns="$(info client_ns)" relay_ns="$(info relay_ns)" relay_tunnel="$(info relay_tunnel_address)"
say "connected in $client_ns; $minutes minutes of commands every 20 ms and traffic from $(date -u +%T)"

# Traffic from outside: a steady TCP stream through the tunnel, and a page
# through the ad-block proxy every half second.
seconds=$((minutes * 60))
mkdir -p "$work/site" && echo "soak page" >"$work/site/index.html"
ip netns exec "$relay_ns" iperf3 -s -B "$relay_tunnel" >"$work/iperf-server.log" 2>&1 &
traffic+=($!)
ip netns exec "$relay_ns" python3 -m http.server --bind "$relay_tunnel" --directory "$work/site" 8080 \
  >"$work/site.log" 2>&1 &
traffic+=($!)
wait_for 'ip netns exec "$client_ns" curl -sf -o /dev/null --max-time 2 "http://$relay_tunnel:8080/index.html"' 100 \
  || fail "the page server in the relay namespace did not come up"
ip netns exec "$client_ns" iperf3 -c "$relay_tunnel" -b 20M -t "$seconds" -i 60 >"$work/iperf.log" 2>&1 &
traffic+=($!)
(
  ok=0 bad=0
  end=$(($(date +%s) + seconds))
  while (($(date +%s) < end)); do
    if ip netns exec "$client_ns" curl -s -o /dev/null --max-time 10 -x http://127.0.0.1:9898 \
      "http://$relay_tunnel:8080/index.html"; then ok=$((ok + 1)); else bad=$((bad + 1)); fi
    echo "$ok $bad" >"$work/curl.count"
    sleep 0.5
  done
) &
traffic+=($!)

began=$(date +%s)
alive=1
while (($(date +%s) - began < seconds)); do
  if ! kill -0 "$runner" 2>/dev/null || grep -q "pas panic" "$work/run.log"; then alive=0; break; fi
  sleep 2
done
lived=$(($(date +%s) - began))
figures="$(reported figures)"
curls="$(cat "$work/curl.count" 2>/dev/null || echo "0 0")"
if ((alive)); then
  pass "the program stayed up for $lived s"
else
  fail "the program ended after $lived s: $(grep -m1 -E "pas panic|Segmentation|Aborted|Trace|SIG" "$work/run.log" || tail -3 "$work/run.log")"
fi
say "page: $figures"
say "through the proxy: $(cut -d' ' -f1 <<<"$curls") fetched, $(cut -d' ' -f2 <<<"$curls") failed"
say "iperf3: $(grep -E 'sender|receiver' "$work/iperf.log" | tr -s ' ' | paste -sd ';' || tail -2 "$work/iperf.log")"
if [[ "$figures" =~ ^sent\ ([0-9]+)\ answered\ ([0-9]+)\ failed\ ([0-9]+)\ events\ ([0-9]+)\ not-connected\ (.*)$ ]]; then
  sent="${BASH_REMATCH[1]}" answered="${BASH_REMATCH[2]}" failed="${BASH_REMATCH[3]}" rest="${BASH_REMATCH[5]}"
  # The last report is up to 10 s old: calls of its last moment may be open.
  ((sent - answered <= 5)) && pass "$answered of $sent page commands answered" \
    || fail "page commands: $answered answered of $sent"
  ((failed == 0)) && pass "no page command failed" || fail "$failed page commands failed: $rest"
  [[ "$rest" == never ]] && pass "the tunnel stayed connected" || fail "the tunnel left connected: $rest"
else
  fail "no figures from the page: ${figures:-none}"
fi

if ((alive)); then
  for pid in "${traffic[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  traffic=()
  kill -TERM "$runner"
  status=0
  wait "$runner" || status=$?
  runner=""
  ((status == 0)) && pass "the stop exited 0" || fail "the stop exited $status"
fi
# The namespaces have no way out: the page's update check and location
# look-up fail, as they should there.
errors="$(grep -E ' (error|ERROR) |CONSOLE ERROR|pas panic' "$work/run.log" | grep -v 'GLib-GIO\|libsecret' \
  | grep -vE 'CONSOLE ERROR (Update check failed: Network error|Failed to get user location: Network error)' || true)"
warns="$(grep -cE '^\S+Z +warn(ing)? ' "$work/run.log" || true)"
[[ -z "$errors" ]] && pass "no error in the log ($warns warnings)" || fail "errors in the log: $(head -5 <<<"$errors")"
if ((failures > 0)); then
  echo "--- run log (last 40 lines)"; grep -v 'GLib-GIO\|libsecret' "$work/run.log" | tail -40
  exit 1
fi
echo "soak passed"
