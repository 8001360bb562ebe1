#!/usr/bin/env bash
# Benchmark of the container reader. Builds the host build (build/host, Release, as the build
# script configures it but with the benchmarks on), prepares its containers once
# (build/host/bench-data/container) and prints:
#   (a) user-mode instruction counts under callgrind of ExtractEngine and of liblzma decoding the
#       same 10 MiB entry stream from memory into a reused 1 MiB buffer, and their ratio;
#   (b) wall-clock throughputs of the two on 64 MiB of binaries and text, medians of interleaved
#       rounds (QMB_BENCH_ROUNDS, default 9), and their ratio;
#   (c) the resident memory of extracting a 1 GiB entry with a 64 MiB dictionary;
#   (d) the cost of reaching each entry of a 10-entry container: instructions against liblzma
#       decoding the same bytes, and time.
# The first run compresses about 85 MiB with the writer (a few minutes); later runs reuse it.
# QMB_BENCH_DIR chooses another build folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
jobs=$((jobs > 8 ? 8 : jobs))
host_dir=${QMB_BENCH_DIR:-$top/build/host}
rounds=${QMB_BENCH_ROUNDS:-9}

mkdir -p "$top/build"
if ! configure_build "$host_dir" "${release_args[@]}" >"$host_dir.bench-build.log" 2>&1; then
  echo "the full host build failed (see $host_dir.bench-build.log); building the benchmark alone" >&2
  cmake --build "$host_dir" -j "$jobs" --target container_bench
fi

bench=$host_dir/bin/container_bench
data=$host_dir/bench-data/container
out=$data/out.bin
engine=FFFFFFFFFFFF000F
"$bench" prepare "$data"

# Instructions inside one function (inclusive), user mode.
instructions() {
  local function=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect="$function" "$@" 2>&1 |
    sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", a / b }'; }

echo "(a) instructions under callgrind, 10 MiB entry stream (one entry of binaries and text)"
ie=$(instructions BenchExtract "$bench" extract "$data/stream10.qmb" $engine "$out")
ip=$(instructions BenchPlain "$bench" plain "$data/stream10.qmb")
printf '  ExtractEngine        %14d\n  liblzma from memory  %14d\n' "$ie" "$ip"
echo "  ratio ExtractEngine / liblzma: $(ratio "$ie" "$ip") (target <= 1.02)"

echo "(b) wall clock, 64 MiB entry stream"
"$bench" wall "$data/stream64.qmb" $engine "$out" "$rounds"

echo "(c) resident memory, 1 GiB entry"
"$bench" rss "$data/huge1g.qmb" $engine "$out"

echo "(d) reaching entry k of 10 entries of 1 MiB each: ExtractEngine against liblzma decoding the"
echo "    same bytes (every entry up to the end of entry k) from memory"
printf '  %-5s %14s %14s %14s %8s\n' entry "bytes decoded" ExtractEngine liblzma ratio
for k in 1 2 3 4 5 6 7 8 9 10; do
  bytes=$((k * (64 + 1048576)))
  n=$(instructions BenchExtract "$bench" extract "$data/entries10x1m.qmb" "$(printf '%X' $k)" "$out")
  p=$(instructions BenchPlain "$bench" plain "$data/entries10x1m.qmb" $bytes)
  printf '  %-5d %14d %14d %14d %8s\n' $k $bytes "$n" "$p" "$(ratio "$n" "$p")"
done
"$bench" entries "$data/entries10x1m.qmb" "$out" "$rounds"
rm -f "$out"
