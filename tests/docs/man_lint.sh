#!/usr/bin/env bash
# The man page as both man page readers judge it: mandoc's lint (every level, style included)
# and man-db's groff warnings must say nothing.
set -euo pipefail
page=$1
lint=$(mandoc -Tlint -W style "$page" 2>&1 || true)
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
if [ -n "$lint$warnings" ]; then
  printf '%s\n' "$lint" "$warnings" >&2
  exit 1
fi
echo "man page clean: $page"
