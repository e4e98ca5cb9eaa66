#!/usr/bin/env bash
# Screenshots of the window in the states a user meets (idle, running mid-upload, success, a
# failure message), taken under Xvfb by the window's own tests, into docs/.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages xvfb
build_tree build
mkdir -p "$ROOT/docs"
QT_QPA_PLATFORM=xcb QUORBSL_SCREENSHOT_DIR="$ROOT/docs" \
  xvfb-run -a -s "-screen 0 800x600x24" \
  "$ROOT/build/tests/window_tests" --gtest_filter='WindowRunTest.StartUpdates*:WindowRunTest.AFailedRun*'
ls -l "$ROOT"/docs/window-*.png
