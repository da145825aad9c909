#!/usr/bin/env bash
# A test program whose tests run children (link_tests runs the programs and
# addr2line) leaves nothing in its TMPDIR once it has ended: the folders its
# children are given (their cache folder) are its own, removed at its end.
# Usage: leaves_nothing_test.sh TEST_PROGRAM
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp "$1" >/dev/null
left=$(find "$tmp" -mindepth 1 | head -5)
if [ -n "$left" ]; then
  echo "leaves nothing: $1 left in TMPDIR:" >&2
  echo "$left" >&2
  exit 1
fi
