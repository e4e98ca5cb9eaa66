#!/usr/bin/env bash
# The fault soak: whole updates of quorbsl-cli against quorbsl-sim, one seeded fault a device,
# each failed update run again (faults off) until it succeeds or three re-runs failed; the
# updater's promises are checked for every device (tests/soak/soak.cpp).
#   bash scripts/soak.sh [--runs N] [--seed S] [--jobs J] [--only I,...] [--keep] [--line-rate]
# Defaults: 200 devices, seed 1, 4 at a time, unpaced. Builds the default build (build/) and the
# two instrument builds (build-rk20/, build-sb4/, configured as scripts/test.sh does) first.
# Exit status 0 when every device kept every promise.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
configure_tree build >/dev/null
cmake --build "$ROOT/build" --target quorbsl-soak quorbsl-cli quorbsl-sim -j "$(nproc)"
# instrument_cli <folder> <device kind> <stand-in image> <label>
instrument_cli() {
  configure_instrument_tree "$@" >/dev/null
  cmake --build "$ROOT/$1" --target quorbsl-cli -j "$(nproc)"
}
instrument_cli build-rk20 3 rk20_stand_in.txt "RK20-2.41"
instrument_cli build-sb4 15 sb4_stand_in.txt "SB4-1.20"

export QUORBSL_SOAK_REPLAY="bash scripts/soak.sh"
exec "$ROOT/build/tests/quorbsl-soak" --sim "$ROOT/build/sim/quorbsl-sim" \
  --cli "$ROOT/build/cli/quorbsl-cli" --rk20-cli "$ROOT/build-rk20/cli/quorbsl-cli" \
  --sb4-cli "$ROOT/build-sb4/cli/quorbsl-cli" "$@"
