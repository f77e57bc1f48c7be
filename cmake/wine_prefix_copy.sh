#!/bin/sh
# Copies Wine prefix FROM to TO for a test program of its own: Wine's system
# DLLs (system32, syswow64 and winsxs, about a gigabyte, which Wine only reads)
# as hard links, everything else, the registry files above all, as real
# copies. TO is made anew.
set -eu
from=$1
to=$2
rm -rf "$to"
mkdir -p "$to"
shared="system32 syswow64 winsxs"
excludes=
for dir in $shared; do excludes="$excludes --exclude=./drive_c/windows/$dir"; done
# shellcheck disable=SC2086
tar -C "$from" $excludes -cf - . | tar -C "$to" -xf -
for dir in $shared; do
  if [ -d "$from/drive_c/windows/$dir" ]; then
    cp -al "$from/drive_c/windows/$dir" "$to/drive_c/windows/$dir"
  fi
done
