#!/usr/bin/env bash
# One CTest run of a fuzz target: every seed, then RUNS mutations from seed 1. New inputs go to
# SCRATCH (emptied first, so every run is the same), and so does any crash input.
#   ctest_run.sh TARGET SCRATCH SEEDS RUNS
set -euo pipefail
target=$1 scratch=$2 seeds=$3 runs=$4
rm -rf "$scratch"
mkdir -p "$scratch/corpus"
exec "$target" -runs="$runs" -seed=1 -timeout=60 -artifact_prefix="$scratch/" \
  -print_final_stats=1 "$scratch/corpus" "$seeds"
