#!/usr/bin/env bash
# Configures and builds the Windows programs with MinGW-w64, one CMake build
# per architecture:
#   WIN64_BUILD_DIR (default: build-win64)  x86-64: the gen-side differ
#       courgette64.exe and the differ's tests (WIN64_TARGETS, default
#       "differ differ_tests"; empty builds everything);
#   WIN_BUILD_DIR (default: build-win)      x86 (32-bit): the tool folder
#       build-win/bin, whose courgette64.exe is the x86-64 build's differ, and
#       everything else.
# Extra arguments go to both cmake runs; TARGETS (blank-separated) limits the
# 32-bit build to those targets; GENERATOR (default: Ninja) names CMake's
# generator. Both builds share one folder of unpacked library sources (the
# 32-bit build's third_party, or -DSETUPMENDER_WIN_SOURCES).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/configure.sh
source scripts/configure.sh
build_dir=$(realpath -m "${WIN_BUILD_DIR:-build-win}")
build64_dir=$(realpath -m "${WIN64_BUILD_DIR:-build-win64}")
# A folder configured before for another architecture is configured afresh:
# CMake keeps the compiler it first found, whatever toolchain file it is given.
configure_win() {  # configure_win DIR TOOLCHAIN ARGS...
  local fresh=() triplet
  triplet=$(basename "$2" .cmake)
  triplet=${triplet#mingw-w64-}-w64-mingw32
  if [ -f "$1/CMakeCache.txt" ] &&
     ! grep -qs "^set(CMAKE_CXX_COMPILER \"[^\"]*/$triplet-" "$1"/CMakeFiles/*/CMakeCXXCompiler.cmake; then
    fresh=(--fresh)
  fi
  configure "$1" "${fresh[@]}" -S . -G "${GENERATOR:-Ninja}" -DCMAKE_TOOLCHAIN_FILE="$2" \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" -DSETUPMENDER_WIN_SOURCES="$build_dir/third_party" "${@:3}"
}
configure_win "$build64_dir" cmake/mingw-w64-x86_64.cmake "$@"
read -r -a targets64 <<<"${WIN64_TARGETS-differ differ_tests}"
cmake --build "$build64_dir" --parallel "$(nproc)" ${targets64[@]:+--target "${targets64[@]}"}

configure_win "$build_dir" cmake/mingw-w64-i686.cmake -DSETUPMENDER_WIN64_BUILD_DIR="$build64_dir" "$@"
read -r -a targets <<<"${TARGETS:-}"
cmake --build "$build_dir" --parallel "$(nproc)" ${targets[@]:+--target "${targets[@]}"}
