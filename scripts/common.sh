# Shared by the scripts: install what is missing, configure, build, reach the user service manager.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev libsqlite3-dev libssl-dev zlib1g-dev libcurl4-openssl-dev
  nlohmann-json3-dev libarchive-dev libicu-dev libidn2-dev
  # Qt's own texts (standard buttons, the file chooser, key names) in the interface language.
  qt6-translations-l10n
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-websockets openssl espeak-ng sox strace
  xvfb xauth xdotool xterm x11-utils libxcb1-dev
  iproute2 util-linux desktop-file-utils
  # The window tests draw every offered language: Latin, Cyrillic, Vietnamese and CJK text.
  fonts-dejavu-core fonts-noto-cjk
)

# The Debian packages of the desktop programs that the service runs and that are missing here:
# a capture program (pw-cat, parec or arecord) and pactl for the microphone list, then a typing
# tool and a clipboard tool for the session (wtype and wl-copy on Wayland, xdotool and xclip
# on X11, both pairs when the session type is not known). One package a line.
runtime_packages() {
  local found=1 pair
  command -v pw-cat >/dev/null 2>&1 || command -v parec >/dev/null 2>&1 || command -v arecord >/dev/null 2>&1 || found=0
  if [ "$found" = 0 ] || ! command -v pactl >/dev/null 2>&1; then echo pulseaudio-utils; fi  # parec and pactl
  local pairs=()
  case "${XDG_SESSION_TYPE:-}" in
    wayland) pairs=(wtype:wtype wl-copy:wl-clipboard) ;;
    x11) pairs=(xdotool:xdotool xclip:xclip) ;;
    *) pairs=(wtype:wtype wl-copy:wl-clipboard xdotool:xdotool xclip:xclip) ;;
  esac
  for pair in "${pairs[@]}"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || echo "${pair#*:}"
  done
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
  local missing=()
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    as_root apt-get update -q >&2 || true
    as_root apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  fi
}

jobs() { nproc 2>/dev/null || echo 2; }

# configure <build-dir> [cmake args...]
configure() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >&2
  else
    cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
  fi
}

# configure_and_build <build-dir> [cmake args...]
configure_and_build() {
  configure "$@"
  cmake --build "$1" --parallel "$(jobs)" >&2
}

# Whether a user service manager answers (systemctl --user), within 10 s.
user_service_manager() {
  command -v systemctl >/dev/null 2>&1 && timeout 10 systemctl --user show-environment >/dev/null 2>&1
}

# systemctl --user ARGS, given at most 60 s.
systemctl_user() {
  timeout 60 systemctl --user "$@"
}
