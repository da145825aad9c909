#!/usr/bin/env bash
# Installs the build into a scratch prefix whose name holds a space and a
# colon, and checks limwatch there: the program, its manual page, and an
# installed run, which leaves COMMAND's environment as it was and names the
# start-up object whose init function changed the state.
# Usage: watch_install_test.sh BUILD_DIR FIXTURE_DIR
set -euo pipefail
build=$1
fixtures=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/a prefix:with a colon"
fail() { echo "limwatch install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/limwatch" ] || fail "bin/limwatch missing"
[ ! -e "$prefix/libexec/limwatch" ] || fail "libexec/limwatch is installed, which nothing uses"
page="$prefix/share/man/man1/limwatch.1"
[ -f "$page" ] || fail "share/man/man1/limwatch.1 missing"
if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings=all -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "limwatch.1 renders with warnings: $warnings"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS JSON "EXIT STATUS" ENVIRONMENT; do
    grep -q "^$heading" <<<"$text" || fail "limwatch.1 has no $heading section"
  done
fi

tmp="$scratch/tmp"
mkdir "$tmp"
run() { env -i PATH=/usr/bin:/bin TMPDIR="$tmp" XDG_CACHE_HOME="$scratch/cache" LD_PRELOAD= "$@"; }
run /usr/bin/env >"$scratch/bare.env"
run "$prefix/bin/limwatch" --output="$scratch/report" /usr/bin/env >"$scratch/watched.env" ||
  fail "the installed limwatch failed on env"
cmp -s "$scratch/bare.env" "$scratch/watched.env" ||
  fail "COMMAND's environment differs under limwatch: $(diff "$scratch/bare.env" "$scratch/watched.env")"
report=$(run "$prefix/bin/limwatch" "$fixtures/needs_fast" 2>&1 >/dev/null)
# (i386's start-up code writes in a helper its init function calls.)
grep -qE "^  (by: ldmxcsr in .*|when: during the program's start-up, in) an init function of libfast\.so" \
  <<<"$report" ||
  fail "the installed limwatch did not name libfast.so's init function: $report"
[ -z "$(ls -A "$tmp")" ] || fail "limwatch left $(ls -A "$tmp") in TMPDIR"
echo "limwatch install test: passed"
