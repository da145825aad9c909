#!/usr/bin/env bash
# A build of limwatch with the library of one class only (x86_64), as on a
# machine whose compiler cannot build for i386: a 32-bit program still runs
# under it, with nothing from the loader on its standard error; run as
# COMMAND it is reported as not watched, with the reason.
# Usage: watch_one_class_test.sh SOURCE_DIR BUILD_DIR I386_FIXTURES CMAKE [CONFIGURE_ARGS...]
set -euo pipefail
source_dir=$1 build=$2 fixtures=$3 cmake=$4
shift 4
fail() { echo "limwatch one-class test: $*" >&2; exit 1; }

rm -rf "$build"
"$cmake" -S "$source_dir" -B "$build" "$@" -DBUILD_TESTING=OFF -DLIMITS_BENCH=OFF -DLIMWATCH_CLASSES=x86_64 \
  >"$build.log" 2>&1 || fail "configure failed: $(cat "$build.log")"
grep -q "^-- limwatch: no preload library for i386 (not built: an empty placeholder keeps the loader quiet" \
  "$build.log" || fail "the configure did not say i386 is left out: $(cat "$build.log")"
"$cmake" --build "$build" --parallel 4 --target limwatch >/dev/null || fail "build failed"
rm "$build.log"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp" "$build"' EXIT
run() { env -i PATH=/usr/bin:/bin TMPDIR="$tmp" "$build/limwatch" "$@" >"$tmp/out" 2>"$tmp/err"; }

run "$fixtures/loader" "open:$fixtures/libfast.so" || fail "the 32-bit COMMAND failed"
[ "$(cat "$tmp/out")" = "dlopen ok errno 33" ] || fail "the 32-bit COMMAND wrote: $(cat "$tmp/out")"
grep -qx "limwatch: process [0-9]* ($fixtures/loader open:$fixtures/libfast.so): not watched: an i386 program, and this build of limwatch has no i386 library to preload" \
  "$tmp/err" || fail "no reason given: $(cat "$tmp/err")"
[ "$(wc -l <"$tmp/err")" -eq 1 ] || fail "more on stderr than the report: $(cat "$tmp/err")"

# With no library to preload at all (limwatch moved away from its folder),
# the program keeps its own LD_PRELOAD, here a library that sets x87
# precision control to 53 bits (0x037F -> 0x027F).
mkdir "$tmp/moved"
cp "$build/limwatch" "$tmp/moved/limwatch"
env -i PATH=/usr/bin:/bin TMPDIR="$tmp" LD_PRELOAD="$fixtures/libprecision53.so" "$tmp/moved/limwatch" \
  "$fixtures/loader" state >"$tmp/out" 2>"$tmp/err" || fail "the COMMAND with its own LD_PRELOAD failed"
[ "$(cat "$tmp/out")" = "state 027F 1F80" ] || fail "the program's own LD_PRELOAD was lost: $(cat "$tmp/out")"
rm -r "$tmp/moved"

# Started by a watched 64-bit shell, the 32-bit program gets the placeholder.
run /bin/sh -c "$fixtures/loader open:$fixtures/libfast.so" || fail "the shell failed"
[ "$(cat "$tmp/out")" = "dlopen ok errno 33" ] || fail "the 32-bit child wrote: $(cat "$tmp/out")"
[ "$(cat "$tmp/err")" = "limwatch: no change of the float state in 1 process watched" ] ||
  fail "stderr holds more than the report: $(cat "$tmp/err")"
rm "$tmp/out" "$tmp/err"
[ -z "$(ls -A "$tmp")" ] || fail "limwatch left $(ls -A "$tmp") in TMPDIR"
echo "limwatch one-class test: passed"
