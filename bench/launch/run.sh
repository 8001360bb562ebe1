#!/usr/bin/env bash
# Launch time of a setup executable under Wine, against a baseline that loads the same engine
# library from disk, measured in the same run:
#   (1) the reference engine QMB.DLL (no settings: it returns 0 at once): the setup executable
#       against launchbase.exe, a program without C runtime that imports every kernel32 and user32
#       function of loader.exe (checked here against loader.exe's import table) and does nothing
#       but LoadLibraryExW, "_QmbMainW@8", FreeLibrary;
#   (2) the extra time per MiB of engine: QMB.DLL padded to 0.3, 3 and 30 MiB with code and with
#       random bytes, the setup executable against the baseline loading the same padded file;
#   (3) the peak resident memory of the setup run against the baseline's;
#   (4) a 300 MiB payload (one entry of random bytes): the setup executable with its `.qmbarch`
#       section off a page boundary (0x1000) in the file, as qmbpack places it unless by chance
#       (it aligns to 0x200), against the same file with the section moved onto one.
#
#   bash bench/launch/run.sh      # QMB_BENCH_ROUNDS=9 time rounds, QMB_BENCH_MAIN_REPEAT=10,
#                                 # QMB_BENCH_MEMORY_ROUNDS=5
#
# Timing: launchtimer.exe (bench/launch/timer.cpp) runs inside Wine and times each program from
# just before CreateProcessW to the end of its wait for the process, so Wine's start of the timer
# itself is not in the figures while the start of a Windows process is (the row "process start"
# shows that part alone: the baseline without an engine). One timer run per round runs every case
# once, in an order rotated from round to round, and the three short cases of (1) (process start,
# baseline, setup executable) QMB_BENCH_MAIN_REPEAT times in all, interleaved, since a difference
# of a few ms needs more runs than one per round on a shared machine; the table shows medians.
#
# Memory: VmHWM from /proc/<pid>/status of the Linux process that runs the Windows program. That
# process is gone once the program has ended, so these runs use QMB_HOLD.DLL
# (bench/launch/hold_engine.cpp) as the engine in both the setup executable and the baseline: the
# program is started directly through cmake/wine-run.sh with QMB_BENCH_HOLD naming a flag file;
# the engine creates the file and waits until it is gone. The script sees the file, finds the
# process (the child of the time-out process of wine-run.sh, whose command line names the
# program), reads VmHWM and removes the file. By then the launch has done everything but
# releasing the library, deleting its file and exiting, none of which raises the peak. Without
# QMB_BENCH_HOLD the engine returns 0 at once, which is how (4) is timed.
#
# Wine: a prefix of its own (build/launch-bench/wineprefix, created once) with a persistent
# `wineserver -p` that this script starts and ends (`wineserver -k` on that prefix, in a trap),
# so that the server never exits between runs; a run that still fails with "Connection reset by
# peer" is retried once. Every run goes through cmake/wine-run.sh: time-out, no display.
#
# Builds: build/windows as the scripts configure it (loader.exe, QMB.DLL: the setup executables
# are made from these), build/host as scripts/build.sh configures it (qmbpack, launch_bench_data),
# and the benchmark's own Windows build build/launch-bench/windows (QMB_BENCH=ON, QMB_TESTS=OFF)
# for launchbase.exe, launchtimer.exe and QMB_HOLD.DLL: the scripts configure build/windows with
# QMB_BENCH=OFF, and configuring it otherwise here would make the next test run rebuild it all.
#
# Data (build/launch-bench/data, made once, remade when an input changes; the first run takes a
# few minutes, most of it compressing the 300 MiB payload): the code is the code sections of
# loader.exe and QMB.DLL and then of Wine's own 32-bit libraries on this machine, the largest
# first and one library per family of names that differ only in digits and underscores (d3dx9_36
# and d3dx9_37 are one), so that the 30 MiB are real code without long repeats; the random bytes
# come from a fixed seed. A padded engine is QMB.DLL with the bytes appended behind its last
# section and its PE checksum set again: the system loader ignores the bytes, the launcher decodes,
# writes and checks all of them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"
jobs=$((jobs > 8 ? 8 : jobs))
rounds=${QMB_BENCH_ROUNDS:-9}
memory_rounds=${QMB_BENCH_MEMORY_ROUNDS:-5}
main_repeat=${QMB_BENCH_MAIN_REPEAT:-10}
work=$top/build/launch-bench
data=$work/data
prefix=$work/wineprefix
host_dir=$top/build/host
bench_windows=$work/windows
sizes=(0.3 3 30)
kinds=(code random)

say() { printf 'launch bench: %s\n' "$*" >&2; }
[ "$rounds" -ge 9 ] || say "only $rounds time rounds: the figures are not the benchmark's (9 or more)"
mkdir -p "$work" "$data"

# ---- builds ------------------------------------------------------------------------------------
say "building (logs in $work/*.log)"
build_windows -DQMB_BENCH=OFF >"$work/windows-build.log" 2>&1 ||
  { say "the Windows build failed, see $work/windows-build.log"; exit 1; }
configure_build "$host_dir" "${release_args[@]}" \
  >"$work/host-build.log" 2>&1 || { say "the host build failed, see $work/host-build.log"; exit 1; }
if [ ! -x "$host_dir/bin/launch_bench_data" ]; then
  # A host build configured before bench/launch existed: the same configuration, read again.
  { cmake "$host_dir" && cmake --build "$host_dir" -j "$jobs"; } >>"$work/host-build.log" 2>&1 ||
    { say "the host build failed, see $work/host-build.log"; exit 1; }
fi
configure_build "$bench_windows" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/Toolchain-i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DQMB_WERROR=ON -DQMB_BENCH=ON -DQMB_TESTS=OFF \
  >"$work/bench-windows-build.log" 2>&1 ||
  { say "the benchmark's Windows build failed, see $work/bench-windows-build.log"; exit 1; }

win=$windows_dir/bin
bin=$bench_windows/bin
qmbpack=$host_dir/bin/qmbpack
tool=$host_dir/bin/launch_bench_data
loader=$win/loader.exe
engine=$win/QMB.DLL
hold=$bin/QMB_HOLD.DLL

# ---- the baseline imports what loader.exe imports ------------------------------------------------
# imports FILE: "DLL:function" per imported function, sorted.
imports() {
  i686-w64-mingw32-objdump -p "$1" | awk '
    /DLL Name:/ { dll = toupper($3); next }
    /^[ \t]*$/ { dll = ""; next }
    dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 { print dll ":" $3 }' | sort -u
}
imports "$loader" >"$work/loader.imports"
imports "$bin/launchbase.exe" >"$work/launchbase.imports"
[ -s "$work/loader.imports" ] || { say "no imports read from $loader"; exit 1; }
missing=$(comm -23 "$work/loader.imports" "$work/launchbase.imports")
[ -z "$missing" ] || { say "launchbase.exe lacks imports of loader.exe:" $missing; exit 1; }

# ---- data ----------------------------------------------------------------------------------------
# stale OUT IN...: true when OUT is missing or older than one of the inputs.
stale() {
  local out=$1 f
  shift
  [ -e "$out" ] || return 0
  for f in "$@"; do [ "$f" -nt "$out" ] && return 0; done
  return 1
}
mib_bytes() { awk -v m="$1" 'BEGIN { printf "%d", m * 1048576 + 0.5 }'; }
max_pad=$(mib_bytes 30)
engine_size=$(stat -c %s "$engine")

if [ "$(stat -c %s "$data/code.bin" 2>/dev/null)" != "$max_pad" ]; then
  say "gathering $max_pad bytes of code"
  ls -S /usr/lib/i386-linux-gnu/wine/i386-windows/*.dll 2>/dev/null |
    awk '{ f = $0; sub(/.*\//, "", f); gsub(/[0-9_]+/, "", f); if (!(f in seen)) { seen[f] = 1; print } }' \
      >"$work/code-files.txt"
  xargs -d '\n' "$tool" code "$max_pad" "$data/code.bin" "$loader" "$engine" <"$work/code-files.txt" ||
    { say "not enough 32-bit code on this machine (Wine's i386 libraries are the source)"; exit 1; }
fi
[ "$(stat -c %s "$data/random.bin" 2>/dev/null)" = "$max_pad" ] ||
  "$tool" random 1 "$max_pad" "$data/random.bin"
payload_bytes=$(mib_bytes 300)
[ "$(stat -c %s "$data/payload300.bin" 2>/dev/null)" = "$payload_bytes" ] ||
  "$tool" random 3 "$payload_bytes" "$data/payload300.bin"

for kind in "${kinds[@]}"; do
  for size in "${sizes[@]}"; do
    out=$data/engine-$kind-$size.dll
    if stale "$out" "$engine" "$data/$kind.bin"; then
      { cat "$engine"; head -c $(($(mib_bytes "$size") - engine_size)) "$data/$kind.bin"; } >"$out.tmp"
      "$tool" checksum "$out.tmp"
      mv "$out.tmp" "$out"
    fi
  done
done

# The setup executables, packed in parallel (up to 4 at a time; each encoder takes up to 0.7 GiB).
# pack OUT ENGINE [PAYLOAD [qmbpack build options...]]: PAYLOAD (or "") is one more input file.
pack() {
  local out=$1 eng=$2 inputs=("$loader" "$2" "$qmbpack")
  [ -z "${3:-}" ] || inputs+=("$3")
  shift $(($# < 3 ? $# : 3))
  stale "$out" "${inputs[@]}" || return 0
  while [ "$(jobs -rp | wc -l)" -ge 4 ]; do wait -n || true; done
  say "packing $(basename "$out")"
  { "$qmbpack" build --launcher "$loader" --engine "$eng" -o "$out.tmp" "$@" >"$out.log" 2>&1 &&
      mv "$out.tmp" "$out"; } &
}
pack "$data/setup-ref.exe" "$engine"
pack "$data/setup-hold.exe" "$hold"
for kind in "${kinds[@]}"; do
  for size in "${sizes[@]}"; do pack "$data/setup-$kind-$size.exe" "$data/engine-$kind-$size.dll"; done
done
# 300 MiB of random bytes do not compress: the fastest preset and a small dictionary make the same
# section size in less time. setup-arch.exe is the source of the two placements.
pack "$data/setup-arch.exe" "$hold" "$data/payload300.bin" \
  --entry 1="$data/payload300.bin" --level 0 --payload-dictionary 1MiB
wait
for f in "$data"/setup-*.exe.log; do
  [ -e "${f%.log}" ] || { say "packing failed:"; cat "$f" >&2; exit 1; }
done
for placement in off page; do
  out=$data/setup-arch-$placement.exe
  if stale "$out" "$data/setup-arch.exe" "$tool"; then
    "$tool" place-payload "$data/setup-arch.exe" "$out.tmp" "$([ $placement = off ] && echo off-page || echo page)"
    "$qmbpack" verify "$out.tmp" >/dev/null || { say "$(basename "$out") does not verify"; exit 1; }
    mv "$out.tmp" "$out"
  fi
done
arch_offset() {
  # awk reads to the end: a reader that stops early would end qmbpack by SIGPIPE.
  "$qmbpack" info --json "$1" |
    awk '/"name": "\.qmbarch"/ { p = 1 } p && !done && /"pointer_to_raw_data"/ { gsub(/[^0-9]/, ""); print; done = 1 }'
}
off_at=$(arch_offset "$data/setup-arch-off.exe")
page_at=$(arch_offset "$data/setup-arch-page.exe")
[ $((off_at % 4096)) -ne 0 ] && [ $((page_at % 4096)) -eq 0 ] ||
  { say "the payload placements are not as meant ($off_at, $page_at)"; exit 1; }

# ---- Wine ----------------------------------------------------------------------------------------
wine_path() { printf 'Z:%s' "${1//\//\\}"; }
start_server() {
  local rc=0
  WINEPREFIX=$prefix timeout 30 wineserver -p >/dev/null 2>&1 || rc=$?
  # 2: a server runs already.
  [ "$rc" = 0 ] || [ "$rc" = 2 ] || { say "wineserver -p failed with $rc"; return 1; }
}
stop_server() {
  WINEPREFIX=$prefix timeout 30 wineserver -k >/dev/null 2>&1 || true
  WINEPREFIX=$prefix timeout 30 wineserver -w >/dev/null 2>&1 || true
}

# wine_run OUT PROGRAM [ARGS...]: one run in the benchmark's prefix, standard output to OUT,
# standard error to OUT.err; its exit status is the run's. Tried once more when the connection to
# the server broke.
wine_run() {
  local out=$1 try rc
  shift
  for try in 1 2; do
    rc=0
    (cd "$work" && QMB_WINE_PREFIX=$prefix QMB_WINE_TIMEOUT=${timeout_s:-120} \
      exec "$top/cmake/wine-run.sh" "$@") >"$out" 2>"$out.err" || rc=$?
    if [ "$try" = 1 ] && grep -q 'Connection reset by peer' "$out.err"; then
      say "the connection to the Wine server broke; once more"
      start_server
      continue
    fi
    return "$rc"
  done
}

# The prefix is made on first use by wine-run.sh, with a server of its own that is ended here
# (as is anything left in this prefix by an earlier run) before the persistent one starts.
trap stop_server EXIT
wine_run "$work/first.out" "$bin/launchbase.exe" || { say "Wine does not run launchbase.exe"; cat "$work/first.out.err" >&2; exit 1; }
stop_server
start_server

# ---- the cases -----------------------------------------------------------------------------------
# Time cases: name and Windows command line. The first three are those of (1).
names=() lines=()
add_case() { names+=("$1"); lines+=("$2"); }
q() { printf '"%s"' "$(wine_path "$1")"; }
base=$(q "$bin/launchbase.exe")
add_case start "$base"
add_case base-ref "$base $(q "$engine")"
add_case setup-ref "$(q "$data/setup-ref.exe")"
for kind in "${kinds[@]}"; do
  for size in "${sizes[@]}"; do
    add_case "base-$kind-$size" "$base $(q "$data/engine-$kind-$size.dll")"
    add_case "setup-$kind-$size" "$(q "$data/setup-$kind-$size.exe")"
  done
done
add_case arch-off "$(q "$data/setup-arch-off.exe")"
add_case arch-page "$(q "$data/setup-arch-page.exe")"
n=${#names[@]}

times=$work/times
rm -rf "$times" && mkdir -p "$times"
# time_round ROUND [record]: every case once, the order rotated by ROUND, and then the three cases
# of (1) another main_repeat - 1 times, rotated as well; with "record" the times are appended to
# $times/NAME (microseconds). Every case must exit with 0.
time_round() {
  local round=$1 record=${2:-} order=() results=() i k r micro code
  for i in $(seq 0 $((n - 1))); do order+=($(((i + round) % n))); done
  for r in $(seq 2 "$main_repeat"); do
    for i in 0 1 2; do order+=($(((i + round + r) % 3))); done
  done
  for i in "${order[@]}"; do printf '%s\n' "${lines[$i]}"; done >"$work/list.txt"
  timeout_s=600 wine_run "$work/timer.out" "$bin/launchtimer.exe" "$(wine_path "$work/list.txt")" ||
    { say "the timer failed:"; cat "$work/timer.out" "$work/timer.out.err" >&2; exit 1; }
  mapfile -t results < <(tr -d '\r' <"$work/timer.out")
  [ "${#results[@]}" = "${#order[@]}" ] || { say "the timer gave ${#results[@]} results for ${#order[@]} runs"; exit 1; }
  for k in $(seq 0 $((${#order[@]} - 1))); do
    i=${order[$k]}
    read -r micro code <<<"${results[$k]}"
    [ "$code" = 0 ] || { say "${names[$i]} exited with $code"; exit 1; }
    [ -z "$record" ] || echo "$micro" >>"$times/${names[$i]}"
  done
}
say "warming up: every case once"
time_round 0
for round in $(seq 1 "$rounds"); do
  say "time round $round of $rounds"
  time_round "$round" record
done

# hold_peak NAME PROGRAM [ARGS...]: runs the program with QMB_BENCH_HOLD and appends the VmHWM of
# its process (kB) to $times/NAME.hwm.
hold_peak() {
  local name=$1 flag=$work/hold.flag pid="" kb="" waited=0 rc=0 p
  shift
  rm -f "$flag"
  (cd "$work" && QMB_BENCH_HOLD=$(wine_path "$flag") QMB_WINE_PREFIX=$prefix QMB_WINE_TIMEOUT=120 \
    exec "$top/cmake/wine-run.sh" "$@") >"$work/hold.out" 2>"$work/hold.err" &
  local runner=$!
  while [ ! -e "$flag" ] && kill -0 "$runner" 2>/dev/null && [ "$waited" -lt 6000 ]; do
    sleep 0.01
    waited=$((waited + 1))
  done
  if [ -e "$flag" ]; then
    for p in $(grep -l "^PPid:[[:space:]]*$runner\$" /proc/[0-9]*/status 2>/dev/null); do
      p=${p#/proc/} && p=${p%/status}
      tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF "$(basename "$1")" && pid=$p
    done
    [ -n "$pid" ] && kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    rm -f "$flag"
  fi
  wait "$runner" || rc=$?
  if [ -z "$kb" ] && [ "$rc" != 0 ] && grep -q 'Connection reset by peer' "$work/hold.err" && [ -z "${retried:-}" ]; then
    say "the connection to the Wine server broke; once more"
    start_server
    retried=1 hold_peak "$name" "$@"
    return
  fi
  [ -n "$kb" ] && [ "$rc" = 0 ] || { say "no memory figure for $name (exit $rc, process ${pid:-not found})"; cat "$work/hold.err" >&2; exit 1; }
  echo "$kb" >>"$times/$name.hwm"
}
memory_names=(base-hold setup-hold arch-off arch-page)
for round in $(seq 1 "$memory_rounds"); do
  say "memory round $round of $memory_rounds"
  for k in 0 1 2 3; do
    case ${memory_names[$(((k + round) % 4))]} in
      base-hold) hold_peak base-hold "$bin/launchbase.exe" "$(wine_path "$hold")" ;;
      setup-hold) hold_peak setup-hold "$data/setup-hold.exe" ;;
      arch-off) hold_peak arch-off "$data/setup-arch-off.exe" ;;
      arch-page) hold_peak arch-page "$data/setup-arch-page.exe" ;;
    esac
  done
done

# ---- the table -----------------------------------------------------------------------------------
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
{
  for name in "${names[@]}"; do echo "$name $(median "$times/$name")"; done
  for name in "${memory_names[@]}"; do echo "$name.hwm $(median "$times/$name.hwm")"; done
  for kind in "${kinds[@]}"; do for size in "${sizes[@]}"; do
    echo "bytes-$kind-$size $(stat -c %s "$data/engine-$kind-$size.dll")"
  done; done
  echo "bytes-ref $engine_size"
  echo "arch-off-at $off_at"
  echo "arch-page-at $page_at"
  echo "arch-size $(stat -c %s "$data/setup-arch-page.exe")"
} >"$work/medians.txt"

awk -v rounds="$rounds" -v repeat="$main_repeat" -v memory_rounds="$memory_rounds" -v wine="$(wine --version 2>/dev/null)" '
  { v[$1] = $2 }
  function ms(name) { return v[name] / 1000 }
  END {
    printf "launch time under %s: ms from CreateProcessW to the end of the process, measured inside Wine;\n", wine
    printf "median of %d interleaved rounds (the first three rows: of %d runs, %d a round)\n", rounds, rounds * repeat, repeat
    printf "  %-58s %8.1f\n", "process start only (launchbase.exe without an engine)", ms("start")
    print "(1) reference engine QMB.DLL, returns at once"
    printf "  %-58s %8.1f\n", "baseline: launchbase.exe, LoadLibraryExW from disk", ms("base-ref")
    printf "  %-58s %8.1f\n", "setup executable", ms("setup-ref")
    printf "  ratio setup / baseline: %.3f (%+.1f ms; target <= 1.10)\n", v["setup-ref"] / v["base-ref"], ms("setup-ref") - ms("base-ref")
    d0 = ms("setup-ref") - ms("base-ref"); m0 = v["bytes-ref"] / 1048576
    print "(2) engine padded with code or random bytes (QMB.DLL and an overlay)"
    printf "  %-10s %8s %10s %12s %11s %14s\n", "padding", "MiB", "setup ms", "baseline ms", "difference", "extra ms/MiB"
    split("code random", kinds, " "); split("0.3 3 30", sizes, " ")
    for (k = 1; k <= 2; k++) {
      # least squares of the difference over the engine size, the reference engine included
      n = 1; sx = m0; sy = d0; sxx = m0 * m0; sxy = m0 * d0
      for (s = 1; s <= 3; s++) {
        key = kinds[k] "-" sizes[s]
        m = v["bytes-" key] / 1048576; d = ms("setup-" key) - ms("base-" key)
        printf "  %-10s %8.2f %10.1f %12.1f %11.1f %14.1f\n", kinds[k], m, ms("setup-" key), ms("base-" key), d, (d - d0) / (m - m0)
        n++; sx += m; sy += d; sxx += m * m; sxy += m * d
      }
      slope[k] = (n * sxy - sx * sy) / (n * sxx - sx * sx)
    }
    printf "  extra time per MiB of engine (least squares over the four sizes): code %.1f ms/MiB, random %.1f ms/MiB\n", slope[1], slope[2]
    printf "(3) peak resident memory (VmHWM; engine QMB_HOLD.DLL), median of %d rounds          MiB\n", memory_rounds
    printf "  %-58s %8.1f\n", "baseline: launchbase.exe", v["base-hold.hwm"] / 1024
    printf "  %-58s %8.1f\n", "setup executable", v["setup-hold.hwm"] / 1024
    printf "  ratio setup / baseline: %.3f (%+.1f MiB)\n", v["setup-hold.hwm"] / v["base-hold.hwm"], (v["setup-hold.hwm"] - v["base-hold.hwm"]) / 1024
    printf "(4) 300 MiB payload (random; setup executable of %.1f MiB, engine QMB_HOLD.DLL)      ms  peak MiB\n", v["arch-size"] / 1048576
    printf "  %-50s %8.1f %9.1f\n", sprintf(".qmbarch at 0x%X (off a page)", v["arch-off-at"]), ms("arch-off"), v["arch-off.hwm"] / 1024
    printf "  %-50s %8.1f %9.1f\n", sprintf(".qmbarch at 0x%X (on a page)", v["arch-page-at"]), ms("arch-page"), v["arch-page.hwm"] / 1024
    printf "  off a page against on a page: %+.1f ms, %+.1f MiB resident\n", ms("arch-off") - ms("arch-page"), (v["arch-off.hwm"] - v["arch-page.hwm"]) / 1024
  }' "$work/medians.txt" | tee "$work/table.txt"
