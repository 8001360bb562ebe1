#!/usr/bin/env bash
# Fuzzes every target for real, one after the other: JOBS libFuzzer jobs of MINUTES minutes each
# (default 8 and 8, that is a bit more than one CPU-hour per target), each target's corpus kept in
# build/host-fuzz/fuzz-corpus/<target> and grown from run to run, crash inputs in
# build/host-fuzz/fuzz-artifacts/<target>, the jobs' logs in build/host-fuzz/fuzz-logs/<target>.
# Then prints per target: the inputs run, the edges the whole corpus reaches, the line coverage
# (llvm-cov, from the coverage build build/host-fuzz-cov) of the files the target aims at, and
# the crash inputs found.
#   tests/fuzz/run.sh [MINUTES] [JOBS] [TARGET...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
minutes=${1:-8}
fuzz_jobs=${2:-8}
shift $(($# < 2 ? $# : 2))
targets=("$@")
jobs=$fuzz_jobs  # the builds use no more cores than the fuzzing

bash "$top/scripts/setup.sh"
build_windows -DQMB_BENCH=OFF
build_fuzz

# The targets and the files each aims at (for the coverage figure), as tests/fuzz/CMakeLists.txt
# declares them.
declare -A aims=()
all=()
while read -r target files; do
  all+=("$target")
  aims[$target]=$files
done <"$fuzz_dir/qmb-fuzz-targets.txt"
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -n "${aims[$t]+set}" ] || { echo "run.sh: no fuzz target $t (known: ${all[*]})" >&2; exit 2; }
done
cov_dir=$top/build/host-fuzz-cov
configure_only "$cov_dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DQMB_BENCH=OFF -DQMB_FUZZ=ON -DQMB_COVERAGE=ON \
  -DQMB_WINDOWS_DIR="$windows_dir"
cmake --build "$cov_dir" -j "$jobs" --target qmb_fuzz

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
seeds=$fuzz_dir/fuzz-seeds
summary=()
for t in "${targets[@]}"; do
  corpus=$fuzz_dir/fuzz-corpus/$t artifacts=$fuzz_dir/fuzz-artifacts/$t logs=$fuzz_dir/fuzz-logs/$t
  mkdir -p "$corpus" "$artifacts"
  rm -rf "$logs"
  mkdir -p "$logs"
  echo "== $t: $fuzz_jobs jobs x $minutes min"
  (cd "$logs" && "$fuzz_dir/bin/$t" -jobs="$fuzz_jobs" -workers="$fuzz_jobs" \
     -max_total_time=$((minutes * 60)) -timeout=30 -rss_limit_mb=2560 -print_final_stats=1 \
     -artifact_prefix="$artifacts/" "$corpus" "$seeds/$t" >/dev/null 2>&1) || true
  runs=$(cat "$logs"/fuzz-*.log | awk '/^stat::number_of_executed_units:/ {s += $2} END {print s + 0}')
  edges=$("$fuzz_dir/bin/$t" -runs=0 "$corpus" "$seeds/$t" 2>&1 |
    sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' | tail -1)
  crashes=$(find "$artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  rm -f "$logs"/*.profraw
  LLVM_PROFILE_FILE="$logs/cov.profraw" "$cov_dir/bin/$t" -runs=0 "$corpus" "$seeds/$t" >/dev/null 2>&1
  llvm-profdata-14 merge -o "$logs/cov.profdata" "$logs/cov.profraw"
  files=()
  for f in ${aims[$t]}; do files+=("$top/$f"); done
  llvm-cov-14 report "$cov_dir/bin/$t" -instr-profile="$logs/cov.profdata" "${files[@]}" \
    >"$logs/coverage.txt"
  lines=$(awk '/^TOTAL/ {print $10 " of " $8 " lines"}' "$logs/coverage.txt")
  summary+=("$(printf '%-20s %12s runs %6s edges  %-22s %s crashes' "$t" "$runs" "$edges" "$lines" "$crashes")")
  echo "${summary[-1]}"
  sed -n '/^Filename/,$p' "$logs/coverage.txt" | grep -v -e '^Filename' -e '^---' |
    sed "s|^$top/||" | awk '{printf "    %-40s lines %s\n", $1, $10}'
done
echo
echo "target                       runs         edges  line coverage          crashes"
printf '%s\n' "${summary[@]}"
