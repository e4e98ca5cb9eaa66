#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests.
#   scripts/test.sh              normal build in build/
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
cd "$ROOT/$dir"
ctest --output-on-failure -j "$(nproc)" --timeout 300
