#!/usr/bin/env bash
# Builds the Debian package quorbsl_<version>_amd64.deb in build/ (the build that scripts/test.sh
# makes; only what changed is rebuilt), checks it with lintian (an error fails), and tries it:
# unpacked into a temporary root, its quorbsl-cli must run and print the version, and the files
# around the programs must be in it.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
build_tree build

build="$ROOT/build"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$build/quorbsl_${version}_amd64.deb"
rm -f "$deb"
(cd "$build" && cpack -G DEB)
[ -f "$deb" ] || { echo "package.sh: cpack made no $deb" >&2; exit 1; }

echo "== lintian $(basename "$deb")"
lintian --fail-on error "$deb"

failures=0
fail() {
  echo "package.sh: FAILED: $*" >&2
  failures=$((failures + 1))
}

# What the package must hold: the programs, and what makes them a desktop application.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
required=(
  ./usr/bin/quorbsl-cli
  ./usr/bin/quorbsl-sim
  ./usr/share/applications/quorbsl.desktop
  ./usr/share/icons/hicolor/scalable/apps/quorbsl.svg
  ./usr/share/man/man1/quorbsl-cli.1.gz
  ./usr/lib/udev/rules.d/60-quorbsl.rules
  ./usr/share/doc/quorbsl/copyright
  ./usr/bin/quorbsl
  ./usr/share/man/man1/quorbsl.1.gz
)
for path in "${required[@]}"; do
  grep -qxF "$path" <<<"$contents" || fail "$path is not in the package"
done

# The libraries the programs link are declared.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q 'libudev1' <<<"$depends" || fail "Depends does not name libudev1"
grep -q 'libqt6widgets6' <<<"$depends" || fail "Depends does not name Qt's widgets"
grep -q 'libcanberra0' <<<"$depends" || fail "Depends does not name libcanberra"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"
for program in "$root"/usr/bin/*; do
  sections=$(readelf -S "$program")
  if grep -q '\.debug_info' <<<"$sections"; then fail "$(basename "$program") is not stripped"; fi
done
desktop-file-validate "$root/usr/share/applications/quorbsl.desktop" ||
  fail "the desktop entry is not valid"
echo "== $root/usr/bin/quorbsl-cli --version"
if out=$("$root/usr/bin/quorbsl-cli" --version); then
  echo "$out"
  grep -qxF "quorbsl-cli $version" <<<"$out" || fail "quorbsl-cli --version does not print $version"
else
  fail "quorbsl-cli --version from the package exited with $?"
fi

if [ "$failures" -gt 0 ]; then
  echo "package.sh: $failures check(s) failed on $(basename "$deb")" >&2
  exit 1
fi
echo "package.sh: $(basename "$deb") is good"
