#!/usr/bin/env bash
# Runs every test of both builds: installs what is missing, builds the Windows build (its tests
# run under Wine), the fuzz targets (clang, build/host-fuzz) and the host build under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs all their tests in one CTest session
# (the fuzz targets' short runs included), which ends with CTest's summary.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$top/scripts/setup.sh"
build_windows -DQMB_BENCH=OFF
build_fuzz
host_dir=$top/build/host-asan
configure_build "$host_dir" -DCMAKE_BUILD_TYPE=Debug -DQMB_WERROR=ON -DQMB_BENCH=OFF \
  -DQMB_SANITIZE=address,undefined -DQMB_WINDOWS_DIR="$windows_dir" -DQMB_FUZZ_DIR="$fuzz_dir"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir "$host_dir" -j "$jobs" --output-on-failure --timeout 600
