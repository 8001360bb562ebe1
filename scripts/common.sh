# Shared by the build and test scripts: folders, and the configure-and-build steps of the two
# builds. Sourced, not run.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
windows_dir=$top/build/windows

fuzz_dir=$top/build/host-fuzz

# configure_only DIR [cmake arguments...]: configures once (again only when the arguments change).
configure_only() {
  local dir=$1
  shift
  local args="$*"
  if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir/.qmb-args" 2>/dev/null)" != "$args" ]; then
    mkdir -p "$(dirname "$dir")"
    cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
      cat "$dir.configure.log" >&2
      return 1
    }
    printf '%s' "$args" >"$dir/.qmb-args"
  fi
}

# configure_build DIR [cmake arguments...]: configure_only, then builds everything.
configure_build() {
  configure_only "$@"
  cmake --build "$1" -j "$jobs"
}

# The fuzz build: clang, the sanitizers and libFuzzer's instrumentation in every library; only the
# fuzz targets and their seeds are built (target qmb_fuzz). Needs the Windows build for the seeds.
build_fuzz() {
  configure_only "$fuzz_dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQMB_WERROR=ON -DQMB_BENCH=OFF -DQMB_FUZZ=ON \
    -DQMB_SANITIZE=address,undefined -DQMB_WINDOWS_DIR="$windows_dir"
  cmake --build "$fuzz_dir" -j "$jobs" --target qmb_fuzz
}

build_windows() {
  configure_build "$windows_dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/Toolchain-i686-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQMB_WERROR=ON "$@"
}

# The optimised host build (qmbpack, the benchmarks): one set of arguments for the main job, the
# packages and the benchmarks, so that none of them reconfigures build/host for another.
release_args=(-DCMAKE_BUILD_TYPE=Release -DQMB_BENCH=ON -DQMB_TESTS=OFF)
build_release() {
  configure_build "$top/build/host" "${release_args[@]}"
}
