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
  ccache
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

# The scripts' trees are optimised without debug information: the programs do not need it, and
# it nearly doubles the time the tests take to compile. ccache (when installed) lets a tree reuse
# what another tree compiled with the same flags: the instrument trees share every engine file
# with build/. Paths below the source folder are hashed relative to it, so trees beside each
# other hit the same entries.
export CCACHE_BASEDIR="$ROOT"
TREE_OPTIONS=(-DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG"
  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG")

# configure_tree <folder> [cmake options...]: configures a tree (options after the folder win).
# Whether ccache is there is asked here, after install_packages: a tree configured once with it
# and once without would be rebuilt whole.
configure_tree() {
  local dir="$1"
  shift
  local werror=OFF launcher=()
  [ "${QUORBSL_WERROR:-0}" = 1 ] && werror=ON
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$ROOT" -B "$ROOT/$dir" "${TREE_OPTIONS[@]}" "${launcher[@]}" \
    -DQUORBSL_WERROR="$werror" "$@"
}

# build_tree <folder> [cmake options...]: configures and builds.
build_tree() {
  configure_tree "$@"
  cmake --build "$ROOT/$1" -j "$(nproc)"
}

# configure_instrument_tree <folder> <device kind> <stand-in image> <label>: a tree that serves
# one instrument kind with our stand-in image for it. Only the command line's end-to-end tests
# depend on the kind a build serves, so only they are built there.
configure_instrument_tree() {
  configure_tree "$1" -DQUORBSL_BUILD_TYPE="$2" -DQUORBSL_IMAGE_FILE="$ROOT/firmware/$3" \
    -DQUORBSL_IMAGE_LABEL="$4" -DQUORBSL_CLI_TESTS_ONLY=ON -DQUORBSL_BUILD_BENCH=OFF \
    -DQUORBSL_WINDOW=OFF
}

# flash_matches_image <image> <flash dump>: whether a simulated sensor's flash (the simulator's
# TI-TXT dump, which leaves erased bytes and the loader's own area out) holds the image: the main
# flash and the vectors are compared, erased bytes filled in on both sides. Says which.
flash_matches_image() {
  if [ ! -r "$2" ]; then
    echo "flash: no dump of the simulated flash at $2"
    return 1
  fi
  if srec_cmp "$1" -ti_txt -fill 0xFF 0x1100 0xFA00 -fill 0xFF 0xFE00 0x10000 \
    "$2" -ti_txt -crop 0x1100 0xFA00 0xFE00 0x10000 \
    -fill 0xFF 0x1100 0xFA00 -fill 0xFF 0xFE00 0x10000; then
    echo "flash: equal to the image $(basename "$1")"
  else
    echo "flash: DIFFERS from the image $(basename "$1")"
    return 1
  fi
}
