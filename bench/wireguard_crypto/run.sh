#!/bin/sh
# Prints the tunnel object's per-packet throughput beside the machine's
# single-core ChaCha20-Poly1305 limit. Usage: bench/wireguard_crypto/run.sh [build dir]
set -eu
build=${1:-build/default}
bin="$build/bench/wireguard_crypto/wireguard_crypto_bench"
[ -x "$bin" ] || { echo "build the wireguard_crypto_bench target first ($bin)" >&2; exit 1; }
echo "== Quorvel tunnel object (inner bytes per second, one core)"
"$bin" --benchmark_min_time=0.5
echo
echo "== openssl speed -evp chacha20-poly1305 (one core; the 1024/8192/16384 columns are the limit)"
openssl speed -seconds 2 -evp chacha20-poly1305 2>/dev/null | tail -n 3
