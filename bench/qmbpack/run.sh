#!/usr/bin/env bash
# Packing speed and memory of qmbpack against xz on the same input, measured in the same run.
#
#   bash bench/qmbpack/run.sh        # ROUNDS=3 interleaved rounds, CORPUS_MIB=72, JOBS=8
#
# The corpus is about 72 MiB from this machine, in a folder: binaries (shared libraries and
# programs, the larger first) and text (C headers), taken in a fixed order so that every run packs
# the same bytes. `qmbpack build --folder corpus` packs it with its defaults (payload container:
# lc 3, lp 0, pb 2, 16 MiB dictionary, preset 6; the engine container around QMB.DLL as well);
# `xz --format=raw --lzma1=preset=6,dict=16MiB,lc=3,lp=0,pb=2` compresses the corpus's files
# concatenated in the payload container's order (from --id-map), which is the same data without
# the 64-byte entry headers. Both run under /usr/bin/time -v: wall time and peak resident memory.
# The table shows the median of the rounds (and the best round's CPU time, the figure least
# disturbed by other work on a shared machine); throughput is corpus bytes per second.
#
# qmbpack comes from a Release host build in build/qmbpack-bench (made here); loader.exe and
# QMB.DLL from the Windows build in QMB_WINDOWS_DIR (default build/windows).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$top/build/qmbpack-bench
rounds=${ROUNDS:-3}
corpus_mib=${CORPUS_MIB:-72}
jobs=${JOBS:-8}
windows=${QMB_WINDOWS_DIR:-$top/build/windows}
mkdir -p "$work"

say() { printf 'qmbpack bench: %s\n' "$*" >&2; }

for f in loader.exe QMB.DLL; do
  [ -f "$windows/bin/$f" ] || { say "no $windows/bin/$f: build the Windows configuration (bash scripts/build.sh) or set QMB_WINDOWS_DIR"; exit 1; }
done
[ -x /usr/bin/time ] || { say "/usr/bin/time (GNU time) is needed"; exit 1; }

# --- qmbpack, optimised --------------------------------------------------------------------
build=$work/host
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMB_TESTS=OFF -DQMB_BENCH=OFF \
    >"$work/configure.log" 2>&1 || { say "configure failed, see $work/configure.log"; exit 1; }
fi
cmake --build "$build" -j "$jobs" --target qmbpack >"$work/build.log" 2>&1 ||
  { say "build failed, see $work/build.log"; exit 1; }
qmbpack=$build/bin/qmbpack

# --- the corpus ----------------------------------------------------------------------------
corpus=$work/corpus
limit=$((corpus_mib << 20))
if [ ! -f "$work/corpus.done" ] || [ "$(cat "$work/corpus.done")" != "$corpus_mib" ]; then
  say "gathering a corpus of $corpus_mib MiB into $corpus"
  rm -rf "$corpus" && mkdir -p "$corpus/bin" "$corpus/text"
  take() {  # take <folder> <bytes> <list of files, one a line>; reads the list to its end
    local into=$1 budget=$2 n=0 size f
    while IFS= read -r f; do
      [ "$budget" -gt 65536 ] || continue
      size=$(stat -Lc %s "$f")
      [ "$size" -gt 0 ] && [ "$size" -le "$budget" ] || continue
      cp -L "$f" "$into/$(printf '%05d' $n)-$(basename "$f")"
      budget=$((budget - size)); n=$((n + 1))
    done
  }
  # Binaries: ELF files of the library and program folders, largest first (up to 8 MiB each).
  find /usr/lib/x86_64-linux-gnu /usr/bin -maxdepth 1 -type f -size -8M 2>/dev/null |
    while IFS= read -r f; do [ "$(head -c 4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] && printf '%s %s\n' "$(stat -c %s "$f")" "$f"; done |
    sort -k1,1nr -k2 | cut -d' ' -f2- | take "$corpus/bin" $((limit * 5 / 9))
  # Text: C and C++ headers in path order.
  find /usr/include -type f \( -name '*.h' -o -name '*.hpp' \) | LC_ALL=C sort |
    take "$corpus/text" $((limit - $(du -sb "$corpus/bin" | cut -f1)))
  echo "$corpus_mib" >"$work/corpus.done"
fi
bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
files=$(find "$corpus" -type f | wc -l)
[ "$bytes" -ge $((64 << 20)) ] || { say "the corpus holds only $bytes bytes; at least 64 MiB are needed"; exit 1; }

# The same bytes for xz: the files in the payload container's order.
"$qmbpack" build --launcher "$windows/bin/loader.exe" --engine "$windows/bin/QMB.DLL" \
  -o "$work/setup.exe" --folder "$corpus" --id-map "$work/ids.txt" >/dev/null
cut -f2 "$work/ids.txt" | (cd "$corpus" && while IFS= read -r f; do cat "$f"; done) >"$work/corpus.cat"
[ "$(stat -c %s "$work/corpus.cat")" = "$bytes" ] || { say "the concatenation differs in size"; exit 1; }

# --- the rounds ----------------------------------------------------------------------------
# measure <name> <command...>: appends "<wall seconds> <peak kilobytes> <user> <system seconds>" to
# $work/<name>.txt. Both tools
# write their output to a file in $work.
measure() {
  local name=$1; shift
  /usr/bin/time -f '%e %M %U %S' -o "$work/time.out" "$@"
  cat "$work/time.out" >>"$work/$name.txt"
}
rm -f "$work/qmbpack.txt" "$work/xz.txt"
for round in $(seq 1 "$rounds"); do
  say "round $round of $rounds"
  measure qmbpack "$qmbpack" build --launcher "$windows/bin/loader.exe" --engine "$windows/bin/QMB.DLL" \
    -o "$work/setup.exe" --folder "$corpus" >/dev/null
  measure xz xz --format=raw --lzma1=preset=6,dict=16MiB,lc=3,lp=0,pb=2 --threads=1 -c "$work/corpus.cat" \
    >"$work/corpus.lzma"
done
"$qmbpack" verify "$work/setup.exe" >/dev/null || { say "the benchmark's setup executable does not verify"; exit 1; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
best() { sort -n | head -n 1; }
cpu() { awk '{ print $3 + $4 }' "$1"; }
q_s=$(cut -d' ' -f1 "$work/qmbpack.txt" | median); q_kb=$(cut -d' ' -f2 "$work/qmbpack.txt" | median)
x_s=$(cut -d' ' -f1 "$work/xz.txt" | median); x_kb=$(cut -d' ' -f2 "$work/xz.txt" | median)
q_c=$(cpu "$work/qmbpack.txt" | median); x_c=$(cpu "$work/xz.txt" | median)
q_b=$(cpu "$work/qmbpack.txt" | best); x_b=$(cpu "$work/xz.txt" | best)
"$qmbpack" info --json "$work/setup.exe" >"$work/info.json"
arch_len=$(awk '/"payload"/ { p = 1 } p && /"container_length"/ && !done { gsub(/[^0-9]/, ""); print; done = 1 }' "$work/info.json")
xz_len=$(stat -c %s "$work/corpus.lzma")

awk -v bytes="$bytes" -v files="$files" -v q_s="$q_s" -v q_kb="$q_kb" -v x_s="$x_s" -v x_kb="$x_kb" \
    -v q_c="$q_c" -v x_c="$x_c" -v q_b="$q_b" -v x_b="$x_b" -v arch="$arch_len" -v xzl="$xz_len" -v rounds="$rounds" 'BEGIN {
  mib = bytes / 1048576
  printf "corpus: %.1f MiB in %d files (binaries and text); median of %d rounds\n", mib, files, rounds
  printf "%-40s %8s %8s %9s %9s %9s %10s\n", "", "wall s", "cpu s", "MiB/s", "cpu MiB/s", "peak MiB", "output MiB"
  printf "%-40s %8.2f %8.2f %9.2f %9.2f %9.1f %10.2f\n", "qmbpack build (whole setup executable)", q_s, q_c, mib / q_s, mib / q_c, q_kb / 1024, arch / 1048576
  printf "%-40s %8.2f %8.2f %9.2f %9.2f %9.1f %10.2f\n", "xz --format=raw, same LZMA1 settings", x_s, x_c, mib / x_s, mib / x_c, x_kb / 1024, xzl / 1048576
  printf "throughput qmbpack / xz: %.3f by wall time (%+.1f%%), %.3f by CPU time (%+.1f%%)\n", x_s / q_s, (x_s / q_s - 1) * 100, x_c / q_c, (x_c / q_c - 1) * 100
  printf "throughput qmbpack / xz, best round by CPU time: %.3f (%+.1f%%)\n", x_b / q_b, (x_b / q_b - 1) * 100
  printf "peak memory qmbpack / xz: %.3f (%+.1f MiB)\n", q_kb / x_kb, (q_kb - x_kb) / 1024
}' | tee "$work/table.txt"
