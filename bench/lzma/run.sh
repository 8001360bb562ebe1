#!/usr/bin/env bash
# Measures the launcher's decoder-only liblzma for each xz release and build variant: the size of
# liblzma.a, the size of the freestanding probe (tests/freestanding/probe.cpp, built again as
# lzma_bench_probe: a Windows executable without C runtime that links only what a raw LZMA1
# decoder needs, the stand-in for what the decoder adds to the launcher), and the decode
# throughput under Wine of a raw LZMA1 stream (lc 3, lp 0, pb 2, 64 MiB dictionary) of about
# 36 MiB of binaries and text from this machine; the host's liblzma decodes the same stream
# natively as a reference.
#
#   bash bench/lzma/run.sh                # ROUNDS=7 rounds per run, PASSES=5 runs per build, JOBS=8
#   bash bench/lzma/run.sh --build-only   # the first configuration built, nothing else (a test)
#
# Releases: 5.4.1 from build/deps (scripts/setup.sh fetches it), 5.8.1 from Debian 13, fetched
# into build/deps-trixie with a private apt configuration (the machine's sources stay as they
# are). Variants: -O2 (QMB_LZMA_SMALL=OFF), -Os (QMB_BENCH_LZMA_OPT=-Os, see
# bench/lzma/CMakeLists.txt), and --enable-small with -Os (QMB_LZMA_SMALL=ON: the build's default,
# the decoder that loader.exe carries). Each release and variant is a Windows build folder
# build/xz-<release>-<variant>; the corpus, the stream, the Wine prefix and the results
# (table.txt, results.log) are in build/xz-bench. Everything is fetched and built once and reused.
# With --build-only the script builds the first configuration (5.4.1 -O2, link-time optimised as
# the launcher is) and stops: the tests run it so that the table's first row keeps building.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_only=false
[ "${1:-}" = --build-only ] && build_only=true
bench=$top/build/xz-bench
rounds=${ROUNDS:-7}
jobs=${JOBS:-8}
mkdir -p "$bench"

say() { printf 'lzma bench: %s\n' "$*" >&2; }

# --- Sources -------------------------------------------------------------------------------

src_541=$top/build/deps/xz-utils-5.4.1
[ -x "$src_541/configure" ] || { say "no $src_541: run scripts/setup.sh first"; exit 1; }

# Debian 13's xz-utils 5.8.1. Its upstream tarball is all the build needs; the mirror may lack
# the .dsc and .debian.tar.xz of the current revision, so apt-get source may fail after fetching
# the tarball. The tarball's SHA-256 is checked against the signed source index either way.
trixie=$top/build/deps-trixie
src_581=$trixie/xz-5.8.1
fetch_581() {
  local apt=$trixie/apt tarball=xz-utils_5.8.1.orig.tar.xz
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  echo 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main' \
    >"$apt/sources.list"
  local o=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
  if ! apt-get "${o[@]}" source --print-uris xz-utils 2>/dev/null | grep -q "$tarball"; then
    say "fetching the Debian 13 source index into $apt"
    apt-get "${o[@]}" -qq update
  fi
  local want
  want=$(apt-get "${o[@]}" source --print-uris xz-utils | awk -v f="$tarball" '$2 == f { sub("SHA256:", "", $4); print $4 }')
  [ -n "$want" ] || { say "Debian 13 serves no $tarball"; exit 1; }
  if [ ! -f "$trixie/$tarball" ]; then
    say "fetching $tarball"
    (cd "$trixie" && apt-get "${o[@]}" -qq source --download-only xz-utils >/dev/null 2>&1) || true
  fi
  [ -f "$trixie/$tarball" ] || { say "apt-get source did not deliver $tarball"; exit 1; }
  [ "$(sha256sum "$trixie/$tarball" | cut -d' ' -f1)" = "$want" ] || {
    say "$trixie/$tarball does not match the SHA-256 of the source index"
    exit 1
  }
  rm -rf "$src_581"
  tar -xf "$trixie/$tarball" -C "$trixie"
}
$build_only || [ -x "$src_581/configure" ] || fetch_581

# --- Corpus --------------------------------------------------------------------------------

# pick BUDGET_MIB FIND_ARGS...: files spread evenly over the sorted list of what find gives (every
# n-th file), until BUDGET_MIB is reached.
pick() {
  local budget=$(($1 << 20))
  shift
  find "$@" -printf '%s\t%p\n' 2>/dev/null | LC_ALL=C sort -t $'\t' -k 2 >"$bench/candidates"
  awk -F '\t' -v budget="$budget" '
    { size[NR] = $1; path[NR] = $2; total += $1 }
    END {
      stride = int(total / budget); if (stride < 1) stride = 1
      for (i = 1; i <= NR && sum < budget; i += stride) { print path[i]; sum += size[i] }
    }' "$bench/candidates"
}

corpus=$bench/corpus.bin
stream=$bench/corpus.lzma
if ! $build_only && [ ! -f "$stream" ]; then
  say "gathering the corpus"
  {
    pick 14 /usr/bin -maxdepth 1 -type f -size +8k -size -4M
    pick 10 /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -size -4M
    pick 16 /usr/share -type f -size -4M '(' -name '*.txt' -o -name '*.html' -o -name '*.py' \
      -o -name '*.pm' -o -name '*.pl' -o -name '*.h' -o -name '*.xml' -o -name '*.css' \
      -o -name '*.js' -o -name '*.json' -o -name '*.sh' -o -name '*.md' -o -name '*.cmake' \
      -o -name '*.tcl' -o -name '*.rb' -o -name '*.el' -o -name '*.c' -o -name '*.rst' ')'
  } >"$bench/corpus.files"
  rm -f "$bench/candidates"
  tr '\n' '\0' <"$bench/corpus.files" | xargs -0 cat >"$corpus"
  say "compressing $(stat -c %s "$corpus") bytes"
  xz --format=raw --lzma1=preset=9,dict=64MiB,lc=3,lp=0,pb=2 -T1 -c "$corpus" >"$stream.part"
  mv "$stream.part" "$stream"
fi

# --- Builds --------------------------------------------------------------------------------

# build DIR TARGETS -- CMAKE_ARGS...: configures DIR once (again when the arguments change) and
# builds the targets.
build() {
  local dir=$1 targets=()
  shift
  while [ "$1" != -- ]; do targets+=("$1"); shift; done
  shift
  local args="$*"
  if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir/.qmb-args" 2>/dev/null)" != "$args" ]; then
    mkdir -p "$dir"
    cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir/configure.log" 2>&1 || {
      cat "$dir/configure.log" >&2
      exit 1
    }
    printf '%s' "$args" >"$dir/.qmb-args"
  fi
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >"$dir/build.log" 2>&1 || {
    cat "$dir/build.log" >&2
    exit 1
  }
}

export QMB_WINE_PREFIX=$bench/wineprefix QMB_WINE_TIMEOUT=${QMB_WINE_TIMEOUT:-900}
wine_run() { (cd "$bench" && "$top/cmake/wine-run.sh" "$@"); }

# bench_line RUNNER...: runs the benchmark once over the stream; prints "median best worst crc32".
bench_line() {
  local line
  line=$(cd "$bench" && "$@" corpus.lzma "$rounds" | tr -d '\r') || return
  echo "$line" >>"$bench/results.log"
  sed -E 's/.*crc32 ([0-9a-f]+),.*median ([0-9.]+) MB\/s \(best ([0-9.]+), worst ([0-9.]+)\).*/\2 \3 \4 \1/' <<<"$line"
}

# .text size of a PE file (its virtual size, so not rounded to the file alignment).
text_size() {
  local hex
  hex=$(i686-w64-mingw32-objdump -h "$1" | awk '$2 == ".text" { print $3 }')
  echo $((16#$hex))
}

configs=(5.4.1-o2 5.4.1-os 5.4.1-small 5.8.1-o2 5.8.1-os 5.8.1-small)
declare -A runner lib_size exe_size text_size medians best worst

if $build_only; then
  configs=("${configs[0]}")
else
  say "building the host reference"
  build "$top/build/xz-host" lzma_decode_bench -- -DCMAKE_BUILD_TYPE=Release -DQMB_WERROR=ON -DQMB_TESTS=OFF
  runner[host]=$top/build/xz-host/bin/lzma_decode_bench
fi

for config in "${configs[@]}"; do
  release=${config%-*} variant=${config#*-}
  src=$src_541
  [ "$release" = 5.8.1 ] && src=$src_581
  dir=$top/build/xz-$config
  small=OFF opt='' lib=$dir/lzma/qmb_lzma_dec/lib/liblzma.a
  case $variant in
    os) opt=-Os lib=$dir/lzma/qmb_bench_lzma_dec/lib/liblzma.a ;;
    small) small=ON ;;
  esac
  say "building $config"
  build "$dir" lzma_decode_bench lzma_bench_probe -- \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/Toolchain-i686-w64-mingw32.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DQMB_WERROR=ON -DQMB_TESTS=OFF -DQMB_XZ_SOURCE_DIR="$src" -DQMB_LZMA_SMALL=$small -DQMB_BENCH_LZMA_OPT="$opt"
  if $build_only; then
    say "$config built: $dir/bin/lzma_bench_probe.exe, $dir/bin/lzma_decode_bench.exe"
    exit 0
  fi
  wine_run "$dir/bin/lzma_bench_probe.exe" || { say "lzma_bench_probe.exe of $config failed with $?"; exit 1; }
  lib_size[$config]=$(stat -c %s "$lib")
  exe_size[$config]=$(stat -c %s "$dir/bin/lzma_bench_probe.exe")
  text_size[$config]=$(text_size "$dir/bin/lzma_bench_probe.exe")
  runner[$config]="wine_run $dir/bin/lzma_decode_bench.exe"
done

# Passes over all configurations in turn, so that a change in the machine's load falls on all
# of them alike. Each run's median goes into the table's median of medians.
passes=${PASSES:-5}
: >"$bench/results.log"
crc=
for ((pass = 1; pass <= passes; ++pass)); do
  say "timing, pass $pass of $passes"
  for config in host "${configs[@]}"; do
    # shellcheck disable=SC2086 # the runner is a command with its arguments
    figures=$(bench_line ${runner[$config]})
    read -r m b w c <<<"$figures"
    [ -n "$crc" ] || crc=$c
    [ "$c" = "$crc" ] || { say "$config decoded to crc32 $c, the host to $crc"; exit 1; }
    medians[$config]+=" $m"
    best[$config]=$(awk -v a="$b" -v b="${best[$config]:-0}" 'BEGIN { print (a > b ? a : b) }')
    worst[$config]=$(awk -v a="$w" -v b="${worst[$config]:-1e9}" 'BEGIN { print (a < b ? a : b) }')
  done
done

median_of() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

# --- Table ---------------------------------------------------------------------------------

base=${configs[0]}
base_median=$(median_of "${medians[$base]}")
base_best=${best[$base]}
{
  echo "corpus: $(stat -c %s "$corpus") bytes in $(wc -l <"$bench/corpus.files") files, stream $(stat -c %s "$stream")" \
    "bytes (xz --format=raw --lzma1=preset=9,dict=64MiB,lc=3,lp=0,pb=2), output crc32 $crc"
  echo "sizes in bytes; probe.text: the .text section's virtual size; +: against 5.4.1 -O2"
  echo "decode: MB/s of output under Wine, median of the $passes runs' medians of $rounds rounds, best and worst"
  echo "single round, and the ratios of median and best against 5.4.1 -O2"
  echo
  printf '%-7s %-10s %9s %9s %7s %10s %7s %7s %7s %7s %6s %6s\n' release variant liblzma.a probe.exe + \
    probe.text + median best worst ratio r.best
  for config in host "${configs[@]}"; do
    median=$(median_of "${medians[$config]}")
    if [ "$config" = host ]; then
      printf '%-7s %-10s %9s %9s %7s %10s %7s' host x86-64 - - '' - ''
    else
      release=${config%-*} variant=${config#*-}
      case $variant in o2) name=-O2 ;; os) name=-Os ;; small) name='small -Os' ;; esac
      printf '%-7s %-10s %9d %9d %+7d %10d %+7d' "$release" "$name" "${lib_size[$config]}" \
        "${exe_size[$config]}" $((exe_size[$config] - exe_size[$base])) "${text_size[$config]}" \
        $((text_size[$config] - text_size[$base]))
    fi
    printf ' %7.1f %7.1f %7.1f %6s %6s\n' "$median" "${best[$config]}" "${worst[$config]}" \
      "$(ratio "$median" "$base_median")" "$(ratio "${best[$config]}" "$base_best")"
  done
} | tee "$bench/table.txt"
