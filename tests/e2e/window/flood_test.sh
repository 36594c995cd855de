#!/usr/bin/env bash
# The page's bridge under a flood: the real program in its window (private
# X server and session bus) with the front end loaded, and a page script that
# sends commands and window operations as fast as the bridge answers them
# (a few hundred in flight at once), while a connect every 20 ms makes the
# core send connection-state events to the page. Halfway it reloads with a
# burst of calls still unanswered (their answers have no page left), floods
# again from the new page, and at the end closes the window with another
# burst in flight. The process must stay up throughout, every call of a page
# that stayed must be answered with the answer it should get, the events
# must reach the page, and Close must end the program with status 0.
# Usage: flood_test.sh <quorvel_client_e2e> <status-notifier watcher>
# QUORVEL_FLOOD_SECONDS sets the flood's length (default 50, half a page
# each). Exit status 77 means "skipped" (a tool is missing).
set -euo pipefail

source "$(dirname "$0")/../lib/desktop_test.sh"

require_tools Xvfb xauth dbus-run-session

if [[ "${1:-}" != "--inside" ]]; then
  work="$(mktemp -d /tmp/quorvel-flood-test-XXXXXX)"
  trap 'rm -rf "$work"' EXIT
  export QUORVEL_FLOOD_TEST_WORK="$work"
  "$desktop_lib/private_display" --dir "$work/x" --bus -- "$0" --inside "$1" "$2"
  exit $?
fi

exe="$2"
watcher="$3"
work="$QUORVEL_FLOOD_TEST_WORK"
seconds="${QUORVEL_FLOOD_SECONDS:-50}"
mkdir -p "$work/home" "$work/tmp"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export TMPDIR="$work/tmp" QUORVEL_TEST_EVENT_LOG="$work/events.log" NO_COLOR=1
# Two lines a command from the core would make the log the bottleneck.
export QUORVEL_LOG="quorvel_client_lib::core=warn,info"
unset PKEXEC_UID SUDO_UID || true

sed "s/@HALF_MS@/$((seconds * 500))/" >"$work/page.js" <<'EOF_JS'
(function () {
  var HALF_MS = @HALF_MS@, IN_FLIGHT = 256;
  var commands = window.webkit.messageHandlers.quorvel, shell = window.webkit.messageHandlers.quorvelShell;
  var stage = sessionStorage.getItem("flood-stage") || "first";
  function report(line) { console.log("QUORVEL-TEST " + line); }
  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }
  function text(e) { return e && typeof e.message === "string" ? e.message : String(e); }
  var s = { sent: 0, answered: 0, wrong: 0, events: 0, connects: 0, first_wrong: "" };
  window.addEventListener("quorvel:event", function (e) {
    if (e.detail.event === "connection-state-changed") s.events++;
  });
  // Each kind of call with a check of its answer: commands answered on the
  // core's runtime (a value, a command's failure, an unknown name), one the
  // shell refuses at once, and a window operation.
  var kinds = [
    [commands, { cmd: "get_connection_status", args: {} },
      function (ok, v) { return ok && v !== null && typeof v === "object" && "state" in v; }],
    [commands, { cmd: "load_favorites", args: {} }, function (ok, v) { return ok && Array.isArray(v); }],
    [commands, { cmd: "get_adblock_filter_level", args: {} }, function (ok, v) { return ok && typeof v === "string"; }],
    [commands, { cmd: "Connect", args: {} }, function (ok, v) { return !ok && v === "Command Connect not found"; }],
    // Nothing is connected; one that lands while a connect is announced
    // stops that connect and answers as a disconnect does.
    [commands, { cmd: "disconnect", args: {} },
      function (ok, v) { return ok ? v === null : v === "Not connected"; }],
    [commands, { args: {} }, function (ok, v) { return !ok && v === "Invalid command message: no command name"; }],
    [shell, { op: "window:is-maximized" }, function (ok, v) { return ok && v === false; }],
  ];
  var next = 0, inflight = 0, flooding = true;
  function one() {
    var kind = kinds[next++ % kinds.length];
    s.sent++;
    inflight++;
    function settle(ok, v) {
      inflight--;
      s.answered++;
      if (!kind[2](ok, v)) {
        s.wrong++;
        if (!s.first_wrong) s.first_wrong = JSON.stringify(kind[1]) + " -> " + ok + " " + JSON.stringify(v);
      }
      if (flooding) pump();
    }
    kind[0].postMessage(kind[1]).then(function (v) { settle(true, v); }, function (e) { settle(false, text(e)); });
  }
  function pump() { while (flooding && inflight < IN_FLIGHT) one(); }
  // A connect every 20 ms, one at a time: without a sign-in each announces
  // "connecting" and then the error state.
  async function connects() {
    while (flooding) {
      try { await commands.postMessage({ cmd: "connect", args: {} }); } catch (e) { }
      s.connects++;
      await sleep(20);
    }
  }
  async function until(test, ms) {
    var end = Date.now() + ms;
    while (!test() && Date.now() < end) await sleep(50);
    return test();
  }
  function burst(n) { for (var i = 0; i < n; i++) one(); }
  function figures() {
    return "answered " + s.answered + " of " + s.sent + " wrong " + s.wrong + " events " + s.events +
      " connects " + s.connects + (s.first_wrong ? " first wrong " + s.first_wrong : "");
  }

  async function flood() {
    var start = Date.now();
    pump();
    var connecting = connects();
    var ticker = setInterval(function () { report("progress " + stage + " " + figures()); }, 5000);
    await sleep(HALF_MS);
    flooding = false;
    clearInterval(ticker);
    await connecting;
    // Every call this page made is answered, and each connect's two events
    // have arrived (generous bounds: a loaded machine is slow, not wrong).
    await until(function () { return inflight === 0; }, 60000);
    await until(function () { return s.events >= 2 * s.connects; }, 30000);
    report(stage + " " + figures() + " in " + (Date.now() - start) + " ms");
  }

  (async function () {
    await flood();
    if (stage === "first") {
      // A reload with calls still on their way: their answers have no page.
      sessionStorage.setItem("flood-stage", "second");
      flooding = true;
      burst(IN_FLIGHT);
      flooding = false;
      location.reload();
      return;
    }
    report("done");
    // Close with calls in flight: the orderly stop must not trip on them.
    flooding = true;
    burst(IN_FLIGHT);
    flooding = false;
    shell.postMessage({ op: "window:close" });
  })().catch(function (e) { report("script failed " + text(e)); });
})();
EOF_JS

"$watcher" >"$work/tray-items.jsonl" 2>"$work/tray-watcher.err" &
tray_watcher=$!
wait_for 'grep -q "\"watcher\":\"ready\"" "$work/tray-items.jsonl"' 100 || fail "the tray watcher did not start"

QUORVEL_TEST_PAGE_SCRIPT="$work/page.js" "$exe" >"$work/program.log" 2>&1 &
program=$!
started=$(date +%s)

# Until the page closes the window: the process must stay up all along.
status=""
limit=$((seconds + 240))
while :; do
  if ! kill -0 "$program" 2>/dev/null; then
    status=0
    wait "$program" || status=$?
    break
  fi
  if (($(date +%s) - started > limit)); then
    fail "the program did not end within ${limit} s"
    kill -KILL "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    break
  fi
  sleep 0.5
done
took=$(($(date +%s) - started))
page() { sed -n "s/.*QUORVEL-TEST $1 //p" "$work/program.log" | tail -1; }

grep "QUORVEL-TEST progress" "$work/program.log" | sed 's/.*QUORVEL-TEST /  /' || true
if grep -q "QUORVEL-TEST done" "$work/program.log"; then
  pass "the page flooded, reloaded, flooded again and closed the window ($took s)"
else
  fail "the page did not finish: $(page "script failed") (program status ${status:-none} after $took s)"
fi
[[ "$status" == 0 ]] && pass "Close ended the program with status 0" || fail "the program ended with status ${status:-none}"
if grep -E "pas panic|Alloc bit not set|Segmentation fault|core dumped" "$work/program.log"; then
  fail "the web engine aborted"
fi
total=0
for stage in first second; do
  line="$(page "$stage")"
  if [[ "$line" =~ ^answered\ ([0-9]+)\ of\ ([0-9]+)\ wrong\ ([0-9]+)\ events\ ([0-9]+)\ connects\ ([0-9]+)\ in\ ([0-9]+)\ ms$ ]]; then
    answered="${BASH_REMATCH[1]}" sent="${BASH_REMATCH[2]}" events="${BASH_REMATCH[4]}" connects="${BASH_REMATCH[5]}"
    ms="${BASH_REMATCH[6]}"
    total=$((total + answered))
    echo "  $stage page: $answered calls in $ms ms ($((answered * 1000 / (ms > 0 ? ms : 1))) a second), $events events, $connects connects"
    ((answered == sent && BASH_REMATCH[3] == 0)) && pass "$stage page: every one of its $sent calls answered, each as it should be" \
      || fail "$stage page: $line"
    ((connects > 0 && events >= 2 * connects)) && pass "$stage page: the events of its $connects connects arrived" \
      || fail "$stage page: $events events for $connects connects"
  else
    fail "$stage page: ${line:-no figures}"
  fi
done
# A flood at all: far fewer calls than this means the bridge hardly ran.
((total >= 5000)) && pass "$total calls answered in all" || fail "only $total calls answered"
grep -q "quorvel_client_lib: Stopping: taking the tunnel down" "$work/program.log" \
  && pass "the orderly stop ran" || fail "no orderly stop"

kill "$tray_watcher" 2>/dev/null || true
wait "$tray_watcher" 2>/dev/null || true
if ((failures > 0)); then
  echo "--- program log (last 60 lines)"; tail -60 "$work/program.log"
  exit 1
fi
echo "flood test passed"
