#!/usr/bin/env bash
# The packages as a user gets them: makes the Debian package of a host build and the zip of a
# Windows build with CPack into a scratch folder, checks the .deb with lintian (no errors), then
#   - unpacks the .deb into a scratch root (dpkg -x) and runs its qmbpack build without
#     --launcher and --engine: it must take the packaged launcher and setup engine, and the
#     result must install its payload under Wine;
#   - unpacks the zip and does the same with its qmbpack.exe under Wine;
#   - builds the minimal engine of docs/engine-authors.md against the engine authors' files of
#     each package (include/, lib/), packs a tree with it and installs the tree under Wine.
#   packages_test.sh HOST_BUILD WINDOWS_BUILD
set -euo pipefail
host=$1
win=$2
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
wine_run=$top/cmake/wine-run.sh
export QMB_WINE_PREFIX=$win/wineprefix
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qmb packages.XXXXXX")  # a blank in every path
trap 'rm -rf "$scratch"' EXIT
fail() { echo "packages_test: $*" >&2; exit 1; }

cpack --config "$host/CPackConfig.cmake" -B "$scratch/deb" >"$scratch/cpack-deb.log" 2>&1 ||
  { cat "$scratch/cpack-deb.log" >&2; fail "cpack (DEB) failed"; }
cpack --config "$win/CPackConfig.cmake" -B "$scratch/zip" >"$scratch/cpack-zip.log" 2>&1 ||
  { cat "$scratch/cpack-zip.log" >&2; fail "cpack (ZIP) failed"; }
deb=$(ls "$scratch"/deb/*.deb)
zip=$(ls "$scratch"/zip/*.zip)

if command -v lintian >/dev/null; then
  lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors in $(basename "$deb")"
else
  fail "lintian is not installed (scripts/setup.sh installs it)"
fi

# A payload and what the engine must receive.
mkdir -p "$scratch/payload/sous dossier"
echo 'Hello from the payload' >"$scratch/payload/sous dossier/read me.txt"
echo 'Use it well.' >"$scratch/license.txt"

# run_setup SETUP: installs the setup executable silently under Wine with the packaged setup
# engine into a folder of its own; checks the exit code and the installed files.
run_setup() {
  local setup=$1
  local target
  target=$scratch/installed/$(basename "$setup" .exe)
  local status=0
  "$wine_run" "$setup" /S "/D=Z:${target//\//\\}" || status=$?
  [ "$status" = 0 ] || fail "$setup under Wine: exit code $status, expected 0"
  cmp -s "$scratch/payload/sous dossier/read me.txt" "$target/sous dossier/read me.txt" ||
    fail "$setup installed no \"sous dossier/read me.txt\" into $target"
  cmp -s "$scratch/license.txt" "$target/license.txt" || fail "$setup installed no license.txt into $target"
}

# check_build OUTPUT_OF_BUILD LAUNCHER_SUFFIX ENGINE_SUFFIX: the summary names the installed
# launcher and the setup engine beside it.
check_build() {
  grep -q "launcher .*$2 (installed beside qmbpack)" <<<"$1" || fail "the summary does not name the installed launcher: $1"
  grep -q "engine .*$3 (beside the launcher" <<<"$1" || fail "the summary does not name the installed engine: $1"
}

# ---- the Debian package, unpacked into a scratch root
root=$scratch/root
dpkg -x "$deb" "$root"
for f in usr/bin/qmbpack usr/share/qmb/loader.exe usr/share/qmb/QMBSETUP.DLL usr/share/man/man1/qmbpack.1.gz \
         usr/share/doc/qmbpack/README.md usr/share/doc/qmbpack/copyright; do
  [ -f "$root/$f" ] || fail "$(basename "$deb") holds no /$f"
done
[ ! -e "$root/usr/share/qmb/QMB.DLL" ] || fail "$(basename "$deb") still holds the reference engine"
out=$("$root/usr/bin/qmbpack" build -o "$scratch/setup deb.exe" \
  --folder "$scratch/payload" --entry "fixed:1=$scratch/license.txt" --arguments /lang=en)
check_build "$out" "usr/share/qmb/loader.exe" "usr/share/qmb/QMBSETUP.DLL"
"$root/usr/bin/qmbpack" --version | grep -q '^launcher [0-9.]*: .*usr/share/qmb/loader.exe$' ||
  fail "qmbpack --version names no launcher version"
"$root/usr/bin/qmbpack" verify "$scratch/setup deb.exe" >/dev/null
run_setup "$scratch/setup deb.exe"

# ---- the zip, unpacked, with qmbpack.exe under Wine
mkdir -p "$scratch/unzipped"
(cd "$scratch/unzipped" && cmake -E tar xf "$zip")
tool=$(ls "$scratch"/unzipped/*/qmbpack.exe)
folder=$(dirname "$tool")
for f in qmbpack.exe README.md copyright.txt share/qmb/loader.exe share/qmb/QMBSETUP.DLL; do
  [ -f "$folder/$f" ] || fail "$(basename "$zip") holds no $f"
done
# qmbpack.exe names its version and carries its manifest.
"$host/bin/qmbpack" info "$folder/qmbpack.exe" | grep -q '^  FileVersion  *"[0-9]' ||
  fail "qmbpack.exe has no version resource"
grep -q 'level="asInvoker"' "$folder/qmbpack.exe" || fail "qmbpack.exe has no manifest"
[ ! -e "$folder/share/qmb/QMB.DLL" ] || fail "$(basename "$zip") still holds the reference engine"
out=$(cd "$scratch" && LC_ALL=C.UTF-8 "$wine_run" "$tool" build \
  -o "setup zip.exe" --folder payload --entry fixed:1=license.txt --arguments /lang=en)
check_build "$out" 'share\\qmb\\loader.exe' 'share\\qmb\\QMBSETUP.DLL'
(cd "$scratch" && "$wine_run" "$tool" verify "setup zip.exe" >/dev/null) || fail "qmbpack.exe verify failed"
run_setup "$scratch/setup zip.exe"
# ---- the minimal engine of docs/engine-authors.md, against each package's include/ and lib/
for f in include/payload/payload.h include/base/base.h include/qmb_port.h lib/libqmbpayload.a \
         engine-authors.md; do
  [ -f "$folder/$f" ] || fail "$(basename "$zip") holds no $f"
done
for f in include/payload/payload.h lib/libqmbpayload.a; do
  [ -f "$root/usr/share/qmb/$f" ] || fail "$(basename "$deb") holds no /usr/share/qmb/$f"
done
# block NAME: the fenced block after the marker <!-- NAME --> of the page.
block() {
  awk -v m="<!-- $1 -->" '$0 == m {f = 1; next} f && /^```/ {if (g) exit; g = 1; next} g' \
    "$top/docs/engine-authors.md"
}
engine=$scratch/engine
mkdir -p "$engine"
block "file: minimal_engine.cpp" >"$engine/minimal_engine.cpp"
block "file: engine.def" >"$engine/engine.def"
lines=$(wc -l <"$engine/minimal_engine.cpp")
[ "$lines" -lt 80 ] || fail "the minimal engine has $lines lines"
for sdk in "$folder" "$root/usr/share/qmb"; do
  rm -f "$engine/ENGINE.DLL"
  (cd "$engine" && SDK=$sdk bash -c "$(block build)") || fail "the minimal engine does not build against $sdk"
  [ -f "$engine/ENGINE.DLL" ] || fail "the minimal engine's build made no ENGINE.DLL ($sdk)"
done
name=$'d\xc3\xa9j\xc3\xa0'
mkdir -p "$scratch/tree/empty folder" "$scratch/tree/$name"
echo 'first' >"$scratch/tree/$name/one.txt"
: >"$scratch/tree/zero"
"$root/usr/bin/qmbpack" build --engine "$engine/ENGINE.DLL" -o "$scratch/setup engine.exe" \
  --folder "$scratch/tree" --install-dir '%TEMP%\never' >/dev/null
target="$scratch/installed here"
status=0
"$wine_run" "$scratch/setup engine.exe" "/D=Z:${target//\//\\}" || status=$?
[ "$status" = 0 ] || fail "the minimal engine's setup under Wine: exit code $status"
cmp -s "$target/$name/one.txt" "$scratch/tree/$name/one.txt" &&
  [ -f "$target/zero" ] && [ -d "$target/empty folder" ] ||
  fail "the minimal engine did not install the tree: $(find "$target" 2>&1)"

echo "packages_test: $(basename "$deb") and $(basename "$zip") install, build and run; the minimal engine installs"
