#!/usr/bin/env bash
# The main job: installs what is missing, builds the Windows build and the host build, and shows
# where the results are.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$top/scripts/setup.sh"
build_windows
configure_build "$top/build/host" -DCMAKE_BUILD_TYPE=Release -DQMB_WINDOWS_DIR="$windows_dir"

echo
echo "Windows build: $windows_dir/bin"
ls -l "$windows_dir/bin" | sed 1d
echo "Host build:    $top/build/host/bin"
ls -l "$top/build/host/bin" | sed 1d
