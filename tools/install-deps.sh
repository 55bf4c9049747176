#!/usr/bin/env bash
# Installs what the program and its tests need on Debian 12, as root. Idempotent: with
# everything present it only checks and returns within seconds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")

packages=(
  # build
  build-essential cmake ninja-build pkg-config git ca-certificates xz-utils
  clang libclang-rt-14-dev
  # Qt 6 and QtKeychain
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-multimedia-dev qt6-webengine-dev
  qt6-webengine-dev-tools qt6-svg-dev qtkeychain-qt6-dev libgl-dev
  # voice messages (Ogg/Opus)
  libopusenc-dev
  # pjproject's build dependencies
  libasound2-dev libopus-dev libsrtp2-dev libspeex-dev libspeexdsp-dev libgsm1-dev libssl-dev
  uuid-dev libsamplerate0-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libxcb1-dev
  kamailio kamailio-tls-modules baresip-core sip-tester
  xvfb trayer x11-utils dbus dbus-x11 gnome-keyring libsecret-tools python3-dbus python3-gi
  pipewire pipewire-alsa wireplumber pipewire-pulse pulseaudio-utils gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
  sox openssl iproute2 util-linux procps nodejs fonts-dejavu-core
  # a child process's stacks when a test's wait for it runs out; memory checks of exit paths
  gdb valgrind
  # Qt's own dialogs in Brazilian Portuguese (qtbase_pt_BR.qm)
  qt6-translations-l10n
)
if [ -f "$top/tools/extra-packages.txt" ]; then
  mapfile -t extra < <(grep -v '^\s*#' "$top/tools/extra-packages.txt" | grep -v '^\s*$')
  packages+=("${extra[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm comes with nodejs from some repositories and as its own package from Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$here/build-pjproject.sh"

# npm packages of the test peers, from their lock files.
for lock in "$top"/tests/peers/*/package-lock.json; do
  [ -f "$lock" ] || continue
  dir=$(dirname "$lock")
  if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --silent)
    touch "$dir/node_modules"
  fi
done
