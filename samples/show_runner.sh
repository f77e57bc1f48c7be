#!/bin/sh
# Stands in for the program that starts Windows executables: shows what the
# tool handed over instead of running the installer.
printf 'installer started:'
for arg in "$@"; do printf ' [%s]' "$arg"; done
printf '\n'
