#!/usr/bin/env bash
# A packager's build of this tree: tests off, and GoogleTest not to be
# found. The four programs build and the programs run; nothing of the tests
# or the benchmark, which goes with them, is built; the configure says
# nothing is left out, as no tool is wanted. Then the same without Zydis, as
# for a target that lacks it: the three other programs build, limwatch is
# left out, and the configure says so in one message.
# Usage: packager_build_test.sh SOURCE_DIR BUILD_DIR CMAKE [CONFIGURE_ARGS...]
set -euo pipefail
source_dir=$1 build=$2 cmake=$3
shift 3
fail() { echo "packager build test: $*" >&2; exit 1; }

rm -rf "$build"
configure_log=$("$cmake" -S "$source_dir" -B "$build" "$@" -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) ||
  fail "configure failed: $configure_log"
! grep -q "Left out" <<<"$configure_log" || fail "a message on what is left out: $configure_log"

"$cmake" --build "$build" --parallel 4 >/dev/null || fail "build failed"
for program in limsweep limpick limreport limwatch; do
  [ -x "$build/$program" ] || fail "$program was not built"
done
built=$(find "$build" -type f -perm -u+x ! -path '*/CMakeFiles/*' -printf '%P\n' | sort)
[ "$built" = $'limpick\nlimreport\nlimsweep\nlimwatch' ] || fail "built more than the four programs: $built"

status=0
"$build/limsweep" >"$build/out" 2>"$build/err" </dev/null || status=$?
[ "$status" -eq 3 ] || fail "limsweep ended with $status, not 3"
grep -q "^Float: Xeps=2 power    -23 = 1.192093e-07$" "$build/out" || fail "limsweep wrote: $(cat "$build/out")"
rm -rf "$build"

configure_log=$("$cmake" -S "$source_dir" -B "$build" "$@" -DBUILD_TESTING=OFF -DLIMITS_BENCH=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_zydis=ON 2>&1) || fail "configure without Zydis failed: $configure_log"
left_out=$(grep "Left out" <<<"$configure_log" || true)
[ "$left_out" = "-- Left out for want of its libraries: limwatch (Zydis 4 (libzydis-dev) not found for this target)" ] ||
  fail "without Zydis, the configure said: $left_out"
"$cmake" --build "$build" --parallel 4 >/dev/null || fail "build without Zydis failed"
built=$(find "$build" -type f -perm -u+x ! -path '*/CMakeFiles/*' -printf '%P\n' | sort)
[ "$built" = $'limpick\nlimreport\nlimsweep' ] || fail "without Zydis, built: $built"
rm -rf "$build"
echo "packager build test: passed"
