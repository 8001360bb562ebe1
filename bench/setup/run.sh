#!/usr/bin/env bash
# Install throughput of the setup engine under Wine against the bare decode of the same payload
# to files in the same run. Both setup executables hold the same payload (MIB MiB of code-like
# data in FILES files: this machine's 32-bit Wine libraries, repeated as needed) and the same
# launcher; one carries the setup engine QMBSETUP.DLL and installs silently into a new folder
# (staging, every digest, the commit by renames), the other the reference engine QMB.DLL told to
# extract every entry to <id>.bin files (decode and write, nothing else). Each is run ROUNDS
# times, alternating; the figure is the ratio of the medians, bare / install (goal: 0.90 or more),
# with the launch of an empty setup subtracted from both. The same setup run with /VERIFY (decode
# and every digest, nothing written) shows how the difference splits between the digests and the
# writing, staging and renames.
#
#   bash bench/setup/run.sh [WINDOWS_BUILD_DIR [QMBPACK]]   # ROUNDS=5, MIB=96
#
# Builds nothing: needs loader.exe, QMBSETUP.DLL, QMB.DLL and runexit.exe in WINDOWS_BUILD_DIR/bin
# (default build/windows) and a qmbpack (default build/host/bin/qmbpack). Work files go to
# build/setup-bench.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
windows=$(cd "${1:-$top/build/windows}" && pwd)
qmbpack=${2:-$top/build/host/bin/qmbpack}
win=$windows/bin
rounds=${ROUNDS:-5}
mib=${MIB:-96}
work=$top/build/setup-bench
for f in "$win/loader.exe" "$win/QMBSETUP.DLL" "$win/QMB.DLL" "$win/runexit.exe" "$qmbpack"; do
  [ -f "$f" ] || { echo "setup bench: missing $f" >&2; exit 1; }
done
rm -rf "$work"
mkdir -p "$work/payload" "$work/empty" "$work/temp"

# ---- the payload: code-like data ---------------------------------------------------------------
corpus=/usr/lib/i386-linux-gnu/wine/i386-windows
[ -d "$corpus" ] || corpus=/usr/lib/wine/i386-windows
total=0
n=0
while [ "$total" -lt $((mib * 1048576)) ]; do
  for f in "$corpus"/*.dll; do
    [ "$total" -lt $((mib * 1048576)) ] || break
    sub=$work/payload/d$((n % 16))
    mkdir -p "$sub"
    cp "$f" "$sub/$n-$(basename "$f")"
    total=$((total + $(stat -c %s "$f")))
    n=$((n + 1))
  done
done
echo "payload: $n files, $((total / 1048576)) MiB"
: >"$work/empty/nothing.txt"

"$qmbpack" build --launcher "$win/loader.exe" --engine "$win/QMBSETUP.DLL" --folder "$work/payload" \
  --level 6 -o "$work/install.exe" --quiet
"$qmbpack" build --launcher "$win/loader.exe" --engine "$win/QMB.DLL" --folder "$work/payload" \
  --level 6 -o "$work/bare.exe" --quiet
"$qmbpack" build --launcher "$win/loader.exe" --engine "$win/QMB.DLL" --folder "$work/empty" \
  -o "$work/start.exe" --quiet

wine_path() { printf 'Z:%s' "${1//\//\\}"; }
# run EXE SWITCH [runexit args...]: one run's seconds, after clearing its output; SWITCH is /S
# (install into a new folder) or /VERIFY.
run() {
  local exe=$1 switch=$2
  shift 2
  rm -rf "$work/out" && mkdir -p "$work/out"
  local start end
  start=$(date +%s.%N)
  (cd "$win" && QMB_WINE_PREFIX="$windows/wineprefix" QMB_WINE_TIMEOUT=600 "$top/cmake/wine-run.sh" \
    "$win/runexit.exe" /env "TEMP=$(wine_path "$work/temp")" /env "TMP=$(wine_path "$work/temp")" \
    "$@" "$(wine_path "$exe")" "$switch" "/D=$(wine_path "$work/out/App")") >"$work/code.txt"
  end=$(date +%s.%N)
  [ "$(tr -d '\r\n' <"$work/code.txt")" = 0 ] || { echo "setup bench: $exe gave $(cat "$work/code.txt")" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }' 
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run "$work/start.exe" /S >/dev/null  # the prefix up and warm
: >"$work/install.txt"
: >"$work/verify.txt"
: >"$work/bare.txt"
: >"$work/start.txt"
for r in $(seq 1 "$rounds"); do
  run "$work/install.exe" /S >>"$work/install.txt"
  run "$work/install.exe" /VERIFY >>"$work/verify.txt"
  run "$work/bare.exe" /S /env "QMB_ENGINE_EXTRACT=$(wine_path "$work/out")" >>"$work/bare.txt"
  run "$work/start.exe" /S >>"$work/start.txt"
done
install=$(median <"$work/install.txt")
verify=$(median <"$work/verify.txt")
bare=$(median <"$work/bare.txt")
start=$(median <"$work/start.txt")
printf 'median of %d rounds: install %.3f s, /VERIFY (decode and digests, nothing written) %.3f s,\n' \
  "$rounds" "$install" "$verify"
printf '  bare decode to files %.3f s, empty setup %.3f s\n' "$bare" "$start"
awk -v i="$install" -v b="$bare" -v s="$start" -v t="$total" 'BEGIN {
  r = (b - s) / (i - s)
  printf "install throughput / bare decode: %.3f (goal 0.90 or more): %s\n", r, (r >= 0.90) ? "met" : "not met"
  printf "install %.1f MiB/s, bare decode %.1f MiB/s (launch subtracted)\n", t / 1048576 / (i - s), t / 1048576 / (b - s)
}' 
