#!/usr/bin/env bash
# End-to-end test of the sign-in commands in the real program, its window
# under Xvfb and a page script calling the commands the way the front end
# does, against the backend stand-in and a real Secret Service
# (gnome-keyring in a private session bus).
#   signin_test.sh <quorvel_client> <tools/backend/server.py> <backend URL of the build> <status-notifier watcher>
# The program talks to the build's backend address (a loopback port), so the
# whole test runs in a network namespace of its own, where that port is
# private: nothing on the host's loopback is used. Exit status 77: skipped.
set -euo pipefail

source "$(dirname "$0")/../lib/desktop_test.sh"

if [[ "${1:-}" != "--inside" ]]; then
  require_tools Xvfb xauth dbus-run-session gnome-keyring-daemon secret-tool curl unshare ip python3
  export QUORVEL_SIGNIN_TRAY_WATCHER="$4"
  enter_private_desktop signin "$0" "$1" "$2" "$3"
fi

exe="$2" server="$3" port="$4"
settle_private_desktop

# Whatever ends the script, the stand-ins it started go with it.
backend_pid="" tray_watcher=""
stop_backend() {
  [[ -n "$backend_pid" ]] || return 0
  kill "$backend_pid" 2>/dev/null || true
  wait "$backend_pid" 2>/dev/null || true
  backend_pid=""
}
stop_tray_watcher() {
  [[ -n "$tray_watcher" ]] || return 0
  kill "$tray_watcher" 2>/dev/null || true
  wait "$tray_watcher" 2>/dev/null || true
  tray_watcher=""
}
trap 'stop_backend; stop_tray_watcher' EXIT

# A status-notifier watcher on the private bus, as a desktop's panel would
# have: without one the tray icon takes the tray library's fallback path,
# which is not what users meet.
"$QUORVEL_SIGNIN_TRAY_WATCHER" >"$work/tray-items.jsonl" 2>"$work/tray-watcher.err" &
tray_watcher=$!
wait_for 'grep -q "\"watcher\":\"ready\"" "$work/tray-items.jsonl"' 100 \
  || { echo "the tray watcher did not start"; cat "$work/tray-watcher.err"; exit 1; }
mkdir -p "$work/bin"
export QUORVEL_TEST_EVENT_LOG="$work/events.log" QUORVEL_TEST_PAGE_SCRIPT="$work/page.js"
unlock_keyring
stored() { secret-tool lookup service quorvel entry "$1" 2>/dev/null || true; }

start_backend() {
  python3 "$server" --port "$port" --db "$work/backend.db" >"$work/backend.out" 2>&1 &
  backend_pid=$!
  wait_for 'grep -q "^PORT " "$work/backend.out"' 300 || { echo "the stand-in did not start"; cat "$work/backend.out"; exit 1; }
}
control() {  # control METHOD PATH [BODY]
  curl -s -X "$1" -H "X-Quorvel-Test-Control: 1" -H "Content-Type: application/json" \
    ${3:+--data "$3"} "http://127.0.0.1:$port$2"
}
# Requests the stand-in saw whose "METHOD path" starts with $1.
seen() {
  control GET /__test/log | python3 -c '
import json, sys
prefix = sys.argv[1]
print(sum(1 for e in json.load(sys.stdin) if (e["method"] + " " + e["path"]).startswith(prefix)))' "$1"
}

# The fake default browser: follows the authorize URL to its redirect and
# opens the quorvel:// link it ends at, as the OS would: by starting the
# program with it, which hands it to the running instance.
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
echo "opened" >>"$work/browser.log"
location=\$(curl -s -D - -o /dev/null "\$1" | sed -n 's/^[Ll]ocation: //p' | tr -d '\r')
"$exe" "\$location" >>"$work/browser.log" 2>&1 &
exit 0
EOF
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"

# Writes the page script: $1 is the body of an async function with
# `call(cmd, args)` (the answer as {ok, value} or {ok: false, error}),
# `report(text)` and `next_event(name)`; "done" is reported at its end.
page_script() {
  cat >"$work/page.js" <<EOF_JS
(function () {
  function report(line) { console.log("QUORVEL-TEST " + line); }
  function call(cmd, args) {
    return window.webkit.messageHandlers.quorvel.postMessage({ cmd: cmd, args: args || {} }).then(
      function (v) { return { ok: true, value: v }; },
      function (e) { return { ok: false, error: (e && typeof e.message === "string") ? e.message : String(e) }; });
  }
  var waiting = {};
  window.addEventListener("quorvel:event", function (e) {
    var w = waiting[e.detail.event];
    if (w) { delete waiting[e.detail.event]; w(e.detail.payload); }
  });
  function next_event(name) { return new Promise(function (resolve) { waiting[name] = resolve; }); }
  (async function () {
$1
  })().catch(function (e) { report("script failed " + e); }).then(function () { report("done"); });
})();
EOF_JS
}

# True when the JSON texts $1 and $2 hold the same value (the bridge keeps
# no key order).
same_json() {
  python3 -c 'import json, sys; sys.exit(0 if json.loads(sys.argv[1]) == json.loads(sys.argv[2]) else 1)' "$1" "$2" \
    2>/dev/null
}

start_backend

# --- sign-up and login ------------------------------------------------------
page_script '
    var up = await call("signup", { email: "ada@example.test", password: "correct horse" });
    report("signup " + JSON.stringify(up));
    var login = await call("login", { email: "ada@example.test", password: "correct horse" });
    report("login " + JSON.stringify(login));
    var wrong = await call("login", { email: "ada@example.test", password: "wrong password" });
    report("wrong " + JSON.stringify(wrong));'
run_program
user="$(reported signup | python3 -c '
import json, re, sys
r = json.load(sys.stdin)
v = r.get("value") if r.get("ok") else None
ok = isinstance(v, dict) and sorted(v) == ["email", "id"] and v["email"] == "ada@example.test" \
    and re.fullmatch(r"[0-9a-f-]{36}", v["id"])
print(json.dumps(v) if ok else "")')"
[[ -n "$user" ]] && pass "signup answers the user" || fail "signup: $(reported signup)"
same_json "$(reported login)" "{\"ok\":true,\"value\":$user}" && pass "login answers the same user" \
  || fail "login: $(reported login)"
[[ "$(reported wrong)" == *'"error":"Authentication failed: Login failed (400 Bad Request): '* ]] \
  && pass "a wrong password is refused with its text" || fail "wrong password: $(reported wrong)"
access1="$(stored access_token)"
[[ -n "$access1" && -n "$(stored refresh_token)" ]] && pass "both tokens in the Secret Service" || fail "tokens not stored"

# --- a restart restores the sign-in -----------------------------------------
page_script '    report("state " + JSON.stringify(await call("get_auth_state")));'
control DELETE /__test/log >/dev/null
run_program
same_json "$(reported state)" "{\"ok\":true,\"value\":$user}" && pass "get_auth_state after a restart" \
  || fail "after restart: $(reported state)"
[[ "$(seen "POST /auth/v1/token")" == 0 ]] && pass "no refresh for a valid token" || fail "refreshed a valid token"

# --- an expired access token is refreshed -----------------------------------
control POST /__test/sql '{"sql":"UPDATE tokens SET revoked = 1 WHERE kind = ?","params":["access"]}' >/dev/null
control DELETE /__test/log >/dev/null
run_program
same_json "$(reported state)" "{\"ok\":true,\"value\":$user}" && pass "get_auth_state with an expired token" \
  || fail "expired: $(reported state)"
[[ "$(seen "POST /auth/v1/token?grant_type=refresh_token")" == 1 ]] && pass "one refresh" \
  || fail "refreshes: $(seen "POST /auth/v1/token")"
access2="$(stored access_token)"
[[ -n "$access2" && "$access2" != "$access1" ]] && pass "the new pair is stored" || fail "stored token not renewed"

# --- an offline backend keeps the sign-in -----------------------------------
stop_backend
page_script '
    report("state " + JSON.stringify(await call("get_auth_state")));
    report("refresh " + JSON.stringify(await call("refresh_auth_token")));'
run_program
[[ "$(reported state)" == '{"ok":false,"error":"Network error: '* ]] && pass "offline: get_auth_state reports the network" \
  || fail "offline state: $(reported state)"
[[ "$(reported refresh)" == '{"ok":false,"error":"Network error: '* ]] && pass "offline: refresh reports the network" \
  || fail "offline refresh: $(reported refresh)"
grep -q '"event":"force-logout"' "$work/events.log" 2>/dev/null && fail "offline: force-logout sent" || pass "offline: no force-logout"
[[ "$(stored access_token)" == "$access2" && -n "$(stored refresh_token)" ]] && pass "offline: the sign-in is kept" \
  || fail "offline: stored tokens changed"
start_backend

# --- OAuth through the browser and a deep link, then sign-out ---------------
page_script '
    var callback = next_event("oauth-callback");
    report("start " + JSON.stringify(await call("start_oauth_flow", { provider: "google" })));
    var url = new URL(await callback);
    var user = await call("finish_oauth_flow", { authCode: url.searchParams.get("code") });
    report("finish " + (user.ok ? user.value.email : user.error));
    var state = await call("get_auth_state");
    report("state " + (state.ok && state.value ? state.value.email : JSON.stringify(state)));
    report("logout " + JSON.stringify(await call("logout")));
    report("after " + JSON.stringify(await call("get_auth_state")));'
run_program
[[ "$(reported start)" == '{"ok":true,"value":null}' ]] && pass "start_oauth_flow" || fail "start: $(reported start)"
[[ "$(grep -c opened "$work/browser.log" 2>/dev/null)" == 1 ]] && pass "the browser was opened once" || fail "browser not opened once"
[[ "$(reported finish)" == "google-user@example.test" ]] && pass "finish_oauth_flow signs the provider's user in" \
  || fail "finish: $(reported finish)"
[[ "$(reported state)" == "google-user@example.test" ]] && pass "signed in after OAuth" || fail "state: $(reported state)"
[[ "$(reported logout)" == '{"ok":true,"value":null}' ]] && pass "logout" || fail "logout: $(reported logout)"
[[ "$(reported after)" == '{"ok":true,"value":null}' ]] && pass "signed out" || fail "after logout: $(reported after)"
found="$(secret-tool search --all service quorvel 2>&1 || true)"
[[ -z "$found" ]] && pass "secret-tool search finds nothing" || fail "entries left: $found"
if grep -q 'code=' "$work"/run-*.log; then fail "an OAuth code reached a log"; else pass "no OAuth code logged"; fi

stop_backend
if ((failures > 0)); then
  echo "--- last run"; cat "$log"
  exit 1
fi
echo "sign-in test passed"
