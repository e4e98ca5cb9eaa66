#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, and lists the serial ports.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
build_tree build
"$ROOT/build/cli/quorbsl-cli" ports --probe
