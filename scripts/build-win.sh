#!/usr/bin/env bash
# Configures and builds the Windows programs with MinGW-w64 into WIN_BUILD_DIR
# (default: build-win). Extra arguments go to cmake; TARGETS (blank-separated)
# limits the build to those targets; GENERATOR (default: Ninja) names CMake's
# generator.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/configure.sh
source scripts/configure.sh
build_dir=${WIN_BUILD_DIR:-build-win}
configure "$build_dir" -S . -G "${GENERATOR:-Ninja}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@"
read -r -a targets <<<"${TARGETS:-}"
cmake --build "$build_dir" --parallel "$(nproc)" ${targets[@]:+--target "${targets[@]}"}
