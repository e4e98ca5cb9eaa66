#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests.
#   scripts/test.sh              normal build in build/, then the instrument builds in
#                                build-rk20/ and build-sb4/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
# run_tests <folder>: the tests that compute, one a processor, then those that mostly wait on
# simulated devices in real time (label "waits"), three a processor.
run_tests() {
  local jobs
  jobs=$(nproc)
  (cd "$ROOT/$1" && ctest --output-on-failure -j "$jobs" --timeout 300 --no-tests=ignore -LE waits &&
    ctest --output-on-failure -j "$((3 * jobs))" --timeout 300 -L waits)
}

dir=build
opts=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  # Line tables (-g1) are all a sanitizer's report needs for its file:line stacks, and they
  # compile faster than full debug information.
  opts=(-DQUORBSL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1
    -DCMAKE_C_FLAGS_DEBUG=-g1 -DQUORBSL_BUILD_BENCH=OFF)
fi
build_tree "$dir" "${opts[@]}"
run_tests "$dir"
[ "$dir" = build ] || exit 0

# instrument_tree <folder> <device kind> <stand-in image> <label>: builds an instrument tree and
# runs its end-to-end tests.
instrument_tree() {
  configure_instrument_tree "$@"
  cmake --build "$ROOT/$1" -j "$(nproc)"
  run_tests "$1"
}
# The two trees build and test side by side, each into a log shown when it is done.
instrument_tree build-rk20 3 rk20_stand_in.txt "RK20-2.41" >"$ROOT/build/rk20-tree.log" 2>&1 &
rk20=$!
instrument_tree build-sb4 15 sb4_stand_in.txt "SB4-1.20" >"$ROOT/build/sb4-tree.log" 2>&1 &
sb4=$!
status=0
wait "$rk20" || status=1
cat "$ROOT/build/rk20-tree.log"
wait "$sb4" || status=1
cat "$ROOT/build/sb4-tree.log"
[ "$status" = 0 ] || echo "An instrument tree failed: see above." >&2
exit "$status"
