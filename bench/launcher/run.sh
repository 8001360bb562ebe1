#!/usr/bin/env bash
# Where the bytes of loader.exe go (and, beside it, the setup engine's size against its 64 KiB):
# the file against the 24 KiB (0x6000) at which the engine
# container's section starts in the reference layout, each section with its raw size and the
# zero tail up to the file alignment, the code and data of .text by origin (our layers, liblzma,
# the import tables; from the linker's map), and the resources one by one. With link-time
# optimisation (QMB_LTO) the layers and liblzma are one unit in the map and are shown as one.
#
#   bash bench/launcher/run.sh [WINDOWS_BUILD_DIR]    # default build/windows
#
# Reads WINDOWS_BUILD_DIR/bin/loader.exe and the map the link writes beside it (loader.exe.map);
# builds nothing. Needs the mingw-w64 binutils (i686-w64-mingw32-objdump).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dir=${1:-$top/build/windows}
exe=$dir/bin/loader.exe
map=$exe.map
objdump=i686-w64-mingw32-objdump
target=$((0x6000))
# mawk has no strtonum: hexadecimal text ("0x1f" or "1f") to a number.
hex='function hex(s,  i, v) { s = tolower(s); sub(/^0x/, "", s); v = 0
  for (i = 1; i <= length(s); i++) v = v * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
  return v }'

[ -f "$exe" ] || { echo "no $exe: build the Windows configuration first" >&2; exit 1; }

# target_line NAME SIZE TARGET: the file's size against its goal.
target_line() {
  printf '%-12s %6d bytes (0x%X)   target %d (0x%X)   ' "$1" "$2" "$2" "$3" "$3"
  if [ "$2" -le "$3" ]; then
    printf 'met, %d bytes to spare\n' $(($3 - $2))
  else
    printf '%d bytes (0x%X) over\n' $(($2 - $3)) $(($2 - $3))
  fi
}
size=$(stat -c %s "$exe")
target_line loader.exe "$size" "$target"
# The setup engine is decoded out of every setup executable at every start: under 64 KiB.
engine=$dir/bin/QMBSETUP.DLL
if [ -f "$engine" ]; then
  target_line QMBSETUP.DLL "$(stat -c %s "$engine")" 65536
else
  echo "QMBSETUP.DLL (not built in $dir)"
fi

# ---- sections ----------------------------------------------------------------------------------
echo
echo "section      raw bytes   in use  zero tail  (file alignment 0x200)"
headers=$($objdump -p "$exe" | awk "$hex"' /^SizeOfHeaders/ { print hex($2) }')
printf '%-10s %10d\n' "(headers)" "$headers"
$objdump -h "$exe" | awk "$hex"'
  /^ *[0-9]+ \./ {
    name = $2; vsize = hex($3); off = hex($6)
    if (off == 0) { printf "%-10s %10d %8d            (no file data)\n", name, 0, vsize; next }
    raw = int((vsize + 511) / 512) * 512
    printf "%-10s %10d %8d %10d\n", name, raw, vsize, raw - vsize
  }'

# ---- .text by origin ---------------------------------------------------------------------------
if [ ! -f "$map" ]; then
  echo
  echo "(no $map: relink loader.exe with the current cmake/QmbFlags.cmake for the breakdown)"
  exit 0
fi
echo
echo ".text by origin (bytes; code / read-only data / import tables):"
awk "$hex"'
  # Input sections of the .text output section, with the object that gave them; a long section
  # name stands alone on its line and its address, size and object follow on the next.
  /^\.text / { inside = 1; next }
  inside && /^\.[a-z]/ { inside = 0 }
  !inside { next }
  /^ \*fill\*/ { fill += hex($3); next }
  /^ +0x[0-9a-f]+ +0x[0-9a-f]+ LONG / { fill += hex($2); next }
  /^ \.[^ ]+$/ { pending = $1; next }
  /^ \.[^ ]+ +0x/ { sec = $1; sz = $3; obj = $4 }
  /^ +0x[0-9a-f]+ +0x[0-9a-f]+ / && pending != "" { sec = pending; sz = $2; obj = $3 }
  { pending = "" }
  sec == "" { next }
  {
    bytes = hex(sz)
    kind = sec ~ /^\.idata/ ? "imports" : sec ~ /^\.rdata/ ? "rodata" : "code"
    if (obj ~ /liblzma/) origin = "liblzma"
    else if (obj ~ /libqmb_launcher/) origin = "launcher/"
    else if (obj ~ /libqmb_cmdline/) origin = "cmdline/"
    else if (obj ~ /libqmb_container/) origin = "container/"
    else if (obj ~ /libqmb_base|qmb_crt/) origin = "heap, bytes, crt"
    else if (obj ~ /libkernel32|libuser32/) origin = "kernel32, user32"
    else if (obj ~ /ltrans/) origin = "core+liblzma (LTO)"
    else origin = "other"
    member = obj; sub(/.*\(/, "", member); sub(/\)$/, "", member)
    if (obj ~ /ltrans/) member = "(one link-time unit)"
    total[origin] += bytes; part[origin, kind] += bytes; all += bytes
    if (origin != "kernel32, user32") { per[origin "|" member] += bytes }
    sec = ""
  }
  END {
    # Sorted by size, the largest first.
    n = 0
    for (o in total) keys[n++] = o
    for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (total[keys[j]] > total[keys[i]]) { t = keys[i]; keys[i] = keys[j]; keys[j] = t }
    for (i = 0; i < n; i++) {
      o = keys[i]
      printf "  %-18s %6d   (%d / %d / %d)\n", o, total[o], part[o, "code"], part[o, "rodata"], part[o, "imports"]
    }
    printf "  %-18s %6d   (alignment, and the end of the import list)\n", "padding", fill
    printf "  %-18s %6d\n", "sum", all + fill
    print ""
    print "by object (bytes):"
    m = 0
    for (k in per) objs[m++] = k
    for (i = 0; i < m; i++) for (j = i + 1; j < m; j++) if (per[objs[j]] > per[objs[i]]) { t = objs[i]; objs[i] = objs[j]; objs[j] = t }
    for (i = 0; i < m; i++) { split(objs[i], w, "|"); printf "  %-18s %-34s %6d\n", w[1], w[2], per[objs[i]] }
  }' "$map"

# ---- resources ---------------------------------------------------------------------------------
echo
echo "resources (bytes of data; the directory takes the rest of .rsrc):"
$objdump -p "$exe" | awk "$hex"'
  /^[0-9a-f]+   Entry: ID: / { v = $4; sub(/,$/, "", v); type = hex(v); next }
  /^[0-9a-f]+     Entry: ID: / { v = $4; sub(/,$/, "", v); id = hex(v); next }
  /^[0-9a-f]+ +Leaf: Addr: / {
    size = $6; sub(/,$/, "", size); size = hex(size)
    names[3] = "RT_ICON"; names[14] = "RT_GROUP_ICON"; names[16] = "RT_VERSION"; names[24] = "RT_MANIFEST"
    t = type in names ? names[type] : "type " type
    printf "  %-14s %3d %8d\n", t, id, size
    sum += size
  }
  END { printf "  %-18s %8d\n", "sum", sum }'
