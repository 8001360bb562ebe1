#!/usr/bin/env bash
# The main job: installs what is missing, builds the Windows build (loader.exe, the reference
# engine QMB.DLL) and the host build (qmbpack), packs a demo setup executable from them and a
# small payload, runs it under Wine as a user would, and shows what the engine received and the
# exit code.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$top/scripts/setup.sh"
build_windows -DQMB_BENCH=OFF
# The same arguments as the host benchmarks use, so that neither reconfigures the other.
configure_build "$top/build/host" -DCMAKE_BUILD_TYPE=Release -DQMB_BENCH=ON -DQMB_TESTS=OFF

win=$windows_dir/bin
qmbpack=$top/build/host/bin/qmbpack
demo=$top/build/demo
rm -rf "$demo"
mkdir -p "$demo/payload/docs" "$demo/out"
printf 'Welcome to the demo installer.\r\n' >"$demo/payload/readme.txt"
printf 'Copyright (c) the demo authors.\r\n' >"$demo/payload/docs/license.txt"
head -c 200000 /usr/share/common-licenses/GPL-3 >"$demo/payload/docs/gpl.txt" 2>/dev/null || true

echo
echo "== qmbpack build"
"$qmbpack" build --launcher "$win/loader.exe" --engine "$win/QMB.DLL" \
  --entry fixed:1="$demo/payload/readme.txt" --folder "$demo/payload/docs" \
  --product-name "Demo" --product-version "1.0" --arguments "/from-version-resource" \
  -o "$demo/setup demo.exe"
"$qmbpack" args "$demo/setup demo.exe" --set "/from-appended-block"

echo
echo "== qmbpack verify and info"
"$qmbpack" verify "$demo/setup demo.exe"
"$qmbpack" info "$demo/setup demo.exe"

echo
echo "== wine \"setup demo.exe\" /S /lang=en   (engine told to return 7 and to unpack its payload)"
wine_path() { printf 'Z:%s' "${1//\//\\}"; }
code=$(cd "$win" && QMB_WINE_TIMEOUT=60 "$top/cmake/wine-run.sh" "$win/runexit.exe" \
  /env QMB_ENGINE_RESULT=7 \
  /env "QMB_ENGINE_REPORT=$(wine_path "$demo/out/cmdline.txt")" \
  /env "QMB_ENGINE_LIST=$(wine_path "$demo/out/payload.txt")" \
  /env "QMB_ENGINE_EXTRACT=$(wine_path "$demo/out")" \
  "$(wine_path "$demo/setup demo.exe")" /S /lang=en | tr -d '\r')
echo "engine received: [$(iconv -f UTF-16LE -t UTF-8 "$demo/out/cmdline.txt")]"
echo "payload entries (id, size, attributes):"
sed 's/^/  /' "$demo/out/payload.txt"
echo "exit code: $code"
[ "$code" = 7 ] || { echo "unexpected exit code" >&2; exit 1; }
left=$(find "$windows_dir"/wineprefix/drive_c/users/*/Temp -maxdepth 1 -name 'Qmb????????.dll' 2>/dev/null | wc -l)
echo "Qmb*.dll files left in the temporary directory: $left"
