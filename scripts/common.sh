# Shared by the project's scripts: package installation and the CMake build.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Every Debian package the build, the tests and the tools need.
PACKAGES=(
  g++ cmake make pkg-config
  libudev-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  srecord clang libclang-rt-14-dev
  nlohmann-json3-dev libcli11-dev
  # the window
  qt6-base-dev qt6-svg-dev libcanberra-dev
  # scripts/package.sh: the Debian package (CPack's dependency list, icons, checks)
  dpkg-dev file librsvg2-bin lintian desktop-file-utils
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs what is missing of PACKAGES and of the packages named as arguments, and only then
# touches apt.
install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
  fi
}

# build_tree <folder> [cmake options...]: configures (once) and builds.
build_tree() {
  local dir="$1"
  shift
  local werror=OFF
  [ "${QUORBSL_WERROR:-0}" = 1 ] && werror=ON
  cmake -S "$ROOT" -B "$ROOT/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORBSL_WERROR="$werror" "$@"
  cmake --build "$ROOT/$dir" -j "$(nproc)"
}
