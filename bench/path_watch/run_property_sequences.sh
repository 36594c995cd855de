#!/usr/bin/env bash
# Longer runs of the path-watch property test: STEPS steps (default 300) for
# each of RUNS seeds (default 3, random unless SEED is given), each printing
# its seed and, on a failure, the failing sequence shrunk. Root and network
# namespaces, as the test itself needs.
#
#   bench/path_watch/run_property_sequences.sh build/default/tests/e2e/connect/quorvel_connect_driver
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
driver="${1:?usage: run_property_sequences.sh PATH/TO/quorvel_connect_driver}"
steps="${STEPS:-300}"
runs="${RUNS:-3}"
failed=0
for ((i = 0; i < runs; i++)); do
  seed="${SEED:-$((RANDOM * 32768 + RANDOM))}"
  [[ -n "${SEED:-}" ]] && seed=$((SEED + i))
  if ! python3 "$top/tests/e2e/connect/path_watch_property_e2e_test.py" --driver "$driver" --seed "$seed" \
      --steps "$steps"; then
    failed=$((failed + 1))
  fi
done
echo "$((runs - failed)) passed, $failed failed"
((failed == 0))
