#!/usr/bin/env bash
# Packing speed and memory of qmbpack against xz on the same input, measured in the same run, per
# compression level (0, 1, 6 and 9) on two corpora: binaries and text, and random data.
#
#   bash bench/qmbpack/run.sh   # ROUNDS=3 interleaved rounds, CORPUS_MIB=32, LEVELS="0 1 6 9",
#                               # CORPORA="mixed random", JOBS=8
#
# The binaries-and-text corpus is CORPUS_MIB from this machine, in a folder: binaries (shared
# libraries and programs, the larger first) and text (C headers), taken in a fixed order so that
# every run packs the same bytes. The random corpus is one file of CORPUS_MIB from a fixed AES-CTR
# keystream (the same bytes every run). `qmbpack build --folder <corpus> --level N` packs each with
# the defaults (payload container: lc 3, lp 0, pb 2, 16 MiB announced, the encoder's dictionary
# that of the level's preset capped by 16 MiB and by the input); `xz --format=raw
# --lzma1=preset=N,lc=3,lp=0,pb=2` compresses the corpus's files concatenated in the payload
# container's order (from --id-map), which is the same data without the 64-byte entry headers. At
# level 9 xz's preset window is 64 MiB and qmbpack's is capped at the 16 MiB the container
# announces. Both run under /usr/bin/time: wall time, CPU time and peak resident memory. The table
# shows the median of the rounds; throughput is corpus bytes per second of wall time, and the
# ratios are qmbpack's throughput over xz's (above 1: qmbpack is faster) by wall and by CPU time.
#
# qmbpack comes from a Release host build in build/qmbpack-bench (made here); loader.exe and
# QMB.DLL from the Windows build in QMB_WINDOWS_DIR (default build/windows). BASELINE_QMBPACK=<an
# older qmbpack binary> measures that one too, at level 0 on the random corpus, against this one.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$top/build/qmbpack-bench
rounds=${ROUNDS:-3}
corpus_mib=${CORPUS_MIB:-32}
levels=${LEVELS:-0 1 6 9}
corpora=${CORPORA:-mixed random}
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
has() { case " $corpora " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
if has mixed && { [ ! -f "$work/corpus.done" ] || [ "$(cat "$work/corpus.done")" != "$corpus_mib" ]; }; then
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
if has mixed; then
  bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  [ "$bytes" -ge $((limit * 7 / 8)) ] || { say "the corpus holds only $bytes bytes of the $corpus_mib MiB asked for"; exit 1; }
fi

# The random corpus: a fixed keystream, incompressible.
random_dir=$work/random
if has random && { [ ! -f "$work/random.done" ] || [ "$(cat "$work/random.done")" != "$corpus_mib" ]; }; then
  rm -rf "$random_dir" && mkdir -p "$random_dir"
  # openssl ends on SIGPIPE once head has its bytes.
  (set +o pipefail; openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f \
    -iv 00000000000000000000000000000000 </dev/zero 2>/dev/null | head -c "$limit" >"$random_dir/random.bin")
  echo "$corpus_mib" >"$work/random.done"
fi

# The same bytes for xz: the files in the payload container's order.
concatenate() {  # concatenate <corpus folder> <output>
  "$qmbpack" build --launcher "$windows/bin/loader.exe" --engine "$windows/bin/QMB.DLL" --level 0 \
    -o "$work/order.exe" --folder "$1" --id-map "$work/ids.txt" >/dev/null
  cut -f2 "$work/ids.txt" | (cd "$1" && while IFS= read -r f; do cat "$f"; done) >"$2"
  [ "$(stat -c %s "$2")" = "$(find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')" ] ||
    { say "the concatenation of $1 differs in size"; exit 1; }
}
if has mixed; then concatenate "$corpus" "$work/mixed.cat"; fi
if has random; then concatenate "$random_dir" "$work/random.cat"; fi

# --- the rounds ----------------------------------------------------------------------------
# measure <name> <command...>: appends "<wall s> <peak KiB> <user s> <system s>" to $work/<name>.txt.
measure() {
  local name=$1; shift
  /usr/bin/time -f '%e %M %U %S' -o "$work/time.out" "$@"
  cat "$work/time.out" >>"$work/$name.txt"
}
rm -f "$work"/q-*.txt "$work"/x-*.txt "$work"/b-*.txt
for round in $(seq 1 "$rounds"); do
  for c in $corpora; do
    folder=$corpus; [ "$c" = random ] && folder=$random_dir
    for level in $levels; do
      say "round $round of $rounds: $c, level $level"
      measure "q-$c-$level" "$qmbpack" build --launcher "$windows/bin/loader.exe" --engine "$windows/bin/QMB.DLL" \
        --level "$level" -o "$work/setup-$c-$level.exe" --folder "$folder" --quiet
      if [ -n "${BASELINE_QMBPACK:-}" ] && [ "$c" = random ] && [ "$level" = 0 ]; then
        measure b-random-0 "$BASELINE_QMBPACK" build --launcher "$windows/bin/loader.exe" \
          --engine "$windows/bin/QMB.DLL" --level 0 -o "$work/baseline.exe" --folder "$folder" >/dev/null
      fi
      measure "x-$c-$level" xz --format=raw --lzma1=preset="$level",lc=3,lp=0,pb=2 --threads=1 -c "$work/$c.cat" \
        >"$work/$c-$level.lzma"
    done
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
column() { cut -d' ' -f"$2" "$work/$1.txt" | median; }
cpu() { awk '{ print $3 + $4 }' "$work/$1.txt" | median; }
{
  printf 'qmbpack against xz --format=raw at the same preset; %s MiB per corpus, median of %s round(s)\n' "$corpus_mib" "$rounds"
  printf '%-14s %5s | %8s %8s %9s | %8s %8s %9s | %7s %7s %6s\n' corpus level "q MiB/s" "q peak" "q output" \
    "xz MiB/s" "xz peak" "xz output" "speed" "by cpu" "size"
  for c in $corpora; do
    cat_bytes=$(stat -c %s "$work/$c.cat")
    for level in $levels; do
      "$qmbpack" verify "$work/setup-$c-$level.exe" >/dev/null ||
        { say "the setup executable of $c at level $level does not verify"; exit 1; }
      "$qmbpack" info --json "$work/setup-$c-$level.exe" >"$work/info.json"
      arch_len=$(awk '/"payload"/ { p = 1 } p && /"container_length"/ && !done { gsub(/[^0-9]/, ""); print; done = 1 }' "$work/info.json")
      awk -v name="$([ "$c" = mixed ] && echo 'binaries+text' || echo random)" -v level="$level" -v bytes="$cat_bytes" \
          -v q_s="$(column "q-$c-$level" 1)" -v q_kb="$(column "q-$c-$level" 2)" -v q_c="$(cpu "q-$c-$level")" \
          -v x_s="$(column "x-$c-$level" 1)" -v x_kb="$(column "x-$c-$level" 2)" -v x_c="$(cpu "x-$c-$level")" \
          -v q_out="$arch_len" -v x_out="$(stat -c %s "$work/$c-$level.lzma")" 'BEGIN {
        mib = bytes / 1048576
        printf "%-14s %5s | %8.2f %6.1f M %7.2f M | %8.2f %6.1f M %7.2f M | %7.2f %7.2f %6.3f\n", name, level,
          mib / q_s, q_kb / 1024, q_out / 1048576, mib / x_s, x_kb / 1024, x_out / 1048576,
          x_s / q_s, x_c / q_c, q_out / x_out
      }'
    done
  done
  printf 'speed: qmbpack throughput / xz throughput by wall time, by cpu: the same by CPU time; size: qmbpack payload container / xz output\n'
  if [ -f "$work/b-random-0.txt" ]; then
    awk -v bytes="$(stat -c %s "$work/random.cat")" -v b_s="$(column b-random-0 1)" -v q_s="$(column q-random-0 1)" \
        -v b_c="$(cpu b-random-0)" -v q_c="$(cpu q-random-0)" 'BEGIN {
      printf "baseline qmbpack, level 0 on random data: %.2f MiB/s; this one / baseline: %.2f by wall time, %.2f by CPU time\n",
        bytes / 1048576 / b_s, b_s / q_s, b_c / q_c
    }'
  fi
} | tee "$work/table.txt"
