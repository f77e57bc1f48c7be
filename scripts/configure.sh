# Sourced by the build scripts: configure BUILD_DIR [CMAKE ARGUMENTS...] runs
# CMake's configuration quietly. When it fails for want of something the
# machine lacks, only the project's own one-line reason is shown (which Debian
# package to install); any other failure shows CMake's whole report.
configure() {
  local build_dir=$1 log
  shift
  mkdir -p "$build_dir"
  log=$build_dir/configure.log
  if cmake -B "$build_dir" "$@" >"$log" 2>&1; then
    return 0
  fi
  if grep -q '^setupmender: .* is missing: ' "$log"; then
    grep '^setupmender: .* is missing: ' "$log" >&2
  else
    cat "$log" >&2
  fi
  return 1
}

# build_with_sanitizers: builds BUILD_DIR (default: build-sanitize) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer: the tests and the fuzz
# targets from one build, which the sanitizer run and the fuzz run share.
# Warnings are errors in the test build (GCC's), not in this one.
build_with_sanitizers() {
  BUILD_DIR=${BUILD_DIR:-build-sanitize} scripts/build.sh -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DSETUPMENDER_WERROR=OFF -DSETUPMENDER_TESTS=ON -DSETUPMENDER_SANITIZE=ON -DSETUPMENDER_FUZZ=ON
}

# build_with_thread_sanitizer: builds into BUILD_DIR (default: build-tsan)
# with ThreadSanitizer the tool folder and the test programs whose subjects run
# threads of their own (the setup-bin extraction and the differ), which
# scripts/tsan.sh runs.
thread_sanitizer_test_programs=(setup_bin_tests differ_tests)
build_with_thread_sanitizer() {
  local build_dir=${BUILD_DIR:-build-tsan}
  configure "$build_dir" -S . -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DSETUPMENDER_WERROR=ON -DSETUPMENDER_TESTS=ON -DSETUPMENDER_TSAN=ON &&
    cmake --build "$build_dir" --parallel "$(nproc)" --target setupmender differ "${thread_sanitizer_test_programs[@]}"
}
