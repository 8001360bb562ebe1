#!/usr/bin/env bash
# Builds both packages: the Debian package of the optimised host build (qmbpack, the launcher,
# the reference engine, the manual page) and the zip of the Windows build (qmbpack.exe with the
# same files), into build/packages/. Builds what is missing first, with the main job's arguments.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$top/scripts/setup.sh"
build_windows -DQMB_BENCH=OFF
build_release

out=$top/build/packages
mkdir -p "$out"
(cd "$top/build/host" && cpack -B "$out" >"$out/cpack-deb.log" 2>&1) || { cat "$out/cpack-deb.log" >&2; exit 1; }
(cd "$windows_dir" && cpack -B "$out" >"$out/cpack-zip.log" 2>&1) || { cat "$out/cpack-zip.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
ls -l "$out"/*.deb "$out"/*.zip
