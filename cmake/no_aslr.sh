#!/bin/sh
# Runs COMMAND [ARG...] with the kernel's address randomisation off (setarch
# -R) where the machine lets a process turn it off, else as it is. The
# programs it starts inherit the setting. Wine and ThreadSanitizer both need
# address ranges that a randomly placed mapping now and then takes first.
[ $# -ge 1 ] || { echo "usage: no_aslr.sh COMMAND [ARG...]" >&2; exit 2; }
arch=$(uname -m)
if setarch "$arch" -R true 2>/dev/null; then exec setarch "$arch" -R "$@"; fi
exec "$@"
