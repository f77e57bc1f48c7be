#!/usr/bin/env bash
# Prints the URI of the Debian archive that apt on this machine is configured
# with for the machine's own release (the `deb` entry whose suite is the
# release's codename, component main), with a trailing slash: the mirror, or
# the proxy address, that the machine's administrator chose. Source packages,
# files of the archive's pool and a fresh root for CI are taken from there, so
# no host is named anywhere in the project.
#   scripts/debian_archive.sh [CODENAME]     (default: this machine's release)
set -euo pipefail
codename=${1:-}
if [ -z "$codename" ]; then
  # shellcheck disable=SC1091
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
fi
[ -n "$codename" ] || { echo "debian_archive.sh: this machine names no release codename" >&2; exit 1; }
# One record per index target apt knows; Release is the suite as the entry
# writes it, Codename the one the archive's Release file gives (after an update).
uri=$(apt-get indextargets --format '$(TARGET_OF) $(COMPONENT) $(RELEASE) $(CODENAME) $(REPO_URI)' |
  awk -v c="$codename" '$1 == "deb" && $2 == "main" && ($3 == c || $4 == c) { print $NF; exit }')
if [ -z "$uri" ]; then
  echo "debian_archive.sh: apt has no 'deb' entry for $codename main; add the Debian archive to apt's sources" >&2
  exit 1
fi
case $uri in */) ;; *) uri=$uri/ ;; esac
echo "$uri"
