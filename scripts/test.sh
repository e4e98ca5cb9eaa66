#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests.
#   scripts/test.sh              normal build in build/, then the instrument builds in
#                                build-rk20/ and build-sb4/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
dir=build
opts=()
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  opts=(-DQUORBSL_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQUORBSL_BUILD_BENCH=OFF)
fi
build_tree "$dir" "${opts[@]}"
(cd "$ROOT/$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 300)
[ "$dir" = build ] || exit 0

# instrument_tree <folder> <device kind> <stand-in image> <label>: a build that serves one
# instrument kind with our stand-in image for it. Only the command line's end-to-end tests
# depend on the kind a build serves, so only they are built and run there; they mostly wait on
# the simulated devices, so more of them run at once than there are processors.
instrument_tree() {
  build_tree "$1" -DQUORBSL_BUILD_TYPE="$2" -DQUORBSL_IMAGE_FILE="$ROOT/firmware/$3" \
    -DQUORBSL_IMAGE_LABEL="$4" -DQUORBSL_CLI_TESTS_ONLY=ON -DQUORBSL_BUILD_BENCH=OFF -DQUORBSL_WINDOW=OFF
  (cd "$ROOT/$1" && ctest --output-on-failure -j 4 --timeout 300)
}
instrument_tree build-rk20 3 rk20_stand_in.txt "RK20-2.41"
instrument_tree build-sb4 15 sb4_stand_in.txt "SB4-1.20"
