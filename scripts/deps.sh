#!/usr/bin/env bash
# Installs the Debian packages the tool and its tests need, when any is missing.
#   scripts/deps.sh [--windows] [PACKAGE...]
# Both builds compile Debian's LZMA SDK sources for the differ, so dpkg-dev and
# a deb-src entry for bookworm main are always set up. With --windows also what
# the Windows build needs: MinGW-w64 for x86 and x86-64, Wine with the i386
# architecture (the tool and NSIS installers are 32-bit programs), and npm
# (the pinned 7z.dll comes from the npm registry); it compiles Debian's sources
# of its other libraries too.
set -euo pipefail

windows=0
if [ "${1:-}" = --windows ]; then
  windows=1
  shift
fi

packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libssl-dev openssl
          libjsoncpp-dev libsqlite3-dev libzstd-dev libdivsufsort-dev zlib1g-dev libbz2-dev p7zip-full nsis
          osslsigncode clang libclang-rt-14-dev python3 time dpkg-dev "$@")
if [ $windows -eq 1 ]; then
  packages+=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 wine32:i386 npm)
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

update=0
if [ $windows -eq 1 ]; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
    update=1
  fi
fi
src_list=/etc/apt/sources.list.d/setupmender-deb-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
    "${sudo[@]}" tee "$src_list" >/dev/null
  update=1
fi

missing=()
for p in "${packages[@]}"; do
  # npm may come with a Node.js from elsewhere; then Debian's package is not needed.
  [ "$p" = npm ] && command -v npm >/dev/null 2>&1 && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && [ $update -eq 0 ] && exit 0

"${sudo[@]}" apt-get update -q
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q "${missing[@]}"
