#!/usr/bin/env bash
# The real page over the real core: the program in its window under Xvfb, the
# backend stand-in, a real Secret Service and a temporary HOME. A page script
# works the page the way a user would (types, clicks, picks): it signs up on
# the sign-in screen, opens the settings, changes the bonding mode and the
# theme, and clicks the four switches nothing acts on (start-up, the tray,
# alerts), which take no input; the preferences file on disk then holds the
# last values, the four as the file held them before; a second start shows
# them again, the four marked "Not yet available".
#   ui_settings_test.sh <quorvel_client> <tools/backend/server.py> <backend URL of the build>
# The program talks to the build's backend address (a loopback port), so the
# whole test runs in a network namespace of its own. Exit status 77: skipped.
set -euo pipefail

source "$(dirname "$0")/../lib/desktop_test.sh"

if [[ "${1:-}" != "--inside" ]]; then
  require_tools Xvfb xauth dbus-run-session gnome-keyring-daemon unshare ip python3 gdbus
  enter_private_desktop ui-settings "$0" "$@"
fi

exe="$2" server="$3" port="$4"
settle_private_desktop
export QUORVEL_TEST_PAGE_SCRIPT="$work/page.js"
unlock_keyring

python3 "$server" --port "$port" --db "$work/backend.db" >"$work/backend.out" 2>&1 &
backend_pid=$!
trap 'kill "$backend_pid" 2>/dev/null || true' EXIT
wait_for 'grep -q "^PORT " "$work/backend.out"' 300 || { echo "the stand-in did not start"; cat "$work/backend.out"; exit 1; }

# Writes the page script: $1 is the body of an async function that can use
# until(test, what), el(selector), row(text), type(input, text), pick(select,
# value), call(cmd, args) and report(text); "done" is reported at its end.
page_script() {
  cat >"$work/page.js" <<EOF_JS
(function () {
  function report(line) { console.log("QUORVEL-TEST " + line); }
  function call(cmd, args) {
    return window.webkit.messageHandlers.quorvel.postMessage({ cmd: cmd, args: args || {} });
  }
  function until(test, what) {
    return new Promise(function (resolve, reject) {
      var started = Date.now();
      (function look() {
        Promise.resolve().then(test).catch(function () { return null; }).then(function (found) {
          if (found) return resolve(found);
          if (Date.now() - started > 10000) return reject(new Error("no " + what));
          setTimeout(look, 50);
        });
      })();
    });
  }
  function el(selector) { return until(function () { return document.querySelector(selector); }, selector); }
  function row(text) {
    return until(function () {
      return Array.prototype.find.call(document.querySelectorAll("label.set-row"), function (r) {
        return r.textContent.indexOf(text) === 0;
      });
    }, "row " + text);
  }
  // As typed: the field's own value setter, then the input event.
  function type(input, text) {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }
  function pick(select, value) {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }
  (async function () {
$1
  })().catch(function (e) { report("script failed " + e); }).then(function () { report("done"); });
})();
EOF_JS
}

prefs_file="$XDG_CONFIG_HOME/quorvel/preferences.json"

# Values of the four switches nothing acts on that are not their defaults,
# in the file before the first start.
mkdir -p "$(dirname "$prefs_file")"
cat >"$prefs_file" <<'EOF_PREFS'
{
  "launch_on_startup": true,
  "minimize_to_tray_on_close": false
}
EOF_PREFS

# --- sign up on the sign-in screen, then change settings ---------------------
page_script '
    (await until(function () {
      return Array.prototype.find.call(document.querySelectorAll("button"), function (b) { return b.textContent === "Sign up now"; });
    }, "the sign-up link")).click();
    type(await el("#login-email"), "grace@example.test");
    type(await el("#login-password"), "correct horse");
    (await el("[data-testid=login-submit]")).click();
    (await el("[data-testid=sidebar] [title=Preferences]")).click();
    await el("[data-testid=settings-view]");
    (await row("Auto-connect on launch")).click();
    pick(await el("#select-Bonding-Mode"), "Redundant");
    (await el("[data-testid=tab-system]")).click();
    (await row("Minimize to tray")).click();
    (await row("Notifications")).click();
    (await row("Launch on startup")).click();
    (await el("[data-testid=tab-appearance]")).click();
    pick(await el("#select-Color-Scheme"), "light");
    await until(function () { return document.documentElement.className === "light"; }, "the light theme");
    // The core answers with what it stored once the last save has landed.
    var stored = await until(async function () {
      var p = await call("load_preferences");
      return p.theme === "light" && p.bonding_mode === "Redundant" ? p : null;
    }, "the stored preferences");
    report("stored " + JSON.stringify(stored));'
run_program 400
[[ -z "$(reported "script failed")" ]] || fail "page script: $(reported "script failed")"
if [[ -f "$prefs_file" ]]; then
  if python3 - "$prefs_file" <<'EOF_PY'
import json, sys
got = json.load(open(sys.argv[1]))
want = {
    "auto_connect_on_launch": False, "launch_on_startup": True, "kill_switch_enabled": False,
    "notifications_enabled": True, "custom_dns": None, "minimize_to_tray_on_close": False,
    "bonding_mode": "Redundant", "theme": "light",
}
if got != want:
    print("preferences.json:", json.dumps(got))
    sys.exit(1)
EOF_PY
  then pass "preferences.json holds the last values"; else fail "preferences.json differs"; fi
else
  fail "no preferences.json"
fi

# --- a second start signs in again and shows the stored values ---------------
page_script '
    await until(function () { return document.documentElement.className === "light"; }, "the stored theme");
    (await el("[data-testid=sidebar] [title=Preferences]")).click();
    var mode = await el("#select-Bonding-Mode");
    report("mode " + mode.value);
    (await el("[data-testid=tab-system]")).click();
    var tray = await until(function () { return document.querySelector("[role=switch][aria-label=\"Minimize to tray\"]"); }, "the switch");
    report("tray " + tray.getAttribute("aria-checked") + " " + (tray.disabled ? "disabled" : "enabled"));
    var notes = Array.prototype.filter.call(document.querySelectorAll("label.set-row"), function (r) {
      return r.textContent.indexOf("Not yet available") >= 0;
    }).map(function (r) { return r.querySelector(".set-row-label").textContent; });
    report("unavailable " + notes.join("|"));'
run_program 400
[[ -z "$(reported "script failed")" ]] || fail "second start: $(reported "script failed")"
[[ "$(reported mode)" == "Redundant" && "$(reported tray)" == "false disabled" ]] \
  && pass "a second start shows the stored values" || fail "second start: mode $(reported mode), tray $(reported tray)"
[[ "$(reported unavailable)" == "Launch on startup|Minimize to tray|Notifications" ]] \
  && pass "the System tab's switches say they are not yet available" || fail "unavailable rows: $(reported unavailable)"

if ((failures > 0)); then
  for f in "$work"/run-*.log; do echo "--- $f"; cat "$f"; done
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
