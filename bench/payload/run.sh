#!/usr/bin/env bash
# Benchmark of the payload library's install: PayloadInstall (every digest computed and checked,
# the staging folder, the commit) against a bare decode of the same container to files by the
# container reader, in the same run, interleaved rounds, medians (QMB_BENCH_ROUNDS, default 5), on
# code-like and on random data: on the host (build/host, Release, as the build script configures
# it) and under Wine (build/bench-windows, a Windows build with the benchmarks on; the library is
# linked as engines link it, libqmbpayload.a). Target: a throughput ratio of at least 0.90.
# The data (two setup files of about 31 MiB of files each) are made once in
# build/host/bench-data/payload.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
jobs=$((jobs > 8 ? 8 : jobs))
host_dir=$top/build/host
win_dir=$top/build/bench-windows
rounds=${QMB_BENCH_ROUNDS:-5}

configure_only "$host_dir" "${release_args[@]}"
cmake --build "$host_dir" -j "$jobs" --target payload_bench payload_bench_data >/dev/null
configure_only "$win_dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/Toolchain-i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQMB_BENCH=ON -DQMB_TESTS=OFF
cmake --build "$win_dir" -j "$jobs" --target payload_bench >/dev/null

data=$host_dir/bench-data/payload
[ -f "$data/random.exe" ] || "$host_dir/bin/payload_bench_data" "$data"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/payload-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export QMB_WINE_PREFIX=$win_dir/wineprefix QMB_WINE_TIMEOUT=1200
for kind in code random; do
  echo "host, $kind data ($(stat -c %s "$data/$kind.exe") bytes of setup file)"
  "$host_dir/bin/payload_bench" "$data/$kind.exe" "$scratch/out" "$rounds"
  echo "Wine, $kind data"
  "$top/cmake/wine-run.sh" "$win_dir/bin/payload_bench.exe" "Z:${data//\//\\}\\$kind.exe" \
    "Z:${scratch//\//\\}\\wout" "$rounds"
done
