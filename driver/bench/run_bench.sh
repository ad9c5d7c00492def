#!/bin/bash
# Benchmark of the hardware seam (not a test): port accesses, device-window
# registers and ROM calls through the seam's nodes against the same simulated
# models in process, printed as ratios (how many times slower the seam is).
#   bash driver/bench/run_bench.sh <build dir> [accesses]
set -eu
BIN=${1:-build}
exec "$BIN/driver/bench/hw_bench" "${2:-20000}"
