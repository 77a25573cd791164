# Shared by scripts/run and scripts/test: installs what the build and the tests need.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  g++ cmake ninja-build pkg-config
  xdotool
  qt6-base-dev qt6-serialport-dev
  libudev-dev libssl-dev openssl xxd libzip-dev zip unzip libjpeg-dev libjpeg-turbo-progs
  libgtest-dev libgmock-dev libbenchmark-dev ripgrep
  umockdev libumockdev-dev strace
  passwd
  xvfb xauth fonts-dejavu-core
  openbox trayer x11-utils wmctrl qt6-translations-l10n
  tzdata
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    as_root apt-get -o DPkg::Lock::Timeout=600 update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# require_display NAME: the program is a desktop one; without a graphical session Qt would only
# abort, so say so before anything is installed or built.
require_display() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "$1: the program needs a graphical session, and there is none here (neither DISPLAY nor WAYLAND_DISPLAY is set)" >&2
    exit 1
  fi
}

# configure BUILD_DIR [cmake options...]
configure() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# configure_and_build BUILD_DIR [cmake options...]: everything, tests and benchmarks included.
configure_and_build() {
  configure "$@"
  cmake --build "$1" -j "$(nproc)"
}
