#!/usr/bin/env bash
# The main job: installs what is missing, builds everything, then updates a simulated RQ-LX
# sensor (version 2.05, address 3, a calibration) behind a KVD with quorbsl-cli, and shows the
# sensor afterwards: its new firmware version, its flash compared with the image, and its
# address, calibration and type compared with what it held before. Any difference fails it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
build_tree build

work=$(mktemp -d)
# The simulator may have stopped already: under set -e a failing kill would end the script
# with its status instead of the job's.
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$work"' EXIT
# The sensor's firmware reports 2.12 once the image (RQ-LX 2.12) is programmed.
"$ROOT/build/sim/quorbsl-sim" --kind KVD --sensor-version 2.05 --sensor-version-after 2.12 \
  --address 3 --calibration "1.02 0.01" --link "$work/kvd" --state-dir "$work/state" \
  >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 50); do [ -e "$work/kvd" ] && [ -s "$work/state/settings.txt" ] && break; sleep 0.1; done
if [ ! -s "$work/state/settings.txt" ]; then
  echo "FAILED: the simulator did not start:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi

# sensor_value <key>: the value the simulated sensor holds, from its state folder (nothing when
# the folder holds no state).
sensor_value() {
  [ -r "$work/state/settings.txt" ] || return 0
  sed -n '/^\[Digital Sensor\]/,/^\[/p' "$work/state/settings.txt" | sed -n "s/^$1=\"\(.*\)\"\$/\1/p"
}
# What the update must keep, as the sensor held it before.
declare -A before
for key in address calibration type; do before[$key]=$(sensor_value "$key"); done
version_before=$(sensor_value version)
if [ -z "${before[address]}" ] || [ -z "${before[calibration]}" ] || [ -z "${before[type]}" ] ||
  [ -z "$version_before" ]; then
  echo "FAILED: could not read the simulated sensor's settings before the update" >&2
  exit 1
fi

echo "== quorbsl-cli update on the simulated KVD ($(head -1 "$work/sim.log"))"
# The run keeps its own settings and data folder, so the user's are left alone.
set +e
XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  "$ROOT/build/cli/quorbsl-cli" update --port "$work/kvd" --no
rc=$?
set -e
# A failed check makes the status 1 unless the update's own status already says it failed.
failed() { [ "$rc" -ne 0 ] || rc=1; }
# The simulator writes its state as it stops.
kill -INT "$sim" 2>/dev/null || true
wait "$sim" 2>/dev/null || true

echo
echo "== The sensor afterwards"
version_after=$(sensor_value version)
# The state holds the version as its digits (205 for 2.05).
if [ -n "$version_after" ] && [ "$version_after" != "$version_before" ]; then
  printf 'firmware version: %s, new (was %s)\n' "${version_after:0:1}.${version_after:1}" \
    "${version_before:0:1}.${version_before:1}"
else
  printf 'firmware version: %s, NOT updated\n' "${version_after:-unknown}"
  failed
fi
for key in address calibration type; do
  value=$(sensor_value "$key")
  if [ "$value" = "${before[$key]}" ]; then
    printf '%s: "%s", as before\n' "$key" "$value"
  else
    printf '%s: "%s", NOT as before ("%s")\n' "$key" "$value" "${before[$key]}"
    failed
  fi
done
image=$(grep -m1 '^QUORBSL_IMAGE_FILE' "$ROOT/build/CMakeCache.txt" | cut -d= -f2-)
flash_matches_image "$image" "$work/state/digital-sensor.flash.txt" || failed
if [ "$rc" -eq 0 ]; then
  echo "The main job succeeded: the sensor runs the new firmware and kept its settings."
else
  echo "The main job FAILED (status $rc): see above." >&2
fi
exit "$rc"
