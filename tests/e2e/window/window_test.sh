#!/usr/bin/env bash
# End-to-end test of the window shell.
# Usage: window_test.sh <quorvel_client> <status-notifier watcher> [<cursor probe>]
# Starts a private X server and session bus, so nothing of the host's desktop
# is touched. Exit status 77 means "skipped" (a tool is missing).
set -euo pipefail

source "$(dirname "$0")/../lib/desktop_test.sh"

exe="$1"
for tool in Xvfb xauth dbus-run-session xwininfo xprop import convert identify gdbus python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (packages xvfb, dbus, x11-utils, imagemagick)"
    exit 77
  fi
done

if [[ "${1:-}" != "--inside" ]]; then
  work="$(mktemp -d /tmp/quorvel-window-test-XXXXXX)"
  trap 'rm -rf "$work"' EXIT
  export QUORVEL_WINDOW_TEST_WORK="$work"
  # A fixed screen size so "centred" is checkable.
  # The X server's own messages stay in $work/x for a failure's report.
  "$desktop_lib/private_display" --screen 1280x1024x24 --dir "$work/x" --bus -- "$0" --inside "$exe" "$2" "${3:-}"
  exit $?
fi

exe="$2"
watcher="$3"
cursor_probe="${4:-}"
work="$QUORVEL_WINDOW_TEST_WORK"
mkdir -p "$work/home" "$work/tmp"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
export TMPDIR="$work/tmp" QUORVEL_TEST_EVENT_LOG="$work/events.log" NO_COLOR=1
unset PKEXEC_UID SUDO_UID || true

# The window tree. A window that goes while xwininfo walks the tree fails the
# walk (BadWindow) halfway, with a part of the tree printed: the walk is made
# again until one completes.
window_tree() {
  local i tree
  for ((i = 0; i < 50; i++)); do
    if tree="$(xwininfo -root -tree 2>/dev/null)"; then printf '%s\n' "$tree"; return 0; fi
  done
  echo "xwininfo could not walk the window tree" >&2
  return 1
}
window_id() { window_tree | awk '/"Quorvel": \(/ && !found {print $1; found = 1}'; }

# The page calls the core once as it loads; the reply object WebKit hands the
# shell must be released exactly as often as the shell took it. A small
# preloaded library records the program's own ref and unref calls (only those
# made from the executable itself, not from GLib's or WebKit's code).
refs="$work/reply-refs.log"
preload=""
cc_bin="$(command -v cc || command -v gcc || true)"
# A sanitizer runtime must come first among the loaded libraries, so such
# builds run without the recorder. (The list is read whole: with pipefail,
# grep -q leaving early can fail the pipe and the test would preload anyway.)
libraries="$(ldd "$exe" 2>/dev/null || true)"
if [[ "$libraries" =~ lib(asan|tsan|ubsan) ]]; then cc_bin=""; fi
if [[ -n "$cc_bin" ]]; then
  cat >"$work/reply_refs.c" <<'EOF_C'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static void note(const char* what, void* caller) {
  Dl_info info;
  const char* file = getenv("QUORVEL_TEST_REPLY_REFS");
  if (!file || !dladdr(caller, &info) || !info.dli_fname) return;
  if (strcmp(info.dli_fname, program_invocation_name) != 0) return;
  FILE* out = fopen(file, "a");
  if (out) { fprintf(out, "%s\n", what); fclose(out); }
}
void* webkit_script_message_reply_ref(void* reply) {
  static void* (*real)(void*);
  if (!real) real = (void* (*)(void*))dlsym(RTLD_NEXT, "webkit_script_message_reply_ref");
  note("ref", __builtin_return_address(0));
  return real(reply);
}
void webkit_script_message_reply_unref(void* reply) {
  static void (*real)(void*);
  if (!real) real = (void (*)(void*))dlsym(RTLD_NEXT, "webkit_script_message_reply_unref");
  note("unref", __builtin_return_address(0));
  real(reply);
}
EOF_C
  if "$cc_bin" -shared -fPIC -o "$work/reply_refs.so" "$work/reply_refs.c" -ldl 2>"$work/cc.log"; then
    preload="$work/reply_refs.so"
  fi
fi

# A page script calls commands the way the front end does and reports each
# answer, and each event it receives, on the console (the shell's test seam
# sends it to standard output).
cat >"$work/page.js" <<'EOF_JS'
(function () {
  function report(line) { console.log("QUORVEL-TEST " + line); }
  function call(label, cmd, args) {
    return window.webkit.messageHandlers.quorvel.postMessage({ cmd: cmd, args: args })
      .then(function (v) { report(label + " ok " + JSON.stringify(v)); },
            function (e) { report(label + " error " + ((e && typeof e.message === "string") ? e.message : e)); });
  }
  window.addEventListener("quorvel:event", function (e) {
    // The deep link's URL holds an OAuth code, which must not reach a log.
    var shown = e.detail.event === "oauth-callback" ? "(url)" : JSON.stringify(e.detail.payload);
    report("event " + e.detail.event + " " + shown);
  });
  call("command", "get_auth_state", {})
    .then(function () { return call("unknown", "Connect", {}); })
    .then(function () { return call("bad-argument", "login", { email: null, password: "x" }); })
    .then(function () {
      return call("save-preferences", "save_preferences",
                  { prefs: { theme: "dark", kill_switch_enabled: true, adblock_enabled: true } });
    })
    .then(function () {
      return call("save-favorites", "save_favorites",
                  { serverIds: ["6F1C2A4E-9B3D-4C8A-A1E2-0D5F7B9C3E11", "6f1c2a4e-9b3d-4c8a-a1e2-0d5f7b9c3e11"] });
    })
    .then(function () {
      return call("save-recents", "save_recents", { recents: [{ server_id: "6f1c2a4e-9b3d-4c8a-a1e2-0d5f7b9c3e11",
        city: "Oslo", country_code: "NO", connected_at: "2026-12-15T10:00:00Z" }] });
    })
    .then(function () { return call("load-favorites", "load_favorites", {}); })
    .then(function () { report("done"); });
})();
EOF_JS

# A tray of the test's own: the status-notifier watcher, which prints every
# item that registers with it (its properties, pixmaps as sizes and hashes).
"$watcher" >"$work/tray-items.jsonl" 2>"$work/tray-watcher.err" &
tray_watcher=$!
wait_for 'grep -q "\"watcher\":\"ready\"" "$work/tray-items.jsonl"' 50 || fail "the tray watcher did not start"

# --- first instance -----------------------------------------------------------
export QUORVEL_TEST_PAGE_SCRIPT="$work/page.js"
if [[ -n "$preload" ]]; then
  LD_PRELOAD="$preload" QUORVEL_TEST_REPLY_REFS="$refs" "$exe" >"$work/first.log" 2>&1 &
else
  "$exe" >"$work/first.log" 2>&1 &
fi
first=$!

if ! wait_for '[[ -n "$(window_id)" ]]' 200; then
  fail "no window titled Quorvel appeared"
  cat "$work/first.log"
  # What the display was: a program that could not open it needs the X
  # server's side too.
  echo "DISPLAY=$DISPLAY XAUTHORITY=$XAUTHORITY"
  xwininfo -root 2>&1 | head -3 || true
  ls -la /tmp/.X11-unix/ /tmp/.X*-lock 2>&1 || true
  cat "$QUORVEL_XVFB_LOG" 2>/dev/null || true
  kill "$first" 2>/dev/null || true
  exit 1
fi
wid="$(window_id)"

title="$(xprop -id "$wid" _NET_WM_NAME)"
[[ "$title" == '_NET_WM_NAME(UTF8_STRING) = "Quorvel"' ]] && pass "title" || fail "title: $title"

geometry="$(xwininfo -id "$wid")"
width="$(awk '/Width:/ {print $2}' <<<"$geometry")"
height="$(awk '/Height:/ {print $2}' <<<"$geometry")"
x="$(awk '/Absolute upper-left X:/ {print $4}' <<<"$geometry")"
y="$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$geometry")"
# 900 x 600 asked for, but the minimum height of 640 wins.
[[ "$width" == 900 && "$height" == 640 ]] && pass "size 900x640" || fail "size ${width}x${height}"
[[ "$x" == 190 && "$y" == 192 ]] && pass "centred" || fail "position ${x},${y} (expected 190,192)"

hints="$(xprop -id "$wid" _MOTIF_WM_HINTS)"
# flags, functions, decorations: decorations 0 means no OS frame.
[[ "$hints" =~ =\ 0x2,\ 0x[0-9a-f]+,\ 0x0 ]] && pass "no OS frame" || fail "frame hints: $hints"

# A slow machine may take a while to draw the page: look again for up to 10 s.
drawn=0
for _ in $(seq 1 20); do
  import -window root "$work/screen.png"
  deviation="$(convert "$work/screen.png" -crop "${width}x${height}+${x}+${y}" -colorspace Gray \
    -format '%[fx:standard_deviation]' info:)"
  if awk -v d="$deviation" 'BEGIN { exit !(d > 0.01) }'; then drawn=1; break; fi
  sleep 0.5
done
((drawn)) && pass "page drawn (deviation $deviation)" \
  || fail "window content is flat (deviation $deviation): the page did not render"

layout="$(menu_layout || true)"
labels="$(grep -o "'label': <'[^']*'>" <<<"$layout" | sed -E "s/'label': <'([^']*)'>/\1/" | tail -n +2 | paste -sd '|')"
[[ "$labels" == "Show Window|Connect|Disconnect|Quit" ]] && pass "tray menu" || fail "tray menu: $labels ($layout)"

# --- both tray icons, as the desktop's tray sees them ---------------------------
# The configuration's own icon (the built-in image, tooltip "Quorvel", no
# menu) and the set-up step's (its tooltip, the product's image from a private
# folder, its menu of four items), both from this instance.
first_bus="$(bus_owner)"
if wait_for '[[ "$(grep -c "\"bus\":\"$first_bus\"" "$work/tray-items.jsonl")" -ge 2 ]]' 100; then
  python3 - "$work/tray-items.jsonl" "$first_bus" >"$work/tray-items.txt" <<'EOF_PY' || true
import json, sys
items = [json.loads(line) for line in open(sys.argv[1]) if '"bus"' in line]
items = [i for i in items if i["bus"] == sys.argv[2]]
for item in items:
    p = item.get("properties", {})
    tip = p.get("ToolTip", {})
    pix = p.get("IconPixmap", [])
    print("|".join([item["path"], p.get("Id", ""), p.get("Title", ""), tip.get("title", "") if isinstance(tip, dict) else "",
                     p.get("Menu", ""), str(p.get("ItemIsMenu", "")), p.get("IconName", ""), p.get("IconThemePath", ""),
                     ",".join("%dx%d:%d:%s" % (x["width"], x["height"], x["bytes"], x["rgba_sha256"]) for x in pix)]))
EOF_PY
  configured="$(awk -F '|' '$1 == "/org/quorvel/StatusNotifierItem/main"' "$work/tray-items.txt")"
  setup_icon="$(awk -F '|' '$2 == "quorvel-client-tray"' "$work/tray-items.txt")"
  IFS='|' read -r _ c_id _ c_tip c_menu c_is_menu c_icon_name _ c_pixmaps <<<"$configured"
  [[ "$c_id" == main && "$c_tip" == Quorvel && -z "$c_icon_name" ]] \
    && pass "configured tray icon: id main, tooltip Quorvel" || fail "configured tray icon: ${configured:-missing}"
  [[ "$c_menu" == /NO_DBUSMENU && "$c_is_menu" == False ]] && pass "configured tray icon: no menu" \
    || fail "configured tray icon's menu: $c_menu (item is menu: $c_is_menu)"
  [[ "$c_pixmaps" =~ ^512x512:1048576:[0-9a-f]{64}$ ]] && pass "configured tray icon: the 512x512 built-in image" \
    || fail "configured tray icon's pixmaps: $c_pixmaps"
  IFS='|' read -r s_path _ s_title _ s_menu _ s_icon_name s_theme_path _ <<<"$setup_icon"
  [[ "$s_title" == "Quorvel - Disconnected" ]] && pass "tray menu icon: title" || fail "tray menu icon: ${setup_icon:-missing}"
  # Its image is the product's own, the same pixels as the configured icon's.
  s_file="$s_theme_path/$s_icon_name.png"
  if [[ "$s_icon_name" != network-vpn && -f "$s_file" && "$(identify -format '%w %h' "$s_file")" == "512 512" ]]; then
    s_sum="$(convert "$s_file" -depth 8 rgba:- | sha256sum | cut -d' ' -f1)"
    [[ "$s_sum" == "${c_pixmaps##*:}" ]] && pass "tray menu icon shows the product's image ($s_file)" \
      || fail "tray menu icon's image differs from the built-in one ($s_sum)"
    coverage="$(convert "$s_file" -alpha extract -format '%[fx:mean]' info:)"
    awk -v c="$coverage" 'BEGIN { exit !(c > 0.05) }' && pass "the image is not empty (coverage $coverage)" \
      || fail "the tray image is empty (coverage $coverage)"
    [[ "$(stat -c %a "$s_theme_path")" == 700 ]] && pass "the image's folder is private" \
      || fail "the image's folder is $(stat -c %a "$s_theme_path")"
  else
    fail "tray menu icon's image: name ${s_icon_name:-none} in ${s_theme_path:-no folder}"
  fi
  s_layout="$(gdbus call --session --dest "$first_bus" --object-path "$s_menu" \
    --method com.canonical.dbusmenu.GetLayout -- 0 -1 '["label"]' 2>&1 || true)"
  s_labels="$(grep -o "'label': <'[^']*'>" <<<"$s_layout" | sed -E "s/'label': <'([^']*)'>/\1/" | tail -n +2 | paste -sd '|' || true)"
  [[ "$s_labels" == "Show Window|Connect|Disconnect|Quit" ]] && pass "tray menu icon: its four items over dbusmenu" \
    || fail "tray menu icon's menu at $s_menu: $s_labels"
else
  fail "the two tray icons did not register with the watcher: $(cat "$work/tray-items.jsonl" "$work/tray-watcher.err")"
fi

# --- second instance with a deep link -----------------------------------------
status=0
timeout 20 "$exe" 'quorvel://auth/callback?code=x' >"$work/second.log" 2>&1 || status=$?
[[ "$status" == 0 ]] && pass "second start exits 0" || fail "second start exited $status"
if wait_for 'grep -q oauth-callback "$work/events.log"' 100; then
  sleep 0.5  # a duplicate would arrive by now
  callbacks="$(grep -c '"event":"oauth-callback"' "$work/events.log" || true)"
  expected='{"event":"oauth-callback","payload":"quorvel://auth/callback?code=x"}'
  [[ "$callbacks" == 1 && "$(grep oauth-callback "$work/events.log")" == "$expected" ]] \
    && pass "one oauth-callback" || fail "events: $(cat "$work/events.log")"
else
  fail "no oauth-callback event"
fi
if grep -q 'code=x' "$work/first.log" "$work/second.log"; then fail "the OAuth code was logged"; else pass "code not logged"; fi
if [[ -n "$(window_tree | awk '/"Quorvel": \(/' | sed -n 2p)" ]]; then
  fail "the second start opened a window"
fi

if [[ -n "$preload" ]] && ! wait_for 'grep -q "^ref$" "$refs"' 100; then
  fail "the page's call never reached the core"
fi

# The page's first command at start-up (the sign-in state) reached the core
# and was answered on its runtime.
if wait_for 'grep -q "quorvel_client_lib::core: Command answered command=get_auth_state ok=[a-z]* on_runtime=true" "$work/first.log"' 100; then
  pass "page command answered on the runtime"
else
  fail "the page's first command was not answered on the runtime"
fi
if grep -q "quorvel_client_lib::core: Deep links handled count=1 on_runtime=true" "$work/first.log"; then
  pass "deep link handled on the runtime"
else
  fail "the deep link was not handled on the runtime"
fi

# The page script's calls got the exact answers.
if wait_for 'grep -q "QUORVEL-TEST done" "$work/first.log"' 100; then
  expect_line() {
    if grep -qF "QUORVEL-TEST $1" "$work/first.log"; then pass "page: $1"; else fail "page: no '$1'"; fi
  }
  expect_line "command ok null"
  expect_line "unknown error Command Connect not found"
  expect_line 'bad-argument error invalid args `email` for command `login`: invalid type: null, expected a string'
  expect_line "save-preferences ok null"
  expect_line "save-favorites ok null"
  expect_line "save-recents ok null"
  expect_line 'load-favorites ok ["6f1c2a4e-9b3d-4c8a-a1e2-0d5f7b9c3e11","6f1c2a4e-9b3d-4c8a-a1e2-0d5f7b9c3e11"]'
  # Each save left exactly its document in the roaming per-user folder.
  expect_file() {
    if [[ "$(cat "$XDG_CONFIG_HOME/quorvel/$1" 2>/dev/null; printf x)" == "$2x" ]]; then pass "file $1"
    else fail "file $1: $(cat "$XDG_CONFIG_HOME/quorvel/$1" 2>&1)"; fi
  }
  expect_file preferences.json '{
  "auto_connect_on_launch": false,
  "launch_on_startup": false,
  "kill_switch_enabled": true,
  "notifications_enabled": true,
  "custom_dns": null,
  "minimize_to_tray_on_close": true,
  "bonding_mode": "None",
  "theme": "dark"
}'
  expect_file favorites.json '[
  "6f1c2a4e-9b3d-4c8a-a1e2-0d5f7b9c3e11",
  "6f1c2a4e-9b3d-4c8a-a1e2-0d5f7b9c3e11"
]'
  expect_file recents.json '[
  {
    "server_id": "6f1c2a4e-9b3d-4c8a-a1e2-0d5f7b9c3e11",
    "city": "Oslo",
    "country_code": "NO",
    "connected_at": "2026-12-15T10:00:00Z"
  }
]'
else
  fail "the page script did not finish its calls"
fi

# Item ids of the tray menu by label.
menu_item() { grep -oE "\(([0-9]+), \{'label': <'$1'>\}" <<<"$layout" | grep -oE '[0-9]+' | head -1; }
click() {
  gdbus call --session --dest "$(bus_owner)" --object-path "$menu_path" \
    --method com.canonical.dbusmenu.Event -- "$1" clicked '<0>' 0 >/dev/null
}

# --- Connect from the tray menu -------------------------------------------------
connect_id="$(menu_item Connect)"
if [[ -n "$connect_id" ]]; then
  click "$connect_id"
  if wait_for 'grep -q "\"event\":\"tray-connect\"" "$work/events.log"' 100 \
    && grep -q "quorvel_client_lib::core: Tray action handled item=connect on_runtime=true" "$work/first.log"; then
    pass "tray Connect reached the core"
    if wait_for 'grep -qF "QUORVEL-TEST event tray-connect null" "$work/first.log"' 50; then
      pass "tray-connect event reached the page"
    else
      fail "the page did not receive tray-connect"
    fi
  else
    fail "tray Connect: no tray-connect event from the runtime"
  fi
else
  fail "no Connect item"
fi

# The orderly stop ran exactly once in the log $1.
stopped_once() {
  local n
  n="$(grep -c "quorvel_client_lib: Stopping: taking the tunnel down" "$1" || true)"
  [[ "$n" == 1 ]]
}

# The page answers tray-connect with a connect of its own; every command it
# sent is answered before Quit, so that the reply check below counts only
# finished calls (a reply still on its way at exit is never handed back).
all_answered() {
  [[ "$(grep -c 'quorvel_client_lib::core: Command received' "$work/first.log")" == \
     "$(grep -c 'quorvel_client_lib::core: Command answered' "$work/first.log")" ]]
}
wait_for all_answered 100 || fail "the page's commands were not all answered"

# --- Quit from the tray menu --------------------------------------------------
quit_id="$(menu_item Quit)"
if [[ -n "$quit_id" ]]; then
  click "$quit_id"
  wait_exit "$first" 150
  [[ "$result" == 0 ]] && pass "Quit exits 0" || fail "Quit: exit $result"
  stopped_once "$work/first.log" && pass "Quit: orderly stop once" || fail "Quit: orderly stop not run once"
else
  fail "no Quit item to activate"
  kill "$first" 2>/dev/null || true
fi

if [[ -n "$preload" ]]; then
  taken="$(grep -c '^ref$' "$refs" || true)"
  dropped="$(grep -c '^unref$' "$refs" || true)"
  [[ "$taken" -ge 1 && "$taken" == "$dropped" ]] && pass "command reply released once ($taken ref, $dropped unref)" \
    || fail "command reply references: $taken taken, $dropped dropped"
else
  echo "note: no C compiler or a sanitizer build: the reply reference check is skipped"
fi

# --- SIGTERM, SIGHUP ---------------------------------------------------------
unset QUORVEL_TEST_PAGE_SCRIPT
for sig in TERM HUP; do
  "$exe" >"$work/sig$sig.log" 2>&1 &
  pid=$!
  if wait_for '[[ -n "$(window_id)" ]] && menu_layout' 200; then
    kill -"$sig" "$pid"
    wait_exit "$pid" 150
    [[ "$result" == 0 ]] && pass "SIG$sig exits 0" || fail "SIG$sig: exit $result"
    stopped_once "$work/sig$sig.log" && pass "SIG$sig: orderly stop once" || fail "SIG$sig: orderly stop not run once"
  else
    fail "start for SIG$sig did not come up"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  # The next start must not find this one still on the bus.
  wait_for '! gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner org.quorvel.client' 100 || true
done

# --- the page's own title bar, under a window manager --------------------------
# The window has no OS frame: the page's title bar maximizes, restores, moves
# and closes it. Maximizing needs a window manager, so this part runs under
# openbox. The page is opened at "/servers", as a reload there would.
geometry_of() {
  xwininfo -id "$1" | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
    /Width:/ {w=$2} /Height:/ {h=$2} END {print w, h, x, y}'
}
# "r,g,b" of pixel ($2, $3) of screenshot $1.
pixel() { convert "$1" -crop "1x1+$2+$3" -format '%[fx:int(255*r+.5)],%[fx:int(255*g+.5)],%[fx:int(255*b+.5)]' info:; }
wait_geometry() {  # window, "W H" expected, tenths
  wait_for "[[ \"\$(geometry_of $1 | cut -d' ' -f1-2)\" == \"$2\" ]]" "$3"
}

if command -v openbox >/dev/null 2>&1 && command -v xdotool >/dev/null 2>&1; then
  openbox >"$work/openbox.log" 2>&1 &
  wm=$!
  wait_for 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' 100 || fail "openbox did not start"
  # Its page script asks for a move with no button down once the window
  # stands at 7,9 (as a late request from a drag does on a busy machine).
  cat >"$work/late-drag.js" <<'EOF_JS'
(function () {
  var asked = false;
  setInterval(function () {
    if (asked || window.screenX !== 7 || window.screenY !== 9) return;
    asked = true;
    window.webkit.messageHandlers.quorvelShell.postMessage({ op: "window:start-dragging" })
      .then(function () { console.log("QUORVEL-TEST late drag asked"); });
  }, 100);
  // What the title bar's middle button offers: the page learns of a
  // maximize a while after the window manager made it (on a loaded machine
  // seconds later), and a press before then asks to maximize again.
  var offered = "";
  setInterval(function () {
    var now = document.querySelector('[aria-label="Restore down window"]') ? "restore" : "maximize";
    if (now !== offered) { offered = now; console.log("QUORVEL-TEST title bar offers " + now); }
  }, 50);
})();
EOF_JS
  # The button the title bar offers now, as the page last reported it.
  offers() { sed -n 's/.*QUORVEL-TEST title bar offers //p' "$work/fourth.log" | tail -1; }
  QUORVEL_TEST_PAGE_SCRIPT="$work/late-drag.js" QUORVEL_TEST_PAGE_PATH=/servers QUORVEL_PAGE_CONSOLE=1 \
    "$exe" >"$work/fourth.log" 2>&1 &
  fourth=$!
  if wait_for '[[ -n "$(window_id)" ]]' 200; then
    wid="$(window_id)"
    read -r w h x y <<<"$(geometry_of "$wid")"
    [[ "$w $h" == "900 640" ]] && pass "framed: size 900x640" || fail "framed: size ${w}x${h}"
    # The page fills the window: title bar in the palette's surface colour
    # across the top, the page's background down to the bottom corners.
    palette=""
    for _ in $(seq 1 80); do
      # The window manager may still be placing the window: where it is now.
      read -r w h x y <<<"$(geometry_of "$wid")"
      import -window root "$work/page.png"
      bar="$(pixel "$work/page.png" $((x + 300)) $((y + 12)))"
      low_left="$(pixel "$work/page.png" $((x + 4)) $((y + h - 4)))"
      low_right="$(pixel "$work/page.png" $((x + w - 4)) $((y + h - 4)))"
      if [[ "$bar" == "18,18,21" && "$low_left" == "9,9,11" && "$low_right" == "9,9,11" ]]; then palette=dark; break; fi
      if [[ "$bar" == "255,255,255" && "$low_left" == "241,245,249" && "$low_right" == "241,245,249" ]]; then palette=light; break; fi
      sleep 0.25
    done
    if [[ -n "${QUORVEL_WINDOW_TEST_SHOTS:-}" ]]; then
      mkdir -p "$QUORVEL_WINDOW_TEST_SHOTS"
      convert "$work/page.png" -crop "${w}x${h}+${x}+${y}" "$QUORVEL_WINDOW_TEST_SHOTS/servers.png"
    fi
    # On a miss, where the window stood and the left column above the
    # corner tell a page that was not drawn from one laid out taller than
    # the window (the blue glow then reaches the corner).
    [[ -n "$palette" ]] && pass "/servers shows the page with its title bar ($palette palette)" \
      || fail "page not drawn at /servers: title bar $bar, lower corners $low_left $low_right;" \
        "window ${w}x${h}+${x}+${y}, left column 24/48/96 px up" \
        "$(for up in 24 48 96; do printf '%s ' "$(pixel "$work/page.png" $((x + 4)) $((y + h - up)))"; done)"

    # Maximize and restore with the title bar's buttons.
    wait_for '[[ "$(offers)" == maximize ]]' 300 || fail "the title bar did not offer Maximize"
    read -r w h x y <<<"$(geometry_of "$wid")"
    xdotool mousemove $((x + w - 72)) $((y + 16)) click 1
    if wait_geometry "$wid" "1280 1024" 50; then pass "maximize button"; else fail "maximize: $(geometry_of "$wid")"; fi
    wait_for '[[ "$(offers)" == restore ]]' 300 || fail "the title bar did not offer Restore after the maximize"
    xdotool mousemove $((1280 - 72)) 16 click 1
    if wait_geometry "$wid" "900 640" 50; then pass "restore button"; else fail "restore: $(geometry_of "$wid")"; fi

    # A double press on the drag region maximizes, another restores. The
    # X server stamps each press as it reads it: a client that a loaded
    # machine holds up between its two clicks sends two single presses, which
    # toggle nothing, so a press pair that left the size as it was is sent
    # again (at most three times; how many it took is shown).
    double_press() {  # x, y, the size "W H" it must lead to
      local try
      for try in 1 2 3; do
        sleep 0.8  # past the double-press interval of any press before
        xdotool mousemove "$1" "$2" click --repeat 2 --delay 40 1
        if wait_geometry "$wid" "$3" 50; then presses=$try; return 0; fi
      done
      return 1
    }
    read -r w h x y <<<"$(geometry_of "$wid")"
    if double_press $((x + 120)) $((y + 16)) "1280 1024"; then
      pass "double press maximizes (press pairs sent: $presses)"
      if double_press 120 16 "900 640"; then pass "double press restores (press pairs sent: $presses)"
      else fail "second double press: $(geometry_of "$wid")"; fi
    else
      fail "double press: $(geometry_of "$wid")"
    fi

    # A press and a move on the drag region moves the window.
    sleep 0.8  # past the double-press interval, so the next press is a single one
    read -r w h x y <<<"$(geometry_of "$wid")"
    # The page asks for the move once the pointer has moved with the button
    # down, and the window manager follows the pointer from then on: the
    # button stays down, the pointer going on a little at a time, until the
    # window has moved (on a busy machine the request comes late).
    moved_from() { [[ "$(geometry_of "$wid" | cut -d' ' -f3-4)" != "$1" ]]; }
    xdotool mousemove $((x + 200)) $((y + 16)) mousedown 1
    for step in 1 2 3 4 5 6 7 8 9 10; do
      sleep 0.05
      xdotool mousemove $((x + 200 + step * 6)) $((y + 16 + step * 5))
    done
    for step in $(seq 11 40); do
      wait_for "moved_from '$x $y'" 5 && break
      xdotool mousemove $((x + 200 + step * 6)) $((y + 16 + step * 5))
    done
    xdotool mouseup 1
    if wait_for "moved_from '$x $y'" 30; then
      pass "drag moves the window ($x,$y -> $(geometry_of "$wid" | cut -d' ' -f3-4))"
    else
      fail "drag did not move the window from $x,$y"
    fi

    # The window's own edges: the pointer shows a resize cursor over them,
    # not the page's, a different one at each side and corner.
    sleep 0.8  # past the double-press interval
    read -r w h x y <<<"$(geometry_of "$wid")"
    if [[ -n "$cursor_probe" ]]; then
      # The cursor shown at x, y once it has settled there: a strip sets its
      # own when the pointer comes in, the page's comes from its web
      # process, each in its own time. With more arguments, it is read until
      # it differs from each of them, or equals the one given as "=cursor"
      # (for up to 5 s; what it shows then is the answer).
      cursor_at() {
        xdotool mousemove "$1" "$2"
        shift 2
        local now seen="" i want ok
        sleep 0.3
        for ((i = 0; i < 50; i++)); do
          now="$("$cursor_probe")"
          ok=1
          if (($# == 0)); then
            [[ -n "$now" && "$now" == "$seen" ]] || ok=0
          else
            for want in "$@"; do
              if [[ "$want" == =* ]]; then [[ "$now" == "${want#=}" ]] || ok=0
              else [[ -n "$now" && "$now" != "$want" ]] || ok=0; fi
            done
          fi
          ((ok)) && break
          seen="$now"
          sleep 0.1
        done
        printf '%s\n' "$now"
      }
      page_cursor="$(cursor_at $((x + w / 2)) $((y + h / 2)))"
      right_cursor="$(cursor_at $((x + w - 2)) $((y + h / 2)) "$page_cursor")"
      bottom_cursor="$(cursor_at $((x + w / 2)) $((y + h - 2)) "$page_cursor" "$right_cursor")"
      corner_cursor="$(cursor_at $((x + w - 3)) $((y + h - 3)) "$page_cursor" "$right_cursor" "$bottom_cursor")"
      left_cursor="$(cursor_at $((x + 1)) $((y + h / 2)) "$page_cursor" "$right_cursor" "$bottom_cursor" \
        "$corner_cursor")"
      back_cursor="$(cursor_at $((x + w / 2)) $((y + h / 2)) "=$page_cursor")"
      distinct="$(printf '%s\n' "$page_cursor" "$right_cursor" "$bottom_cursor" "$corner_cursor" "$left_cursor" | sort -u | wc -l)"
      [[ -n "$page_cursor" && "$distinct" == 5 && "$back_cursor" == "$page_cursor" ]] \
        && pass "resize cursors at the edges and a corner, the page's own inside" \
        || fail "cursors: page $page_cursor, right $right_cursor, bottom $bottom_cursor, corner $corner_cursor, left $left_cursor, back $back_cursor"
    else
      echo "note: no cursor probe (libx11-dev, libxfixes-dev): the cursor check is skipped"
    fi

    # Dragging an edge or a corner resizes the window through the window
    # manager, and never below the minimum size (380 x 640).
    # The button stays down until the window has the size the drag leads to:
    # a resize the window manager began late follows only the pointer's
    # moves after that, so the pointer steps aside and back until then.
    resize_drag() {  # from x, y, by dx, dy, to the size "W H"
      xdotool mousemove "$1" "$2" mousedown 1
      local step
      for step in 1 2 3 4 5 6 7 8 9 10; do
        sleep 0.05
        xdotool mousemove $(($1 + $3 * step / 10)) $(($2 + $4 * step / 10))
      done
      for step in $(seq 1 20); do
        wait_geometry "$wid" "$5" 5 && break
        xdotool mousemove $(($1 + $3 + 1)) $(($2 + $4 + 1)) mousemove $(($1 + $3)) $(($2 + $4))
      done
      xdotool mouseup 1
    }
    # The left edge far to the right: the width stops at 380, the right edge stays.
    right=$((x + w))
    resize_drag $((x + 2)) $((y + h / 2)) 700 0 "380 $h"
    if wait_geometry "$wid" "380 $h" 30 && [[ "$(geometry_of "$wid" | awk '{print $1 + $3}')" == "$right" ]]; then
      pass "left edge: narrowed to the minimum width 380"
    else
      fail "left edge drag from ${w}x${h}: $(geometry_of "$wid")"
    fi
    read -r w h x y <<<"$(geometry_of "$wid")"
    resize_drag $((x + w - 2)) $((y + h / 2)) 100 0 "$((w + 100)) $h"
    wait_geometry "$wid" "$((w + 100)) $h" 30 && pass "right edge: ${w} -> $((w + 100)) wide" \
      || fail "right edge drag from ${w}x${h}: $(geometry_of "$wid")"
    read -r w h x y <<<"$(geometry_of "$wid")"
    resize_drag $((x + w - 2)) $((y + h - 2)) -60 80 "$((w - 60)) $((h + 80))"
    wait_geometry "$wid" "$((w - 60)) $((h + 80))" 30 \
      && pass "lower right corner: ${w}x${h} -> $((w - 60))x$((h + 80))" \
      || fail "corner drag from ${w}x${h}: $(geometry_of "$wid")"
    # The top edge far down: the height stops at 640, the bottom edge stays.
    read -r w h x y <<<"$(geometry_of "$wid")"
    bottom=$((y + h))
    resize_drag $((x + w / 2)) $((y + 2)) 0 300 "$w 640"
    if wait_geometry "$wid" "$w 640" 30 && [[ "$(geometry_of "$wid" | awk '{print $2 + $4}')" == "$bottom" ]]; then
      pass "top edge: lowered to the minimum height 640"
    else
      fail "top edge drag from ${w}x${h}: $(geometry_of "$wid")"
    fi
    # The upper left corner inwards: both minimums hold.
    read -r w h x y <<<"$(geometry_of "$wid")"
    resize_drag $((x + 2)) $((y + 2)) 200 200 "380 640"
    wait_geometry "$wid" "380 640" 30 && pass "upper left corner: held at 380x640" \
      || fail "corner drag inwards from ${w}x${h}: $(geometry_of "$wid")"
    # Maximized, the page has its edges back: no resize strip over it.
    if [[ -n "$cursor_probe" ]]; then
      wait_for '[[ "$(offers)" == maximize ]]' 300 || fail "the title bar did not offer Maximize after the resizes"
      read -r w h x y <<<"$(geometry_of "$wid")"
      xdotool mousemove $((x + w - 72)) $((y + 16)) click 1
      if wait_geometry "$wid" "1280 1024" 50; then
        inner_cursor="$(cursor_at 1272 512)"
        edge_cursor="$(cursor_at 1279 512 "=$inner_cursor")"
        [[ "$edge_cursor" == "$inner_cursor" ]] && pass "maximized: no resize cursor at the edge" \
          || fail "maximized: edge cursor $edge_cursor, inside $inner_cursor"
        wait_for '[[ "$(offers)" == restore ]]' 300 || fail "the title bar did not offer Restore after the maximize"
        xdotool mousemove $((1280 - 72)) 16 click 1
        wait_geometry "$wid" "380 640" 50 || fail "restore after the resizes: $(geometry_of "$wid")"
      else
        fail "maximize after the resizes: $(geometry_of "$wid")"
      fi
    fi

    # A move asked for after the button came up starts nothing: the window
    # stays where it is when the pointer then moves.
    read -r w h x y <<<"$(geometry_of "$wid")"
    xdotool mousemove $((x + w / 2)) $((y + h / 2))
    xdotool windowmove "$wid" 7 9
    if wait_for 'grep -q "QUORVEL-TEST late drag asked" "$work/fourth.log"' 100; then
      for step in 1 2 3 4 5; do xdotool mousemove_relative -- 20 15; sleep 0.1; done
      if wait_for '[[ "$(geometry_of "$wid" | cut -d" " -f3-4)" != "7 9" ]]' 20; then
        fail "a move asked for with no button down made the window follow the pointer: $(geometry_of "$wid")"
        xdotool click 1  # ends the window manager's move
      else
        pass "a move asked for with no button down starts nothing"
      fi
    else
      fail "the page did not ask for the late move: window at $(geometry_of "$wid")"
    fi

    # Close ends the program through its orderly stop, with status 0.
    read -r w h x y <<<"$(geometry_of "$wid")"
    xdotool mousemove $((x + w - 24)) $((y + 16)) click 1
    wait_exit "$fourth" 100
    [[ "$result" == 0 ]] && pass "Close exits 0" || fail "Close: exit $result"
    # The page started (its start-up calls reached the core and were
    # answered) without a policy violation or a script error.
    if grep -q 'quorvel_client_lib::core: Command answered command=get_auth_state ok=true' "$work/fourth.log" \
      && grep -q 'quorvel_client_lib::core: Command answered command=load_preferences ok=true' "$work/fourth.log"; then
      pass "page start-up ran"
    else
      fail "the page's start-up did not run: $(grep -E 'CONSOLE|Command answered' "$work/fourth.log")"
    fi
    if grep -E 'CONSOLE ERROR (Failed to load preferences|Auth restore failed)' "$work/fourth.log" "$work/first.log"; then
      fail "the page's start-up reported an error"
    fi
    if grep -E 'CONSOLE SECURITY|CONSOLE ERROR (Uncaught|TypeError|ReferenceError|SyntaxError)|Refused to' "$work/fourth.log"; then
      fail "policy violation or script error in the page"
    fi
  else
    fail "fourth start did not come up"
    kill -KILL "$fourth" 2>/dev/null || true
  fi
  kill "$wm" 2>/dev/null || true
  wait "$wm" 2>/dev/null || true
else
  echo "note: openbox or xdotool missing: the title-bar checks are skipped"
fi

kill "$tray_watcher" 2>/dev/null || true
wait "$tray_watcher" 2>/dev/null || true

if ((failures > 0)); then
  echo "--- first instance log"; cat "$work/first.log"
  exit 1
fi
echo "window test passed"
