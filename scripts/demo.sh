#!/usr/bin/env bash
# The demo of the main job, and a test of it: packs a small application tree with qmbpack (the
# Windows build's launcher and, by default, its setup engine QMBSETUP.DLL), appends an argument
# block, verifies and inspects the setup executable, installs it silently under Wine into a folder
# whose name has a blank and a non-ASCII letter, and checks what came of it: every file against
# the source, byte for byte; the after-install program's exit code as the setup's; the log; no
# staging folder beside the target and an empty temporary folder. Prints the installed tree and
# the exit code. Exits non-zero, naming the check, when any of that is not as it must be.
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
for f in "$win/loader.exe" "$win/QMBSETUP.DLL" "$win/runexit.exe" "$qmbpack"; do
  [ -f "$f" ] || fail "missing $f: build first"
done

rm -rf "$demo"
mkdir -p "$demo/app/docs" "$demo/app/data" "$demo/app/bin" "$demo/app/logs" "$demo/out" "$demo/temp"
demo=$(cd "$demo" && pwd)
setup="$demo/setup demo.exe"
target="$demo/out/Démo App"

# ---- the application -----------------------------------------------------------------------------
# Texts, an empty folder, a 0-byte file, the program to run after the install (runexit.exe of the
# tests, which ends with the code it is given), and 96 KiB of pseudo-random bytes: AES-128 in
# counter mode over zeros with a fixed key, a keystream that every OpenSSL gives alike. Random
# bytes do not compress, so the payload container alone is larger than the 64 KiB from which the
# launcher looks for an appended argument block.
random_bytes=98304
random_sha256=5623a2f05367913df0ae7f669045f8d58b0f8764bf648ccad79253349a8f4f2e
printf 'Welcome to the demo application.\r\n' >"$demo/app/readme.txt"
printf 'Copyright (c) the demo authors.\r\nUse it well.\r\n' >"$demo/app/docs/license.txt"
for i in $(seq 1 40); do printf 'Line %02d of the demo notes.\r\n' "$i"; done >"$demo/app/docs/notes.txt"
: >"$demo/app/data/empty.cfg"
cp "$win/runexit.exe" "$demo/app/bin/app.exe"
openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f -iv 00000000000000000000000000000000 \
  -in /dev/zero 2>/dev/null | head -c "$random_bytes" >"$demo/app/data/random.bin" || true
[ "$(sha256sum <"$demo/app/data/random.bin" | cut -d' ' -f1)" = "$random_sha256" ] ||
  fail "the pseudo-random block is not the expected one (openssl enc -aes-128-ctr)"
touch -d '2024-05-01 12:00:00 UTC' "$demo/app"/*.txt "$demo/app/docs"/* "$demo/app/data"/* "$demo/app/bin"/*

# ---- build, argument block, verify, info -------------------------------------------------------
echo "== qmbpack build (the default engine)"
"$qmbpack" build --launcher "$win/loader.exe" --folder "$demo/app" \
  --package-id "{5D3C8A41-7B2E-4F19-9C60-2A8E4B1D7F03}" \
  --product-name "Demo" --product-version "1.0" --install-dir '%ProgramFiles%\Demo' \
  --run 'bin\app.exe /exit 42' -o "$setup"
"$qmbpack" args "$setup" --set "--from-appended-block"

echo
echo "== qmbpack verify and info"
"$qmbpack" verify "$setup"
"$qmbpack" info "$setup"

# ---- install it --------------------------------------------------------------------------------
wine_path() { printf 'Z:%s' "${1//\//\\}"; }
echo
echo "== wine \"setup demo.exe\" /S /LOG=... \"/D=$(wine_path "$target")\""
code=$(cd "$win" && LANG=C.UTF-8 QMB_WINE_PREFIX="$windows_dir/wineprefix" QMB_WINE_TIMEOUT=90 \
  "$top/cmake/wine-run.sh" "$win/runexit.exe" \
  /env "TEMP=$(wine_path "$demo/temp")" /env "TMP=$(wine_path "$demo/temp")" \
  "$(wine_path "$setup")" /S "/LOG=$(wine_path "$demo/setup.log")" "/D=$(wine_path "$target")" |
  tr -d '\r') || fail "the Wine run failed or timed out"

echo "installed tree:"
(cd "$target" && find . -mindepth 1 | LC_ALL=C sort | while read -r f; do
  if [ -d "$f" ]; then echo "  ${f#./}/"; else echo "  ${f#./}  $(stat -c %s "$f") bytes"; fi
done)
echo "log:"
sed 's/^/  /' "$demo/setup.log"
echo "exit code: $code (the after-install program's)"

# ---- checks ------------------------------------------------------------------------------------
[ "$code" = 42 ] || fail "exit code $code, not the after-install program's 42"
diff -r "$demo/app" "$target" >/dev/null || fail "the installed tree differs from the application tree"
[ -d "$target/logs" ] || fail "the empty folder logs was not installed"
(cd "$demo/app" && find . -type f) | while read -r f; do
  [ "$(stat -c %Y "$demo/app/$f")" = "$(stat -c %Y "$target/$f")" ] || fail "$f has another time"
done
[ "$(ls -A "$demo/out")" = "Démo App" ] || fail "beside the target: $(ls -A "$demo/out" | tr '\n' ' ')"
[ -z "$(ls -A "$demo/temp")" ] || fail "left in the temporary folder: $(ls -A "$demo/temp" | tr '\n' ' ')"
grep -q -- '--from-appended-block' "$demo/setup.log" || fail "the log lacks the passed-on argument"
grep -q 'program exit code: 42' "$demo/setup.log" || fail "the log lacks the program's exit code"
echo "demo: all checks passed"
