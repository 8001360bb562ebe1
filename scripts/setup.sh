#!/usr/bin/env bash
# Installs everything the two builds and their tests need on a Debian 12 machine, and fetches the
# xz-utils source that the Windows build compiles liblzma from. Safe to run again: it does only
# what is still missing.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="${QMB_DEPS_DIR:-$top/build/deps}"

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev xz-utils
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  wine wine32
  liblzma-dev googletest libgtest-dev libgmock-dev libcli11-dev
  osslsigncode openssl libssl-dev
  clang libclang-rt-14-dev llvm clang-format
  valgrind python3 file time
  xvfb xdotool imagemagick
  lintian
)

missing=()
for p in "${packages[@]}"; do
  arch_p=$p
  [ "$p" = wine32 ] && arch_p=wine32:i386
  dpkg-query -W -f='${Status}\n' "$arch_p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1

have_src() { ls -d "$deps"/xz-utils-*/ >/dev/null 2>&1; }

if [ ${#missing[@]} -eq 0 ] && [ -z "${need_i386:-}" ] && have_src; then
  echo "setup: everything is in place"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: needs root to install: ${missing[*]:-(none)}${need_i386:+, the i386 architecture}" >&2
  echo "setup: run 'sudo bash scripts/setup.sh' once, or install them yourself; the xz source" >&2
  echo "setup: can also be given to CMake as -DQMB_XZ_SOURCE_DIR=/path/to/xz-utils" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
updated=
apt_update() { [ -n "$updated" ] || { apt-get update -qq; updated=1; }; }

if [ -n "${need_i386:-}" ]; then
  dpkg --add-architecture i386
  updated=
fi

# apt-get source needs a deb-src entry; add one beside the machine's own when there is none.
if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  cat > /etc/apt/sources.list.d/qmb-deb-src.sources <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  updated=
fi

if [ ${#missing[@]} -gt 0 ] || [ -n "${need_i386:-}" ]; then
  apt_update
  apt-get install -y -qq --no-install-recommends "${missing[@]}" wine32:i386 >/dev/null
fi

if ! have_src; then
  apt_update
  mkdir -p "$deps"
  (cd "$deps" && apt-get source -qq xz-utils >/dev/null)
fi
echo "setup: done ($(ls -d "$deps"/xz-utils-*/ | head -n1))"
