#!/usr/bin/env bash
# The demo of the main job, and a test of it: packs a setup executable with qmbpack from the
# Windows build's loader.exe and reference engine and a payload that this script writes itself
# (the same bytes on every machine), appends an argument block, verifies and inspects it, runs it
# under Wine as a user would, and checks what came of it: the exit code the engine was told to
# return, the command line it received, the payload it unpacked, and an empty temporary folder.
# Exits non-zero, naming the check, when any of that is not as it must be.
#
#   bash scripts/demo.sh WINDOWS_BUILD_DIR QMBPACK OUT_DIR
#
# OUT_DIR is made anew. Wine runs in WINDOWS_BUILD_DIR/wineprefix with a time-out.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: demo.sh WINDOWS_BUILD_DIR QMBPACK OUT_DIR" >&2; exit 2; }
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
windows_dir=$(cd "$1" && pwd)
qmbpack=$2
demo=$3
win=$windows_dir/bin

fail() {
  echo "demo: $*" >&2
  exit 1
}
for f in "$win/loader.exe" "$win/QMB.DLL" "$win/runexit.exe" "$qmbpack"; do
  [ -f "$f" ] || fail "missing $f: build first"
done

rm -rf "$demo"
mkdir -p "$demo/payload/docs" "$demo/payload/data" "$demo/out" "$demo/temp"
demo=$(cd "$demo" && pwd)
setup="$demo/setup demo.exe"

# ---- the payload -------------------------------------------------------------------------------
# Texts, and 96 KiB of pseudo-random bytes: AES-128 in counter mode over zeros with a fixed key, a
# keystream that every OpenSSL gives alike. Random bytes do not compress, so the payload container
# alone is larger than the 64 KiB from which the launcher looks for an appended argument block,
# whatever the size of the launcher.
random_bytes=98304
random_sha256=5623a2f05367913df0ae7f669045f8d58b0f8764bf648ccad79253349a8f4f2e
printf 'Welcome to the demo installer.\r\n' >"$demo/payload/readme.txt"
printf 'Copyright (c) the demo authors.\r\nUse it well.\r\n' >"$demo/payload/docs/license.txt"
for i in $(seq 1 40); do printf 'Line %02d of the demo notes.\r\n' "$i"; done >"$demo/payload/docs/notes.txt"
openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 \
  -in /dev/zero 2>/dev/null | head -c "$random_bytes" >"$demo/payload/data/random.bin" || true
[ "$(sha256sum <"$demo/payload/data/random.bin" | cut -d' ' -f1)" = "$random_sha256" ] ||
  fail "the pseudo-random block is not the expected one (openssl enc -aes-128-ctr)"

# ---- build, argument block, verify, info -------------------------------------------------------
echo "== qmbpack build"
"$qmbpack" build --launcher "$win/loader.exe" --engine "$win/QMB.DLL" \
  --entry fixed:1="$demo/payload/readme.txt" --folder "$demo/payload/docs" --folder "$demo/payload/data" \
  --package-id "{5D3C8A41-7B2E-4F19-9C60-2A8E4B1D7F03}" \
  --product-name "Demo" --product-version "1.0" --arguments "/from-version-resource" \
  --id-map "$demo/ids.txt" -o "$setup"

size=$(stat -c %s "$setup")
margin=16384
[ "$size" -ge $((65536 + margin)) ] ||
  fail "setup demo.exe is $size bytes: under 64 KiB plus a margin of $margin, the launcher would not see the argument block"
"$qmbpack" args "$setup" --set "/from-appended-block"

echo
echo "== qmbpack verify and info"
"$qmbpack" verify "$setup"
"$qmbpack" info "$setup"

# ---- run it ------------------------------------------------------------------------------------
wine_path() { printf 'Z:%s' "${1//\//\\}"; }
echo
echo "== wine \"setup demo.exe\" /S /lang=en   (engine told to return 7 and to unpack its payload)"
code=$(cd "$win" && QMB_WINE_PREFIX="$windows_dir/wineprefix" QMB_WINE_TIMEOUT=60 "$top/cmake/wine-run.sh" \
  "$win/runexit.exe" \
  /env "TEMP=$(wine_path "$demo/temp")" /env "TMP=$(wine_path "$demo/temp")" \
  /env QMB_ENGINE_RESULT=7 \
  /env "QMB_ENGINE_REPORT=$(wine_path "$demo/out/cmdline.txt")" \
  /env "QMB_ENGINE_LIST=$(wine_path "$demo/out/payload.txt")" \
  /env "QMB_ENGINE_EXTRACT=$(wine_path "$demo/out")" \
  "$(wine_path "$setup")" /S /lang=en | tr -d '\r') || fail "the Wine run failed or timed out"

received=$(iconv -f UTF-16LE -t UTF-8 "$demo/out/cmdline.txt" 2>/dev/null) || fail "the engine wrote no command line"
echo "engine received: [$received]"
echo "payload entries (id, size, attributes):"
sed 's/^/  /' "$demo/out/payload.txt"
echo "exit code: $code"
left=$(find "$demo/temp" -maxdepth 1 -name 'Qmb*.dll' | wc -l)
echo "Qmb*.dll files left in the temporary directory: $left"

# ---- checks ------------------------------------------------------------------------------------
[ "$code" = 7 ] || fail "exit code $code, not the engine's 7"
[ "$left" = 0 ] || fail "$left engine file(s) left in $demo/temp"
me=$(wine_path "$setup")
expected="\"$me\"  /from-version-resource /from-appended-block /S /lang=en /d:\"$me\""
[ "$received" = "$expected" ] || fail "the engine received [$received], not [$expected]"
# Every payload file unpacked by the engine under its id, byte for byte, in the order packed.
entries=0
while IFS=$'\t' read -r id name; do
  entries=$((entries + 1))
  case ${name##*/} in
    readme.txt) file=$demo/payload/readme.txt ;;
    license.txt | notes.txt) file=$demo/payload/docs/${name##*/} ;;
    random.bin) file=$demo/payload/data/random.bin ;;
    *) fail "unexpected payload name $name in the id map" ;;
  esac
  cmp -s "$file" "$demo/out/$id.bin" || fail "the engine unpacked $id ($name) differently from $file"
  grep -q "^$id $(stat -c %s "$file") " "$demo/out/payload.txt" || fail "the engine's list lacks $id ($name)"
done <"$demo/ids.txt"
[ "$entries" = 4 ] || fail "$entries payload files in the id map, not 4"
# The manifest comes first, then the four files.
grep -q "^FFFFFFFFFFFF004D " "$demo/out/payload.txt" || fail "the engine's list lacks the manifest"
[ "$(wc -l <"$demo/out/payload.txt")" = 5 ] || fail "the engine listed $(wc -l <"$demo/out/payload.txt") entries, not 5"
echo "demo: all checks passed"
