#!/usr/bin/env bash
# The main job: installs what is missing, builds the Windows build (loader.exe, the setup engine
# QMBSETUP.DLL) and the host build (qmbpack), then runs the demo (scripts/demo.sh): packs a
# small application into a setup executable, installs it silently under Wine, checks every file,
# prints the installed tree and the exit code of the after-install program. The test command runs the
# same demo as a test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$top/scripts/setup.sh"
build_windows -DQMB_BENCH=OFF
build_release

bash "$top/scripts/demo.sh" "$windows_dir" "$top/build/host/bin/qmbpack" "$top/build/demo"
