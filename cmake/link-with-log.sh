#!/usr/bin/env bash
# Runs a link whose linker was asked to be verbose (lld's --verbose) and keeps the linker's whole
# account of the files it read and the archive members it took in the log file named first
# (tools/windows-notices.sh gathers the zip's notices from it). Passes on only what a quiet link
# would have said: lld's warnings and errors and everything that is not lld's own account.
set -uo pipefail
log=$1
shift

"$@" 2>"$log.partial"
status=$?
awk '/^[^ ]*ld\.lld: (error|warning):/ || !(/^lld-link / || /^[^ ]*ld\.lld: /)' "$log.partial" >&2
if [ "$status" -eq 0 ]; then
  mv "$log.partial" "$log"
  touch "$log" # newer than the .exe it describes
else
  rm -f "$log"
fi
exit "$status"
