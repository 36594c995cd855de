#!/usr/bin/env bash
# scripts/setup against stand-in package tools: it sees only a PATH of stubs,
# so nothing is installed and the package lists are never fetched. Each case
# names the Debian packages that count as missing and whether node exists,
# and checks the apt-get calls made, in order, and the exit status. The
# policy that keeps services from starting during an install lives in the
# case's own folder (QUORVEL_POLICY_RC), never in the host's /usr/sbin: the
# stub apt-get records what policy it sees while it installs, and each case
# checks what is left of it afterwards, with and without a policy of the
# machine's own.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/quorvel-setup-test-XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0

# The machine's own policy, for the cases that have one: setup must leave it
# alone, during the install and after.
machine_policy='#!/bin/sh
# the machine'"'"'s own
exit 0'
# The policy setup writes for the install when the machine has none.
setup_policy='#!/bin/sh
exit 101'

# One case: $1 name, $2 missing packages (space separated), $3 "node" or "",
# $4 how many times apt-get update fails first, $5 the expected calls (one
# per line, the -o options left out; an install call is followed by the line
# "policy <mode> <first line after #!/bin/sh>" it saw, or "policy none"),
# then by keywords: "own-policy" (the machine has its policy before setup),
# "install-fails" (apt-get install exits 100, which setup must pass on).
check() {
  local name="$1" missing="$2" node="$3" update_failures="$4" expected="$5"
  shift 5
  local own_policy=0 install_status=0 want_status=0
  for option in "$@"; do
    case "$option" in
      own-policy) own_policy=1 ;;
      install-fails) install_status=100 want_status=100 ;;
    esac
  done
  local bin="$work/$name/bin" policy="$work/$name/sbin/policy-rc.d"
  mkdir -p "$bin" "$work/$name/sbin"
  if ((own_policy)); then
    printf '%s\n' "$machine_policy" >"$policy"
    chmod 700 "$policy"
  fi
  for tool in grep sed dirname cat chmod rm; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  printf '#!/bin/sh\nexit 0\n' >"$bin/sleep"
  printf '#!/bin/sh\nexit 0\n' >"$bin/npm"
  cat >"$bin/dpkg-query" <<EOF
#!/bin/sh
for pkg in $missing; do [ "\$3" = "\$pkg" ] && exit 1; done
printf 'install ok installed'
EOF
  cat >"$bin/apt-get" <<EOF
#!/bin/sh
args=""
while [ \$# -gt 0 ]; do
  if [ "\$1" = -o ]; then shift 2; continue; fi
  args="\$args\${args:+ }\$1"; shift
done
echo "\$args" >>"$work/$name/calls"
case "\$args" in
  update*) n=\$(cat "$work/$name/failed" 2>/dev/null || echo 0)
           if [ "\$n" -lt $update_failures ]; then echo \$((n + 1)) >"$work/$name/failed"; exit 100; fi ;;
  install*) if [ -e "$policy" ]; then
              echo "policy \$($(command -v stat) -c %a "$policy") \$($(command -v sed) -n 2p "$policy")" >>"$work/$name/calls"
            else
              echo "policy none" >>"$work/$name/calls"
            fi
            exit $install_status ;;
esac
exit 0
EOF
  if [[ -n "$node" ]]; then printf '#!/bin/sh\nexit 0\n' >"$bin/node"; fi
  chmod +x "$bin"/*
  local status=0
  PATH="$bin" QUORVEL_POLICY_RC="$policy" /bin/bash "$here/setup" >"$work/$name/out" 2>&1 || status=$?
  local calls left="absent"
  calls="$(cat "$work/$name/calls" 2>/dev/null || true)"
  # What stands afterwards: the machine's own policy unchanged, or nothing.
  if [[ -e "$policy" ]]; then left="$(stat -c %a "$policy"):$(cat "$policy")"; fi
  local want_left="absent"
  ((own_policy)) && want_left="700:$machine_policy"
  if [[ "$status" == "$want_status" && "$calls" == "$expected" && "$left" == "$want_left" ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name (exit $status, expected $want_status)"
    echo "  expected calls:"; sed 's/^/    /' <<<"$expected"
    echo "  made calls:"; sed 's/^/    /' <<<"$calls"
    echo "  policy left: $left (expected: $want_left)"
    sed 's/^/  | /' "$work/$name/out"
    failures=$((failures + 1))
  fi
}

check "everything-present" "" node 0 ""
check "everything-present-own-policy" "" node 0 "" own-policy
check "two-packages-missing" "iperf3 wireguard-go" node 0 \
  "update -q
install -y -q --no-install-recommends wireguard-go iperf3
policy 755 exit 101"
# A machine with a policy of its own keeps it: setup neither replaces nor
# removes it.
check "two-packages-missing-own-policy" "iperf3 wireguard-go" node 0 \
  "update -q
install -y -q --no-install-recommends wireguard-go iperf3
policy 700 # the machine's own" own-policy
# An image with every package but without Node.js: the lists must be
# fetched before anything is installed.
check "only-node-missing" "" "" 0 \
  "update -q
install -y -q --no-install-recommends nodejs npm
policy 755 exit 101"
check "update-fails-once" "iperf3" node 1 \
  "update -q
update -q
install -y -q --no-install-recommends iperf3
policy 755 exit 101"
# A failed install is passed on, and setup's policy still goes.
check "install-fails" "iperf3" node 0 \
  "update -q
install -y -q --no-install-recommends iperf3
policy 755 exit 101" install-fails
check "install-fails-own-policy" "iperf3" node 0 \
  "update -q
install -y -q --no-install-recommends iperf3
policy 700 # the machine's own" install-fails own-policy

((failures == 0)) && echo "setup test passed"
exit $((failures > 0))
