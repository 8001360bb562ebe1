# Shared by the build and test scripts: folders, and the configure-and-build steps of the two
# builds. Sourced, not run.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
windows_dir=$top/build/windows

# configure_build DIR [cmake arguments...]: configures once (again only when the arguments
# change) and builds.
configure_build() {
  local dir=$1
  shift
  local args="$*"
  if [ ! -f "$dir/CMakeCache.txt" ] || [ "$(cat "$dir/.qmb-args" 2>/dev/null)" != "$args" ]; then
    cmake -S "$top" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
      cat "$dir.configure.log" >&2
      return 1
    }
    printf '%s' "$args" >"$dir/.qmb-args"
  fi
  cmake --build "$dir" -j "$jobs"
}

build_windows() {
  mkdir -p "$top/build"
  configure_build "$windows_dir" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/Toolchain-i686-w64-mingw32.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQMB_WERROR=ON "$@"
}
