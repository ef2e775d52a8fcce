#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs of the build, then the tunnel benchmark.
set -euo pipefail
BUILD=${1:-build}
for b in "$BUILD"/bench/*_bench; do
  echo "== $b"
  "$b"
done
echo "== tunnel"
"$(dirname "$0")/../bench/tunnel_bench.sh" "$BUILD/app/cvpn"
