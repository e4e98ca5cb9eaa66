#!/usr/bin/env bash
# The Windows build: cross-builds the engine, quorbsl-cli.exe and the unit tests with MinGW-w64
# in build-win/, runs the tests under Wine, updates a simulated sensor with quorbsl-cli.exe
# under Wine, and packs build-win/quorbsl-cli-<version>-windows-x86_64.zip.
#
# Under Wine: one fresh prefix a run, no display (console programs need none). The simulator
# stays a Linux program on a pseudo-terminal that the prefix sees as a COM port; the serial
# backend's own tests get a pair of COM ports that socat joins.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages g++-mingw-w64-x86-64-posix wine64 googletest socat

WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE=$(command -v wine64)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
work=$(mktemp -d)
export WINEPREFIX="$work/prefix"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  "$(dirname "$WINE")/wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The prefix is made while the build runs: Wine's first start is its slowest.
"$WINE" wineboot --init >"$work/wineboot.log" 2>&1 &
boot=$!

# What runs on this machine comes from the Linux build: the image tool and the simulator.
werror=OFF
[ "${QUORBSL_WERROR:-0}" = 1 ] && werror=ON
[ -f "$ROOT/build/CMakeCache.txt" ] || configure_tree build
cmake --build "$ROOT/build" -j 2 --target embed_image quorbsl-sim

# Optimised, without debug information: the zip's program is stripped anyway, and leaving it out
# makes the build markedly shorter.
cmake -S "$ROOT" -B "$ROOT/build-win" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DQUORBSL_WINDOW=OFF -DQUORBSL_BUILD_BENCH=OFF -DQUORBSL_WERROR="$werror" \
  -DQUORBSL_EMBED_IMAGE="$ROOT/build/firmware/embed_image"
cmake --build "$ROOT/build-win" -j 2
wait "$boot" || { cat "$work/wineboot.log"; exit 1; }
dosdevices="$WINEPREFIX/dosdevices"

# pty <link>: a simulated line end that the prefix will see; waits until it is there.
wait_for() {
  for _ in $(seq 50); do [ -e "$1" ] && return 0; sleep 0.1; done
  echo "no $1" >&2
  return 1
}

echo "== Unit tests under Wine"
socat pty,raw,echo=0,link="$work/pair-a" pty,raw,echo=0,link="$work/pair-b" 2>"$work/socat.log" &
pids+=($!)
wait_for "$work/pair-a" && wait_for "$work/pair-b"
ln -sfn "$(readlink -f "$work/pair-a")" "$dosdevices/com13"
ln -sfn "$(readlink -f "$work/pair-b")" "$dosdevices/com14"
rm -f "$dosdevices/com15"
(cd "$ROOT/build-win" &&
  QUORBSL_TEST_COM_PAIR="COM13 COM14" QUORBSL_TEST_COM_ABSENT=COM15 \
    ctest --output-on-failure -j 2 --timeout 300)
# What the programs skipped under Wine, and why.
awk '/: Skipped$/ { getline reason; next }
     /^\[  SKIPPED \] .* \([0-9]+ ms\)$/ {
       sub(/^\[  SKIPPED \] /, ""); sub(/ \([0-9]+ ms\)$/, ""); print "  skipped: " $0 ": " reason }' \
  "$ROOT/build-win/Testing/Temporary/LastTest.log" | sort -u

echo
echo "== quorbsl-cli.exe update under Wine on a simulated KVD with an RQ-LX sensor"
"$ROOT/build/sim/quorbsl-sim" --kind KVD --sensor-version 2.05 --address 3 \
  --calibration "1.02 0.01" --link "$work/kvd" --state-dir "$work/state" >"$work/sim.log" 2>&1 &
sim=$!
pids+=("$sim")
wait_for "$work/kvd"
ln -sfn "$(readlink -f "$work/kvd")" "$dosdevices/com7"
set +e
"$WINE" "$ROOT/build-win/cli/quorbsl-cli.exe" update --port COM7 --no
rc=$?
set -e
kill -INT "$sim"
wait "$sim" 2>/dev/null || true
sed -n '/^\[Digital Sensor\]/,/^\[/p' "$work/state/settings.txt" |
  grep -E '^(version|running|application valid|address|calibration|type)='
image=$(grep -m1 '^QUORBSL_IMAGE_FILE' "$ROOT/build-win/CMakeCache.txt" | cut -d= -f2-)
flash_matches_image "$image" "$work/state/digital-sensor.flash.txt" || rc=1
# Its settings as before the update.
for kept in 'address="3"' 'calibration="1.02 0.01"'; do
  sed -n '/^\[Digital Sensor\]/,/^\[/p' "$work/state/settings.txt" | grep -qx "$kept" ||
    { echo "not restored: $kept"; rc=1; }
done
[ "$rc" = 0 ] || { echo "Windows end-to-end update FAILED (exit $rc)"; exit 1; }

echo
echo "== The zip of the Windows command line"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$ROOT/build-win/CMakeCache.txt")
name="quorbsl-cli-$version-windows-x86_64"
dist="$ROOT/build-win/$name"
rm -rf "$dist" "$dist.zip"
mkdir -p "$dist/licenses"
x86_64-w64-mingw32-strip -o "$dist/quorbsl-cli.exe" "$ROOT/build-win/cli/quorbsl-cli.exe"
cp "$ROOT/README.md" "$dist/README.md"
[ -f "$ROOT/LICENSE" ] && cp "$ROOT/LICENSE" "$dist/LICENSE"
# What the program links: the MinGW-w64 runtime and its threads, GCC's runtime libraries, and
# the header-only CLI11 and JSON for Modern C++.
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$dist/licenses/mingw-w64.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$dist/licenses/gcc-runtime.txt"
cp /usr/share/doc/libcli11-dev/copyright "$dist/licenses/cli11.txt"
cp /usr/share/doc/nlohmann-json3-dev/copyright "$dist/licenses/nlohmann-json.txt"
(cd "$ROOT/build-win" && cmake -E tar cf "$name.zip" --format=zip "$name")
# The unpacked program runs on its own, with no DLL beside it.
"$WINE" "$dist/quorbsl-cli.exe" --version
echo "$dist.zip"
