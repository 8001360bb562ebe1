#!/usr/bin/env bash
# The main job: installs what is missing, builds the Windows build (loader.exe, the reference
# engine QMB.DLL) and the host build (qmbpack), then runs the demo (scripts/demo.sh): packs a
# setup executable from them and a payload of its own, runs it under Wine as a user would, shows
# what the engine received and the exit code, and checks all of it. The test command runs the
# same demo as a test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$top/scripts/setup.sh"
build_windows -DQMB_BENCH=OFF
build_release

bash "$top/scripts/demo.sh" "$windows_dir" "$top/build/host/bin/qmbpack" "$top/build/demo"
