#!/usr/bin/env bash
# The window's start: the time from starting build/app/quorbsl to its window shown on the
# display (its port list is filled before it is shown), under Xvfb; median of RUNS starts.
#   bash bench/window_start.sh [RUNS]
# The window is looked for by its title every few milliseconds, which bounds the resolution.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
install_packages xvfb xdotool
build_tree build
runs=${1:-9}
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 800x600x24" bash "$0" "$runs"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work" \
    "$ROOT/build/app/quorbsl" &
  pid=$!
  until xdotool search --onlyvisible --name "Firmware Updater" >/dev/null 2>&1; do :; done
  end=$(date +%s%N)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  times+=($(((end - start) / 1000000)))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "window shown after (ms): ${times[*]}"
echo "median: ${sorted[$((runs / 2))]} ms over $runs starts (goal: under 300 ms)"
