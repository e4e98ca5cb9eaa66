#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, then updates a simulated RQ-LX
# sensor (version 2.05, address 3, a calibration) behind a KVD with quorbsl-cli, and shows the
# sensor afterwards: its flash compared with the image, its address, calibration and type.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
build_tree build

work=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -rf "$work"' EXIT
"$ROOT/build/sim/quorbsl-sim" --kind KVD --sensor-version 2.05 --address 3 \
  --calibration "1.02 0.01" --link "$work/kvd" --state-dir "$work/state" >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$work/kvd" ] && break; sleep 0.1; done

echo "== quorbsl-cli update on the simulated KVD ($(head -1 "$work/sim.log"))"
# The run keeps its own settings and data folder, so the user's are left alone.
set +e
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  "$ROOT/build/cli/quorbsl-cli" update --port "$work/kvd" --no
rc=$?
set -e
kill -INT "$sim"
wait "$sim" 2>/dev/null || true

echo
echo "== The sensor afterwards"
sed -n '/^\[Digital Sensor\]/,/^\[/p' "$work/state/settings.txt" | grep -E '^(version|running|application valid|address|calibration|type)='
image=$(grep -m1 '^QUORBSL_IMAGE_FILE' "$ROOT/build/CMakeCache.txt" | cut -d= -f2-)
# The simulator's dump leaves erased bytes and the loader's own area out: compare the main flash
# and the vectors with erased bytes filled in on both sides.
if srec_cmp "$image" -ti_txt -fill 0xFF 0x1100 0xFA00 -fill 0xFF 0xFE00 0x10000 \
    "$work/state/digital-sensor.flash.txt" -ti_txt -crop 0x1100 0xFA00 0xFE00 0x10000 \
    -fill 0xFF 0x1100 0xFA00 -fill 0xFF 0xFE00 0x10000; then
  echo "flash: equal to the image $(basename "$image")"
else
  echo "flash: DIFFERS from the image $(basename "$image")"
  rc=1
fi
exit "$rc"
