#!/usr/bin/env bash
# Makes the seeds of every fuzz target in OUT/<target>/ (all made anew):
#   make_seeds.sh TARGETS OUT FUZZ_SEEDS QMBPACK [WINDOWS_BIN]
# TARGETS is the build's list of fuzz targets (qmb-fuzz-targets.txt: a name first on each line).
# fuzz_seeds writes the containers and command lines. With the Windows build's bin folder, qmbpack
# builds small setup executables from its loader.exe and QMB.DLL: without an argument block and
# with one of each form, with a version-resource argument, signed (osslsigncode, when it and
# openssl are there) and signed with a short certificate table; these and the Windows build's
# own small executables and libraries seed the setup-file and PE targets, and their first 4 KiB
# the launcher-image target.
set -euo pipefail
targets=$1 out=$2 seeds_tool=$3 qmbpack=$4 windows_bin=${5:-}

rm -rf "$out"
while read -r target _; do mkdir -p "$out/$target"; done <"$targets"
"$seeds_tool" "$out"
[ -n "$windows_bin" ] || exit 0

work=$out/.work
mkdir -p "$work/payload/docs"
printf 'Hello from the payload\n' >"$work/payload/docs/readme.txt"
# Noise that does not compress, more than 64 KiB of it: the setup executable takes a block
# whatever the size of the launcher.
"$seeds_tool" --noise 70000 >"$work/payload/data.bin"
printf 'Use it well.\n' >"$work/license.txt"
setups=$out/setup_file_fuzz
export ASAN_OPTIONS=detect_leaks=0
"$qmbpack" build --launcher "$windows_bin/loader.exe" --engine "$windows_bin/QMB.DLL" \
  -o "$setups/plain.exe" --folder "$work/payload" --entry "fixed:1=$work/license.txt" \
  --package-id "{A09D9B2F-5169-4BAA-88BB-111C7A9E6F49}" --product-name Demo --product-version 1.0 \
  --arguments "/lang=en" --engine-dictionary 64KiB --payload-dictionary 4KiB >/dev/null
"$qmbpack" build --launcher "$windows_bin/loader.exe" --engine "$windows_bin/QMB.DLL" \
  -o "$setups/empty-payload.exe" --package-id "{6805B37F-0E5A-4721-B116-C93D13F1A864}" \
  --engine-dictionary 4KiB --payload-dictionary 4KiB --level 0 >/dev/null
for form in ansi utf8 utf16; do
  "$qmbpack" args "$setups/plain.exe" --set "/S /D=C:\\Demo" --form "$form" -o "$setups/args-$form.exe"
done
if command -v osslsigncode >/dev/null && command -v openssl >/dev/null; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=fuzz -keyout "$work/key.pem" \
    -out "$work/cert.pem" >/dev/null 2>&1
  osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$setups/plain.exe" \
    -out "$setups/signed.exe" >/dev/null
fi

# Files that once broke qmbpack: texts with control characters and bytes that are no UTF-8, and
# a payload of many empty entries (once held in memory all at once).
"$seeds_tool" --hostile "$setups/plain.exe" "$setups"
mkdir -p "$work/many"
for i in $(seq 1 200); do : >"$work/many/$i"; done
"$qmbpack" build --launcher "$windows_bin/loader.exe" --engine "$windows_bin/QMB.DLL" \
  -o "$setups/many-entries.exe" --folder "$work/many" --engine-dictionary 4KiB \
  --payload-dictionary 4KiB >/dev/null

for f in "$setups"/*.exe; do cp "$f" "$out/pe_fuzz/"; done
for f in "$windows_bin"/*.exe "$windows_bin"/*.dll "$windows_bin"/*.DLL; do
  [ -f "$f" ] || continue
  size=$(stat -c %s "$f")
  [ "$size" -le 262144 ] || continue  # the unit-test executables are megabytes of test code
  cp "$f" "$out/pe_fuzz/"
done
for f in "$out"/pe_fuzz/*; do head -c 4096 "$f" >"$out/launcher_image_fuzz/$(basename "$f")"; done
rm -rf "$work"
