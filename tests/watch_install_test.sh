#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks limwatch there: the
# program, its manual page, the library and probe of each class in a folder
# named as the loader expands $LIB, and an installed run that uses them.
# Usage: watch_install_test.sh BUILD_DIR FIXTURE_DIR CLASS_FOLDER...
set -euo pipefail
build=$1
fixtures=$2
shift 2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "limwatch install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/limwatch" ] || fail "bin/limwatch missing"
for folder in "$@"; do
  for file in liblimwatch.so limwatch-probe; do
    [ -f "$prefix/libexec/limwatch/$folder/$file" ] || fail "libexec/limwatch/$folder/$file missing"
  done
done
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

# The installed limwatch preloads the installed library, and its probe
# finds the start-up object that changed the state.
tmp=$(mktemp -d)
trap 'rm -rf "$prefix" "$tmp"' EXIT
env -i PATH=/usr/bin:/bin TMPDIR="$tmp" "$prefix/bin/limwatch" /usr/bin/env >"$tmp/env.out" 2>/dev/null ||
  fail "the installed limwatch failed on env"
# shellcheck disable=SC2016 # $LIB is the loader's token, kept as written
grep -qxF "LD_PRELOAD=$prefix/libexec/limwatch/\$LIB/liblimwatch.so" "$tmp/env.out" ||
  fail "LD_PRELOAD is not the installed library: $(grep LD_PRELOAD "$tmp/env.out")"
report=$(env -i PATH=/usr/bin:/bin TMPDIR="$tmp" "$prefix/bin/limwatch" "$fixtures/needs_fast" 2>&1 >/dev/null)
grep -qF "  object: $fixtures/libfast.so (found by loading each of the " <<<"$report" ||
  fail "the installed limwatch did not name libfast.so: $report"
rm "$tmp/env.out"
[ -z "$(ls -A "$tmp")" ] || fail "limwatch left $(ls -A "$tmp") in TMPDIR"
echo "limwatch install test: passed"
