#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what lands there: the
# three programs in bin/, their manual pages in share/man/man1/, pages that
# render without a warning and say what the programs print and end with.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
# Without man the pages cannot be rendered: the test is skipped (status 77).
if ! command -v man >/dev/null; then
  echo "install test: man is not installed; skipped"
  exit 77
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "install test: $*" >&2; exit 1; }

for program in limsweep limpick limreport; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program missing"
  page="$prefix/share/man/man1/$program.1"
  [ -f "$page" ] || fail "share/man/man1/$program.1 missing"
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$program.1 renders with warnings: $warnings"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  for heading in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT; do
    grep -q "^$heading" <<<"$text" || fail "$program.1 has no $heading section"
  done
done

text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$prefix/share/man/man1/limsweep.1" 2>/dev/null)
grep -q "Float: X0=  2 power   -150 | Prev. Value= 1.401298e-45" <<<"$text" || fail "limsweep.1: no sample output"
text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$prefix/share/man/man1/limpick.1" 2>/dev/null)
grep -q "Double: Xinf= 2 power   1024 =   8.98846567431158E+0307" <<<"$text" || fail "limpick.1: no sample output"
grep -q "Ctrl-F" <<<"$text" || fail "limpick.1: no editing keys"

# The installed program runs as the built one does.
status=0
"$prefix/bin/limsweep" >/dev/null 2>&1 </dev/null || status=$?
[ "$status" -eq 3 ] || fail "installed limsweep ended with $status, not 3"
echo "install test: passed"
