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
