#!/usr/bin/env bash
# The test of private_display, the one way the end-to-end tests get an X
# server: twelve runs started at once, half of them in network namespaces of
# their own, each reach their own server, from their namespace and from a
# fresh one (the path socket), with no refused connection while clients
# come and go; a client without the run's cookie is refused; the server is
# gone when the command ends, fails, or the helper is killed.
#   private_display_test.sh [private_display]
# Needs root (network namespaces); exit status 77: skipped.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/desktop_test.sh"
helper="${1:-$here/private_display}"
require_tools Xvfb xauth mcookie setpriv xdpyinfo xwininfo unshare
if [[ "$(id -u)" != 0 ]] || ! unshare --net true 2>/dev/null; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
work="$(mktemp -d /tmp/quorvel-private-display-test-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# What one run reports: its display, the screen's width seen from its own
# namespace and from a fresh one, and how many of its connects were refused
# while two other clients connected and disconnected beside it.
# The runs meet twice: once all twelve servers are up, and once all have
# made their checks, so that all twelve servers are there together (a
# number freed by a run that ended may be taken again, rightly).
cat >"$work/inside.sh" <<'EOF'
#!/usr/bin/env bash
meet() {  # folder: the run's mark in it, then up to 120 s for all twelve
  local i
  mkdir -p "$1" && touch "$1/${2##*/}"
  for ((i = 0; i < 1200; i++)); do (($(ls "$1" | wc -l) >= 12)) && return; sleep 0.1; done
}
meet "${1%/*}/up" "$1"
width() { xdpyinfo 2>/dev/null | awk '/dimensions:/ {split($2, d, "x"); print d[1]}'; }
churn() { local i f=0; for ((i = 0; i < 40; i++)); do xwininfo -root >/dev/null 2>&1 || f=$((f + 1)); done; echo "$f"; }
churn >"$1.a" & a=$!
churn >"$1.b" & b=$!
churn >"$1.c" & c=$!
wait "$a" "$b" "$c"
own="$(width)"
fresh="$(unshare --net -- bash -c "$(declare -f width); width")"
echo "$DISPLAY ${own:-none} ${fresh:-none} $(($(cat "$1.a") + $(cat "$1.b") + $(cat "$1.c")))" >"$1"
meet "${1%/*}/checked" "$1"
EOF
chmod +x "$work/inside.sh"
# All twelve try the same display number first: the X server's lock alone
# must part them.
export QUORVEL_PRIVATE_DISPLAY_FROM=$((1000 + $$ % 5000))
pids=()
for i in 0 1 2 3 4 5 6 7 8 9 10 11; do
  w=$((800 + i))
  if ((i % 2)); then
    unshare --net -- "$helper" --screen "${w}x600x24" -- "$work/inside.sh" "$work/run-$i" 2>"$work/err-$i" &
  else
    "$helper" --screen "${w}x600x24" -- "$work/inside.sh" "$work/run-$i" 2>"$work/err-$i" &
  fi
  pids+=($!)
done
for pid in "${pids[@]}"; do wait_exit "$pid" 1800; done
unset QUORVEL_PRIVATE_DISPLAY_FROM
displays=()
for i in 0 1 2 3 4 5 6 7 8 9 10 11; do
  w=$((800 + i))
  read -r display own fresh refused <"$work/run-$i" 2>/dev/null
  displays+=("${display:-none}")
  where="$( ((i % 2)) && echo "in a namespace" || echo "on the host")"
  if [[ "$own" == "$w" && "$fresh" == "$w" && "$refused" == 0 ]]; then
    pass "run $i ($where, $display): its own server from both sides, no connect refused"
  else
    fail "run $i ($where, ${display:-no display}): width ${own:-none} inside, ${fresh:-none} from a fresh namespace" \
      "(wanted $w), ${refused:-?} of 120 connects refused: $(cat "$work/err-$i")"
  fi
done
[[ "$(printf '%s\n' "${displays[@]}" | sort -u | wc -l)" == 12 ]] && pass "twelve different displays" \
  || fail "displays shared: ${displays[*]}"

refused="$("$helper" -- bash -c 'XAUTHORITY=/dev/null xdpyinfo >/dev/null 2>&1 && echo admitted || echo refused')"
[[ "$refused" == refused ]] && pass "a client without the run's cookie is refused" || fail "a client without the cookie was $refused"

status=0
left="$("$helper" -- bash -c 'echo "$DISPLAY"; exit 3')" || status=$?
[[ "$status" == 3 ]] && pass "the command's status comes back" || fail "status $status for a command that exited 3"
[[ -n "$left" && ! -e "/tmp/.X${left#:}-lock" ]] && pass "the server is gone after the command ($left)" \
  || fail "the server of $left is still there"

"$helper" -- bash -c 'echo "$DISPLAY $$" >"$0"; exec sleep 600' "$work/killed" &
helper_pid=$!
wait_for '[[ -s "$work/killed" ]]' 300 || fail "the helper to be killed did not start its command"
read -r killed command_pid <"$work/killed"
{ kill -KILL "$helper_pid"; wait "$helper_pid"; } 2>/dev/null
if wait_for '[[ ! -e "/tmp/.X${killed#:}-lock" ]]' 100; then
  pass "the server goes when the helper is killed ($killed)"
else
  fail "the server of $killed outlived its helper"
  kill -TERM "$(tr -d ' ' <"/tmp/.X${killed#:}-lock")" 2>/dev/null || true
fi
kill "$command_pid" 2>/dev/null || true
((failures == 0)) || exit 1
echo "private display test passed"
