#!/usr/bin/env bash
# The desktop part of the privilege test, run as the temporary user inside
# its own X server and session bus (privilege_e2e_test.py starts it):
#   session_test.sh <bin folder> <pkexec folder> <out folder>
# Prints "ok: ..." / "FAIL: ..." lines; exit status 1 when anything failed.
set -uo pipefail
bin="$1" pk="$2" out="$3"
uid="$(id -u)"
# The test copies the shared helpers beside this script; from the source
# tree they are in the e2e library folder.
lib="$(dirname "$0")/desktop_test.sh"
[[ -f "$lib" ]] || lib="$(dirname "$0")/../lib/desktop_test.sh"
source "$lib"
check() { if eval "$1"; then pass "$2"; else fail "$2"; fi; }

calls() { wc -l <"$pk/calls" 2>/dev/null || echo 0; }
status_line() { awk -v k="$2:" '$1 == k {print $2; exit}' "/proc/$1/status"; }

bus() { gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "$@"; }
owner_pid() { bus org.freedesktop.DBus.GetConnectionUnixProcessID "$(bus_owner)" | sed -E 's/^\(uint32 ([0-9]+),\)$/\1/'; }

unlock_keyring
export QUORVEL_TEST_EVENT_LOG="$out/events.log" NO_COLOR=1

# --- first start: relaunched through pkexec, back as this user ---------------
"$bin/quorvel_client" >"$out/first.log" 2>&1 &
first=$!
if ! wait_for 'menu_layout' 300; then
  fail "the relaunched program never showed its tray menu on the user's bus"
  cat "$out/first.log"
  kill "$first" 2>/dev/null
  exit 1
fi
pid="$(owner_pid)"
broker="$(status_line "$pid" PPid)"
check '[[ "$(calls)" == 1 ]]' "the first start asked pkexec once"
check '[[ -n "$pid" && "$pid" != "$first" && "$(cat /proc/$broker/comm)" == quorvel && "$(status_line "$broker" PPid)" == "$first" ]]' \
  "the tray belongs to the program the broker started for the first start (pid $pid, broker $broker)"
for who in "$pid" "$broker"; do
  uids="$(awk '$1 == "Uid:" {print $2, $3, $4, $5}' "/proc/$who/status")"
  check '[[ "$uids" == "$uid $uid $uid $uid" ]]' "$(cat /proc/$who/comm) runs as the user (Uid $uids)"
  gids="$(awk '$1 == "Gid:" {print $2, $3, $4, $5}' "/proc/$who/status")"
  gid="$(id -g)"
  check '[[ "$gids" == "$gid $gid $gid $gid" ]]' "and with the user's group (Gid $gids)"
  groups="$(awk '$1 == "Groups:" {$1 = ""; print}' "/proc/$who/status")"
  check '! grep -qw 0 <<<"$groups"' "without root's groups (Groups$groups)"
done
# The broker alone keeps the right; nothing of it is ambient.
for set in CapEff CapPrm; do
  value="$(status_line "$broker" "$set")"
  check '[[ "$value" == 0000000000001000 ]]' "the broker's $set is CAP_NET_ADMIN alone ($value)"
done
# Every thread of the program, also one a library started, holds no
# capability and cannot gain one.
bad_threads=""
threads=0
for task in /proc/"$pid"/task/*; do
  # One read per thread: a thread may end between two.
  t_status="$(cat "$task/status" 2>/dev/null || true)"
  t_uid="$(awk '$1 == "Uid:" {print $2 $3 $4 $5}' <<<"$t_status")"
  t_caps="$(awk '$1 ~ /^Cap(Eff|Prm|Inh|Amb):$/ {printf "%s", $2}' <<<"$t_status")"
  t_nnp="$(awk '$1 == "NoNewPrivs:" {print $2}' <<<"$t_status")"
  [[ -z "$t_uid" || -z "$t_caps" ]] && continue
  threads=$((threads + 1))
  [[ "$t_uid" == "$uid$uid$uid$uid" && "$t_caps" == "$(printf '0%.0s' {1..64})" && "$t_nnp" == 1 ]] \
    || bad_threads+=" ${task##*/}:$t_uid:$t_caps:$t_nnp"
done
check '[[ -z "$bad_threads" && "$threads" -gt 1 ]]' \
  "none of the program's $threads threads holds a capability (CapEff/CapPrm/CapInh/CapAmb 0, NoNewPrivs 1)$bad_threads"
# The web view's own processes get no capability.
check 'wait_for "pgrep -P $pid" 100' "the web view runs its processes"
children="$(pgrep -P "$pid" || true)"
for child in $children; do
  name="$(cat "/proc/$child/comm" 2>/dev/null)"
  value="$(status_line "$child" CapEff)$(status_line "$child" CapPrm)$(status_line "$child" CapAmb)"
  check '[[ -z "$name" || "$value" == 000000000000000000000000000000000000000000000000 ]]' \
    "child $name holds no capability ($value)"
done
labels="$(menu_layout | grep -o "'label': <'[^']*'>" | sed -E "s/'label': <'([^']*)'>/\1/" | tail -n +2 | paste -sd '|')"
check '[[ "$labels" == "Show Window|Connect|Disconnect|Quit" ]]' "the tray menu is on the user's bus ($labels)"

# --- a second start with a deep link reaches the first, no prompt -----------
status=0
timeout 20 "$bin/quorvel_client" 'quorvel://auth/callback?code=x' >"$out/second.log" 2>&1 || status=$?
check '[[ "$status" == 0 ]]' "the second start exits 0 ($status)"
check '[[ "$(calls)" == 1 ]]' "the second start asked for no elevation"
if wait_for 'grep -q oauth-callback "$out/events.log"' 100; then
  check '[[ "$(grep -c oauth-callback "$out/events.log")" == 1 ]]' "the deep link reached the first instance once"
else
  fail "the deep link never reached the first instance"
fi

# --- credentials land in the user's keyring ---------------------------------
stored="$("$bin/privilege_helper" store-credential quorvel access_token "s3cret-token" 2>&1)"
check '[[ "$stored" == OK ]]' "the elevated helper stored a credential ($stored)"
found="$(secret-tool lookup service quorvel entry access_token 2>&1)"
check '[[ "$found" == s3cret-token ]]' "secret-tool finds it in the user's keyring"
who="$("$bin/privilege_helper" whoami cwd 2>&1)"
check '[[ "$who" == "uid=$uid CapEff=0000000000000000 CapAmb=0000000000000000 NoNewPrivs=1 cwd=usable" ]]' \
  "the helper ran the same way, without any capability, in a folder it may use ($who)"
# The broker serves only its own set, and goes on serving after a refusal.
replies="$("$bin/privilege_helper" broker 2>&1 | paste -sd '|')"
expected='error Refused: a split route goes only through the adapter Quorvel at metric 5'
expected+='|error Refused: not a table of this user'"'"'s Quorvel: filter'
expected+='|error Refused: an ip command the program does not use: neigh flush all'
expected+='|error Refused: not a tool the broker runs: /bin/sh (only ip, nft and resolvectl, by name)'
expected+='|ok 0'
check '[[ "$replies" == "$expected" ]]' \
  "the broker refuses another interface, a foreign table, an unused ip verb and a path, then serves ($replies)"
check '[[ "$(calls)" == 4 ]]' "each helper start went through pkexec"

# --- Quit from the tray: the first start ends with the copy's status ---------
quit_id="$(menu_layout | grep -oE "\(([0-9]+), \{'label': <'Quit'>\}" | grep -oE '[0-9]+' | head -1)"
gdbus call --session --dest "$(bus_owner)" --object-path "$menu_path" \
  --method com.canonical.dbusmenu.Event -- "$quit_id" clicked '<0>' 0 >/dev/null
wait_exit "$first" 150
check '[[ "$result" == 0 ]]' "Quit ends the first start with status 0 ($result)"
check '[[ ! -e "$out/leftover" ]] && [[ -z "$(ls "${XDG_RUNTIME_DIR}" | grep quorvel-relaunch)" ]]' \
  "no session file is left behind"

# --- a start-up failure of the copy is the start's status -------------------
status=0
DISPLAY=:bogus timeout 30 "$bin/quorvel_client" >"$out/third.log" 2>&1 || status=$?
check '[[ "$status" == 101 ]]' "a copy that cannot open its display gives 101 ($status)"

if ((failures > 0)); then
  echo "--- first start"; cat "$out/first.log"
  exit 1
fi
exit 0
