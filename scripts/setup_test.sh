#!/usr/bin/env bash
# scripts/setup against stand-in package tools: it sees only a PATH of stubs,
# so nothing is installed and the package lists are never fetched. Each case
# names the Debian packages that count as missing and whether node exists,
# and checks the apt-get calls made, in order.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d /tmp/quorvel-setup-test-XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0

# One case: $1 name, $2 missing packages (space separated), $3 "node" or "",
# $4 how many times apt-get update fails first, $5 the expected calls (one
# per line, the -o options left out).
check() {
  local name="$1" missing="$2" node="$3" update_failures="$4" expected="$5"
  local bin="$work/$name/bin"
  mkdir -p "$bin"
  for tool in grep sed dirname cat; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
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
esac
exit 0
EOF
  if [[ -n "$node" ]]; then printf '#!/bin/sh\nexit 0\n' >"$bin/node"; fi
  chmod +x "$bin"/*
  local status=0
  PATH="$bin" /bin/bash "$here/setup" >"$work/$name/out" 2>&1 || status=$?
  local calls
  calls="$(cat "$work/$name/calls" 2>/dev/null || true)"
  if [[ "$status" == 0 && "$calls" == "$expected" ]]; then
    echo "ok: $name"
  else
    echo "FAIL: $name (exit $status)"
    echo "  expected calls:"; sed 's/^/    /' <<<"$expected"
    echo "  made calls:"; sed 's/^/    /' <<<"$calls"
    sed 's/^/  | /' "$work/$name/out"
    failures=$((failures + 1))
  fi
}

check "everything-present" "" node 0 ""
check "two-packages-missing" "iperf3 wireguard-go" node 0 \
  "update -q
install -y -q --no-install-recommends wireguard-go iperf3"
# An image with every package but without Node.js: the lists must be
# fetched before anything is installed.
check "only-node-missing" "" "" 0 \
  "update -q
install -y -q --no-install-recommends nodejs npm"
check "update-fails-once" "iperf3" node 1 \
  "update -q
update -q
install -y -q --no-install-recommends iperf3"

((failures == 0)) && echo "setup test passed"
exit $((failures > 0))
